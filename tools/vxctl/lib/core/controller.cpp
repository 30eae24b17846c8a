/*
 * Connects to test agents, sends them commands and routes their results back to per-command
 * callbacks, serving the clock-sync socket from the same poll loop. Each Agent leaves framing and
 * socket I/O to link_ and socket-id bookkeeping to ids_. send queues one Pending entry for each
 * expected result. onReadable takes whole messages from link_ and matches each one to the oldest
 * entry of its socket id. A successful receive result can be read in place as a RecvView, and is
 * decoded in full only when needed.
 */
#include "controller.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ctl {

namespace {

// Loops whose runs would exceed this many results are not tracked.
constexpr size_t MAX_EXPECTED = 1000000;

std::string secondsText(double s) {
  char t[32];
  std::snprintf(t, sizeof t, "%g", s);
  return t;
}

void expandInto(const Cmd& c, std::vector<Expected>& out, int depth) {
  if (out.size() > MAX_EXPECTED || depth > 32) throw CtlError("Loop runs too many commands to follow their results");
  // ReceivePersistent's own result is always sent.
  out.push_back({c.type, c.reportResult != 0 || c.type == CMD_RECV_PERSISTENT});
  if (c.type != CMD_LOOP) return;
  for (uint32_t pass = 0; pass < c.loop.repeatCount && c.loop.commands.count; ++pass)
    for (uint32_t i = 0; i < c.loop.commands.count; ++i) expandInto(c.loop.commands.items[i], out, depth + 1);
}

// Result types with a body of their own.
bool hasBody(uint32_t type) {
  return type == CMD_CHECK_FEATURES || type == CMD_GET_CONFIG || type == CMD_GET_USER_INFO || type == CMD_BIND ||
         type == CMD_ACCEPT || type == CMD_RECV || type == CMD_RECV_FETCH;
}

}  // namespace

// A view-only outcome, which has no decoded result, counts as success when the view's status is
// E_OK; suppressed outcomes count as success too.
bool Outcome::ok() const {
  return suppressed || (result && (*result)->status == E_OK) || (!result && view && view->status == E_OK);
}

void expectedResults(const Cmd& c, std::vector<Expected>& out) { expandInto(c, out, 0); }

// ---- Agent ----

Agent::Agent(Controller& c, Endpoint ep) : ctl_(c), ep_(ep) {}

uint32_t Agent::newSocketId() {
  // The agent refuses controller ids of 65536 and above; ids are not
  // reused within one connection, so an id is never announced twice.
  uint32_t sid = ids_.fresh();
  // ids_.fresh() returns SID_NONE when no id is left, and that becomes an error here.
  if (sid == SID_NONE) throw CtlError("agent " + name() + ": out of socket ids on this connection");
  return sid;
}

// form decides how results reach fn. Form::view entries get a pointer to a RecvView that is valid
// only during the callback, and they may have no decoded result. Every other entry always gets the
// decoded result.
void Agent::send(uint32_t sid, const Command& cmd, ResultFn fn, Form form) {
  if (!up()) throw CtlError(failure_.empty() ? "agent " + name() + ": not connected" : failure_);
  if (ids_.closed(sid))
    throw CtlError("agent " + name() + ": socket id " + std::to_string(sid) + " was closed; it takes no more commands");
  if (!ids_.knows(sid)) {
    if (sid & SID_AGENT_BIT)
      throw CtlError("agent " + name() + ": socket id 0x" + [&] {
        char t[12];
        std::snprintf(t, sizeof t, "%08x", sid);
        return std::string(t);
      }() + " was not created by the agent");
    if (sid >= SID_CONTROLLER_END)
      throw CtlError("agent " + name() + ": socket id " + std::to_string(sid) +
                     " is too large (the agent takes 0-65535)");
  }
  std::vector<Expected> exp;
  expectedResults(*cmd.get(), exp);
  Bytes frame;
  // The frame announces sid only if ids_ does not know it yet. It is built before any bookkeeping,
  // so an encode failure throws through need() with nothing recorded.
  need(appendMessage(frame, ids_.knows(sid) ? SID_NONE : sid, sid, cmd.encode()));

  ids_.announce(sid);
  if (cmd->type == CMD_CLOSE_SOCKET) ids_.close(sid);
  auto shared = std::make_shared<ResultFn>(std::move(fn));
  auto& q = pending_[sid];
  // Entries are queued before the write, so a write failure that fails the agent also reports to
  // this command's callback. E_AGAIN only means bytes are left over, which link_ flushes once the
  // socket becomes writable.
  for (size_t i = 0; i < exp.size(); ++i)
    q.push_back({exp[i].type, exp[i].report, form == Form::view, i ? int(i - 1) : -1, shared});
  Status st = link_.write(frame);
  if (st != E_OK && st != E_AGAIN) linkFailed(st);
}

size_t Agent::pending() const {
  size_t n = 0;
  for (auto& [sid, q] : pending_) n += q.size();
  return n;
}

size_t Agent::pending(uint32_t sid) const {
  auto it = pending_.find(sid);
  return it == pending_.end() ? 0 : it->second.size();
}

std::vector<uint32_t> Agent::pendingSids() const {
  std::vector<uint32_t> v;
  for (auto& [sid, q] : pending_)
    if (!q.empty()) v.push_back(sid);
  return v;
}

bool Agent::onlyUnreportedPending(uint32_t sid) const {
  auto it = pending_.find(sid);
  if (it == pending_.end()) return false;
  for (auto& p : it->second)
    if (p.report) return false;
  return !it->second.empty();
}

void Agent::fail(const std::string& why) {
  link_.close();
  if (failure_.empty()) failure_ = why;
  // Every pending command learns that no result will come.
  auto pend = std::move(pending_);
  pending_.clear();
  for (auto& [sid, q] : pend)
    for (auto& p : q) {
      Outcome o;
      o.linkError = failure_;
      o.element = p.element;
      if (*p.fn) (*p.fn)(o);
    }
}

// Turns a link status into the failure text. Decode and memory errors read as an undecodable
// result, unsupported or oversized messages as a broken link, and anything else as a lost link,
// with link_.problem() giving the detail.
void Agent::linkFailed(Status st) {
  std::string link = "link to agent " + name();
  if (st == E_BADMSG || st == E_NOMEM)
    fail(link + " broken: undecodable result (" + errorStr(st) + ")");
  else if (st == E_NOTSUPPORTED || st == E_MSGSIZE)
    fail(link + " broken: " + link_.problem());
  else
    fail(link + " lost: " + link_.problem());
}

void Agent::onWritable() {
  Status st = link_.flush();
  if (st != E_OK && st != E_AGAIN) linkFailed(st);
}

// Every whole message already received is handled before a receive error fails the link. Handling
// stops early if a message itself fails the agent. E_AGAIN only means the socket is drained.
void Agent::onReadable() {
  // Results that came before a failure are delivered first.
  Status st = link_.receive();
  while (up()) {
    std::optional<Message> m = link_.next();
    if (!m) break;
    handleMessage(*m);
  }
  if (st != E_AGAIN && up()) linkFailed(st);
}

// The in-place view is tried first. A payload that is not such a view, or a view with a failure
// status, is decoded in full, and viewOf fills v from it, so deliver always finds the type and
// skippedResults in v.
void Agent::handleMessage(const Message& m) {
  if (m.announcedSocketId != SID_NONE) ids_.learn(m.announcedSocketId);
  // A successful receive result in the agent's own layout is read in place;
  // every other result is decoded.
  RecvView v;
  std::shared_ptr<Result> full;
  if (!viewRecvResult(m.payload, &v) || v.status != E_OK) {
    full = std::make_shared<Result>();
    Status st = full->decode(m.payload);
    if (st != E_OK) return linkFailed(st);
    viewOf(*full->get(), &v);
  }
  ctl_.noteProgress();
  deliver(m.socketId, m.payload, v, std::move(full));
}

// Gives suppressed outcomes to up to skippedResults unreported entries in front, then matches the
// result to the oldest remaining entry of sid. decoded() builds the full Result from the payload
// at most once, and only when something needs it; a failure there fails the link.
void Agent::deliver(uint32_t sid, std::span<const uint8_t> payload, const RecvView& v, std::shared_ptr<Result> full) {
  // The decoded result, for those who want it.
  auto decoded = [&]() -> bool {
    if (full) return true;
    full = std::make_shared<Result>();
    Status st = full->decode(payload);
    if (st != E_OK) linkFailed(st);
    return st == E_OK;
  };
  auto it = pending_.find(sid);
  uint32_t skipped = v.skippedResults;
  // Results of one socket id come in command order; skippedResults counts
  // the unreported successes in front of this one.
  while (it != pending_.end() && skipped > 0 && !it->second.empty() && !it->second.front().report) {
    Pending p = it->second.front();
    it->second.pop_front();
    --skipped;
    Outcome o;
    o.suppressed = true;
    o.element = p.element;
    if (*p.fn) (*p.fn)(o);
    it = pending_.find(sid);
  }
  if (it == pending_.end() || it->second.empty()) {
    // An unmatched result reaches onUnexpected only if it decodes.
    if (ctl_.onUnexpected && decoded()) ctl_.onUnexpected(*this, sid, *full);
    return;
  }
  Pending p = it->second.front();
  if (v.type != p.type && hasBody(p.type)) {
    // A result of another kind carries another body: nothing that waits for
    // this command could read it.
    const char* want = cmdTypeName(p.type);
    const char* got = cmdTypeName(v.type);
    fail("link to agent " + name() + " broken: " + (got ? got : "result type " + std::to_string(v.type)) +
         " answered " + (want ? want : "a command") + " on socket " + std::to_string(sid));
    return;
  }
  // If an entry wants the decoded result and the payload cannot be decoded, the entry stays
  // queued. linkFailed has already failed the agent, and fail gave this entry the link error.
  if (!p.view && !decoded()) return;
  it->second.pop_front();
  if (it->second.empty()) pending_.erase(it);
  Outcome o;
  o.result = std::move(full);
  if (p.view) o.view = &v;
  o.element = p.element;
  if (*p.fn) (*p.fn)(o);
}

// ---- Controller ----

Controller::Controller(uint16_t clockPort) : clockPort_(clockPort) { lastProgress_ = monoNow(); }

Controller::~Controller() { agents_.clear(); }

bool Controller::startClockServer(std::string* why) {
  // Binds the shared port (sharePort true) on all addresses only once; a server that is already
  // bound is kept.
  return clock_.fd() >= 0 || clock_.open(clockPort_, "0.0.0.0", true, why);
}

ClockStats Controller::clock(const Agent& a) const { return clock_.stats(a.endpoint().ip); }

Agent& Controller::connect(const std::string& endpoint, double timeoutS) {
  Endpoint ep = parseEndpoint(endpoint, AGENT_PORT);
  auto a = std::make_unique<Agent>(*this, ep);
  // An agent that has just lost a controller listens again once its test
  // sockets are shut: a refusal is retried for a moment.
  int err = 0;
  // The Agent is built first, so the connect happens on its own link_. If the connect fails, the
  // throw frees the Agent.
  if (!a->link_.connect(ep, timeoutS, std::min(timeoutS, 1.0), &err)) {
    if (err == ETIMEDOUT)
      throw CtlError("cannot reach agent " + ep.text() + ": no answer within " + secondsText(timeoutS) + " s");
    throw CtlError("cannot reach agent " + ep.text() + ": " + std::strerror(err));
  }
  // connectedAt_ is stamped only after success. waitClockSync compares the time of clock requests
  // against it.
  a->connectedAt_ = monoNow();
  agents_.push_back(std::move(a));
  return *agents_.back();
}

void Controller::runUntil(const std::function<bool()>& done, double idleS, const std::string& what) {
  lastProgress_ = monoNow();
  double lastTick = 0;
  while (!done()) {
    std::vector<pollfd> fds;
    std::vector<Agent*> who;
    if (clock_.fd() >= 0) {
      fds.push_back({clock_.fd(), POLLIN, 0});
      who.push_back(nullptr);
    }
    for (auto& a : agents_) {
      if (!a->up()) continue;
      short ev = POLLIN;
      if (a->link_.wantsWrite()) ev |= POLLOUT;
      fds.push_back({a->link_.fd(), ev, 0});
      who.push_back(a.get());
    }
    double now = monoNow();
    if (now - lastProgress_ > idleS)
      throw CtlError("time-out: no result from the agents for " + secondsText(idleS) + " s while " + what);
    int rc = poll(fds.data(), nfds_t(fds.size()), 50);
    if (rc < 0 && errno != EINTR) throw CtlError(std::string("poll: ") + std::strerror(errno));
    for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (!who[i]) {
        // serve reads at most 256 datagrams per call, so a flood of clock requests cannot starve
        // the agent links.
        clock_.serve();
        continue;
      }
      Agent* a = who[i];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) a->onReadable();
      if (a->up() && (fds[i].revents & POLLOUT)) a->onWritable();
    }
    now = monoNow();
    if (onTick && now - lastTick >= 0.1) {
      lastTick = now;
      onTick();
    }
  }
}

void Controller::runFor(double seconds) {
  double end = monoNow() + seconds;
  runUntil([&] { return monoNow() >= end; }, seconds + 60, "waiting");
}

bool Controller::waitClockSync(Agent& a, double timeoutS) {
  if (clock_.fd() < 0) return false;
  double end = monoNow() + timeoutS;
  // Synced once the clock server has seen a request from the agent's address at or after the
  // connection time.
  auto synced = [&] { return clock(a).lastSeen >= a.connectedAt(); };
  runUntil([&] { return synced() || monoNow() >= end || !a.up(); }, timeoutS + 60, "waiting for clock sync");
  return synced();
}

std::shared_ptr<Result> Controller::call(Agent& a, uint32_t sid, const Command& cmd, double idleS) {
  bool got = false;
  Outcome out;
  a.send(sid, cmd, [&](const Outcome& o) {
    if (o.element < 0) {
      out = o;
      got = true;
    }
  });
  const char* n = cmdTypeName(cmd->type);
  runUntil([&] { return got; }, idleS,
           std::string("waiting for the result of ") + (n ? n : "a command") + " from " + a.name());
  if (!out.linkError.empty()) throw CtlError(out.linkError);
  if (!out.result) throw CtlError("agent " + a.name() + ": no result for " + (n ? n : "a command"));
  return out.result;
}

}  // namespace ctl
