/*
 * Drives test agents over TCP and answers their clock-sync datagrams on UDP, all from one
 * single-threaded poll loop. Controller::connect opens a link and owns an Agent for it.
 * Agent::send frames a command into the outgoing buffer and queues one Pending entry for each
 * result the command can produce, including the results of a Loop's inner commands. runUntil polls
 * every live link and the clock socket; incoming bytes are split into version-and-length frames,
 * and each decoded result goes to the oldest Pending entry of its socket id. A link error fails
 * the Agent, which gives every queued callback the failure text.
 */
#include "controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"
#include "link/lmmsg.h"

namespace ctl {

namespace {

// A link message longer than this is taken as a broken stream.
constexpr uint32_t MAX_MESSAGE = 64u << 20;
// Loops whose runs would exceed this many results are not tracked.
constexpr size_t MAX_EXPECTED = 1000000;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void setNonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string errnoText(int e) { return std::strerror(e); }

std::string secondsText(double s) {
  char t[32];
  std::snprintf(t, sizeof t, "%g", s);
  return t;
}

// Appends one Expected for each result the command yields, in the order the agent sends them: the
// command itself first, then its body's commands repeatCount times, expanded recursively. For
// example, a Loop with repeatCount 2 around three plain commands gives 1 + 2*3 = 7 entries.
// Nesting deeper than 32 levels, or a list past MAX_EXPECTED, throws before memory grows without
// bound.
void expandInto(const Cmd& c, std::vector<Expected>& out, int depth) {
  if (out.size() > MAX_EXPECTED || depth > 32) throw CtlError("Loop runs too many commands to follow their results");
  // ReceivePersistent's own result is always sent.
  out.push_back({c.type, c.reportResult != 0 || c.type == CMD_RECV_PERSISTENT});
  if (c.type != CMD_LOOP) return;
  // An empty body ends the loop at once, so a huge repeatCount over no commands costs nothing.
  for (uint32_t pass = 0; pass < c.loop.repeatCount && c.loop.commands.count; ++pass)
    for (uint32_t i = 0; i < c.loop.commands.count; ++i) expandInto(c.loop.commands.items[i], out, depth + 1);
}

// Result types with a body of their own.
bool hasBody(uint32_t type) {
  return type == CMD_CHECK_FEATURES || type == CMD_GET_CONFIG || type == CMD_GET_USER_INFO || type == CMD_BIND ||
         type == CMD_ACCEPT || type == CMD_RECV || type == CMD_RECV_FETCH;
}

}  // namespace

double monoNow() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall-clock microseconds since the Unix epoch. This is the controller time sent in clock replies
// and compared with the agents' own clocks; monoNow is used for every time-out instead.
uint64_t ctlClockNow() {
  timeval t;
  gettimeofday(&t, nullptr);
  return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_usec);
}

// An unreported success that the agent skipped counts as success, and so does a delivered result
// with status E_OK. A link-error outcome has neither, so it is not ok.
bool Outcome::ok() const { return suppressed || (result && (*result)->status == E_OK); }

void expectedResults(const Cmd& c, std::vector<Expected>& out) { expandInto(c, out, 0); }

// Builds one line from the status name, the agent's text and the OS error. Newlines become ';' and
// each run of blanks becomes one space, with leading and trailing blanks dropped. For example,
// 'Bad arg', a newline and '      Function:  f' become 'Bad arg; Function: f'.
std::string describeFailure(const Res& r, const std::string& errorText) {
  std::string s = statusName(r.status);
  // The agent's text: the status message, then "\n      Function:  name"
  // and "\n      OS call:   name" lines; shown on one line.
  std::string t;
  bool space = false;
  for (char ch : errorText) {
    if (ch == '\n') {
      t += ";";
      space = true;
    } else if (ch == ' ' || ch == '\t') {
      space = true;
    } else {
      if (space && !t.empty()) t += ' ';
      space = false;
      t += ch;
    }
  }
  if (!t.empty()) s += ": " + t;
  if (r.osError) s += " (OS error " + std::to_string(r.osError) + ")";
  return s;
}

// ---- Agent ----

Agent::Agent(Controller& c, Endpoint ep, int fd) : ctl_(c), ep_(ep), fd_(fd), connectedAt_(monoNow()) {}

Agent::~Agent() {
  if (fd_ >= 0) close(fd_);
}

// Ids are handed out upward from nextSid_. send also moves nextSid_ past any id the caller
// announced by hand, so a fresh id never collides with one of those.
uint32_t Agent::newSocketId() {
  // The agent refuses controller ids of 65536 and above; ids are not
  // reused within one connection, so an id is never announced twice.
  if (nextSid_ >= 65536) throw CtlError("agent " + name() + ": out of socket ids on this connection");
  return nextSid_++;
}

// Results come later through fn, once for each expected result. Outcome::element is -1 for the
// command's own result and 0, 1, ... for the commands a Loop runs. An id not yet known is
// announced in the frame, and only controller ids below 65536 may be announced this way.
void Agent::send(uint32_t sid, const Command& cmd, ResultFn fn) {
  if (fd_ < 0) throw CtlError(failure_.empty() ? "agent " + name() + ": not connected" : failure_);
  if (closed_.count(sid))
    throw CtlError("agent " + name() + ": socket id " + std::to_string(sid) + " was closed; it takes no more commands");
  bool announce = false;
  if (!known_.count(sid)) {
    if (sid & SID_AGENT_BIT)
      throw CtlError("agent " + name() + ": socket id 0x" + [&] {
        char t[12];
        std::snprintf(t, sizeof t, "%08x", sid);
        return std::string(t);
      }() + " was not created by the agent");
    if (sid >= 65536)
      throw CtlError("agent " + name() + ": socket id " + std::to_string(sid) +
                     " is too large (the agent takes 0-65535)");
    announce = true;
  }
  std::vector<Expected> exp;
  expectedResults(*cmd.get(), exp);
  Bytes payload = cmd.encode();

  // The message carries the announced id (or LM_MSG_SID_NONE), the target id and the encoded
  // command. Its bytes reach out_ only if every step succeeded, and m and b are freed before
  // need() can throw.
  LmMsg* m = nullptr;
  need(lmMsgNew(&m));
  m->announcedSocketId = announce ? sid : LM_MSG_SID_NONE;
  m->socketId = sid;
  Status st = bufAppendMem(&m->payload, payload.data(), uint32_t(payload.size()));
  Buf b;
  bufInit(&b);
  if (st == E_OK) {
    MsgStackEncoder e(&b);
    st = lmMsgEncode(m, e.get());
  }
  if (st == E_OK) out_.insert(out_.end(), bufGetData(&b), bufGetData(&b) + bufGetLength(&b));
  bufCleanup(&b);
  lmMsgDelete(m);
  need(st);

  if (announce) {
    known_.insert(sid);
    if (sid >= nextSid_) nextSid_ = sid + 1;  // never handed out (and announced) again
  }
  if (cmd->type == CMD_CLOSE_SOCKET) closed_.insert(sid);
  auto shared = std::make_shared<ResultFn>(std::move(fn));
  auto& q = pending_[sid];
  // All entries share one callback. They are queued before flush, so if flush fails the link,
  // fail() reports to this command as well.
  for (size_t i = 0; i < exp.size(); ++i) q.push_back({exp[i].type, exp[i].report, i ? int(i - 1) : -1, shared});
  flush();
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

// Closes the link and keeps the first reason in failure_, which later send calls throw. pending_
// is moved out before any callback runs, so a callback that queries or sends sees an empty table
// rather than the entries being walked.
void Agent::fail(const std::string& why) {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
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

// Writes as much of out_ as the socket takes, and the rest waits for POLLOUT. MSG_NOSIGNAL makes a
// write to a closed peer fail with EPIPE here instead of raising a signal.
void Agent::flush() {
  while (fd_ >= 0 && outSent_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
    if (n > 0) {
      outSent_ += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    fail("link to agent " + name() + " lost: " + errnoText(errno));
    return;
  }
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
  }
}

void Agent::onWritable() { flush(); }

// Drains the socket into in_, then consumes every complete frame: one version byte, a big-endian
// 32-bit body length, then the body. A partial frame stays in in_ for the next call; for example,
// with len 20 the frame needs 25 bytes, and 24 are left for later.
void Agent::onReadable() {
  uint8_t buf[65536];
  for (;;) {
    if (fd_ < 0) return;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) {
      fail("link to agent " + name() + " lost: the agent closed the connection");
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      fail("link to agent " + name() + " lost: " + errnoText(errno));
      return;
    }
    in_.insert(in_.end(), buf, buf + n);
    if (size_t(n) < sizeof buf) break;
  }
  size_t pos = 0;
  while (fd_ >= 0 && in_.size() - pos >= 5) {
    uint32_t len = be32(&in_[pos + 1]);
    // A wrong version byte or a length over MAX_MESSAGE means the stream is out of step, so no
    // later frame could be found.
    if (in_[pos] != LM_MSG_VERSION || len > MAX_MESSAGE) {
      fail("link to agent " + name() + " broken: not a link message (version " + std::to_string(in_[pos]) +
           ", length " + std::to_string(len) + ")");
      return;
    }
    if (in_.size() - pos < 5 + size_t(len)) break;
    handleMessage(&in_[pos], 5 + len);
    pos += 5 + len;
  }
  in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(std::min(pos, in_.size())));
}

// Decodes one whole frame, records any id the agent announced, decodes the result payload and
// passes it on. Any decode failure fails the whole link, and then no progress is noted.
void Agent::handleMessage(const uint8_t* bytes, uint32_t len) {
  Buf b;
  bufInit(&b);
  LmMsg* m = nullptr;
  Status st = lmMsgNew(&m);
  if (st == E_OK) st = bufAppendMem(&b, bytes, len);
  if (st == E_OK) {
    MsgDecoder d = msgDecoderOn(&b);
    st = lmMsgDecode(m, &d);
  }
  auto r = std::make_shared<Result>();
  uint32_t sid = SID_NONE;
  if (st == E_OK) {
    sid = m->socketId;
    if (m->announcedSocketId != LM_MSG_SID_NONE) known_.insert(m->announcedSocketId);
    st = r->decode(bufGetData(&m->payload), bufGetLength(&m->payload));
  }
  lmMsgDelete(m);
  bufCleanup(&b);
  if (st != E_OK) {
    fail("link to agent " + name() + " broken: undecodable result (" + statusName(st) + ")");
    return;
  }
  ctl_.noteProgress();
  deliver(sid, std::move(r));
}

// Before matching, gives suppressed outcomes to as many unreported entries as the result's
// skippedResults says the agent left out. For example, entries [A unreported, B unreported, C
// reported] and a result with skippedResults 2 give A and B suppressed outcomes and C this result.
void Agent::deliver(uint32_t sid, std::shared_ptr<Result> r) {
  auto it = pending_.find(sid);
  const Res& res = *r->get();
  uint32_t skipped = res.skippedResults;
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
    if (ctl_.onUnexpected) ctl_.onUnexpected(*this, sid, *r);
    return;
  }
  Pending p = it->second.front();
  // A result of another type is still accepted when the awaited command has no body of its own;
  // only a body that would be read wrongly breaks the link.
  if (res.type != p.type && hasBody(p.type)) {
    // A result of another kind carries another body: nothing that waits for
    // this command could read it.
    const char* want = cmdTypeName(p.type);
    const char* got = cmdTypeName(res.type);
    fail("link to agent " + name() + " broken: " + (got ? got : "result type " + std::to_string(res.type)) +
         " answered " + (want ? want : "a command") + " on socket " + std::to_string(sid));
    return;
  }
  it->second.pop_front();
  if (it->second.empty()) pending_.erase(it);
  Outcome o;
  o.result = std::move(r);
  o.element = p.element;
  if (*p.fn) (*p.fn)(o);
}

// ---- Controller ----

Controller::Controller(uint16_t clockPort) : clockPort_(clockPort) { lastProgress_ = monoNow(); }

Controller::~Controller() {
  agents_.clear();
  if (clockFd_ >= 0) close(clockFd_);
}

bool Controller::startClockServer(std::string* why) {
  if (clockFd_ >= 0) return true;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    if (why) *why = errnoText(errno);
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(clockPort_);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (why) *why = "UDP port " + std::to_string(clockPort_) + ": " + errnoText(errno);
    close(fd);
    return false;
  }
  setNonblocking(fd);
  clockFd_ = fd;
  return true;
}

// Answers each waiting datagram until recvfrom returns none. The 23-byte reply echoes request
// bytes 6 to 13 and carries ctlClockNow() as two big-endian 32-bit halves in bytes 15 to 22.
// Datagrams shorter than 14 bytes, or with other marker bytes, are ignored.
void Controller::onClockReadable() {
  for (;;) {
    uint8_t d[1000];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(clockFd_, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return;
    // A request: 02, length 9, BTAG_TIME with the agent's local time.
    if (n < 14 || d[0] != 0x02 || d[5] != 0x8B) continue;
    uint64_t now = ctlClockNow();
    uint8_t r[23] = {0x03, 0, 0, 0, 18, 0x8B};
    std::memcpy(r + 6, d + 6, 8);  // the request's time value, echoed unchanged
    r[14] = 0x88;
    put32(r + 15, uint32_t(now >> 32));
    put32(r + 19, uint32_t(now));
    sendto(clockFd_, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&from), fl);
    ClockStats& s = clocks_[ntohl(from.sin_addr.s_addr)];
    s.requests++;
    // Request bytes 6 to 9 and 10 to 13 are read as the seconds and microseconds of the agent's
    // clock. For example, an agent time of 100 s 500000 us with now at 100400000 us gives an
    // offsetUs of 100000.
    s.offsetUs = int64_t(uint64_t(be32(d + 6)) * 1000000u + be32(d + 10)) - int64_t(now);
    s.lastSeen = monoNow();
  }
}

ClockStats Controller::clock(const Agent& a) const {
  auto it = clocks_.find(a.endpoint().ip);
  return it == clocks_.end() ? ClockStats{} : it->second;
}

// One non-blocking connect attempt; the socket, or -1 with errno-like code in err.
static int connectOnce(const Endpoint& ep, double timeoutS, int* err) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  setNonblocking(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ep.port);
  a.sin_addr.s_addr = htonl(ep.ip);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    *err = errno;
    close(fd);
    return -1;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int w = poll(&p, 1, int(timeoutS * 1000));
    int e = 0;
    socklen_t el = sizeof e;
    if (w == 0)
      e = ETIMEDOUT;
    else if (w < 0)
      e = errno;
    else
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el);
    if (e) {
      *err = e;
      close(fd);
      return -1;
    }
  }
  return fd;
}

// A refusal is retried every 50 ms until min(timeoutS, 1 s) has passed since the first try. Any
// other error, or a time-out, ends the attempt at once. Each single try may itself wait up to
// timeoutS.
Agent& Controller::connect(const std::string& endpoint, double timeoutS) {
  Endpoint ep = parseEndpoint(endpoint, AGENT_PORT);
  // An agent that has just lost a controller listens again once its test
  // sockets are shut: a refusal is retried for a moment.
  double retryUntil = monoNow() + std::min(timeoutS, 1.0);
  int err = 0;
  int fd;
  for (;;) {
    fd = connectOnce(ep, timeoutS, &err);
    if (fd >= 0 || err != ECONNREFUSED || monoNow() >= retryUntil) break;
    poll(nullptr, 0, 50);
  }
  if (fd < 0) {
    if (err == ETIMEDOUT)
      throw CtlError("cannot reach agent " + ep.text() + ": no answer within " + secondsText(timeoutS) + " s");
    throw CtlError("cannot reach agent " + ep.text() + ": " + errnoText(err));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  agents_.push_back(std::make_unique<Agent>(*this, ep, fd));
  return *agents_.back();
}

// Serves the links and the clock socket until done() is true, and throws once no result has
// arrived for idleS seconds. The poll set is rebuilt on each pass because callbacks can fail
// agents or add new ones. The 50 ms poll bound makes done(), the idle check and onTick run at
// least that often.
void Controller::runUntil(const std::function<bool()>& done, double idleS, const std::string& what) {
  lastProgress_ = monoNow();
  double lastTick = 0;
  while (!done()) {
    std::vector<pollfd> fds;
    std::vector<Agent*> who;
    if (clockFd_ >= 0) {
      fds.push_back({clockFd_, POLLIN, 0});
      who.push_back(nullptr);
    }
    for (auto& a : agents_) {
      if (!a->up()) continue;
      short ev = POLLIN;
      if (a->outSent_ < a->out_.size()) ev |= POLLOUT;
      fds.push_back({a->fd_, ev, 0});
      who.push_back(a.get());
    }
    double now = monoNow();
    if (now - lastProgress_ > idleS)
      throw CtlError("time-out: no result from the agents for " + secondsText(idleS) + " s while " + what);
    int rc = poll(fds.data(), nfds_t(fds.size()), 50);
    if (rc < 0 && errno != EINTR) throw CtlError("poll: " + errnoText(errno));
    for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (!who[i]) {
        onClockReadable();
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

// Returns false at once when there is no clock server. The agent counts as synced when a request
// from its address arrived at or after this connection was made. The wait also ends when timeoutS
// passes or the link drops.
bool Controller::waitClockSync(Agent& a, double timeoutS) {
  if (clockFd_ < 0) return false;
  double end = monoNow() + timeoutS;
  runUntil(
      [&] {
        auto it = clocks_.find(a.endpoint().ip);
        bool synced = it != clocks_.end() && it->second.lastSeen >= a.connectedAt();
        return synced || monoNow() >= end || !a.up();
      },
      timeoutS + 60, "waiting for clock sync");
  auto it = clocks_.find(a.endpoint().ip);
  return it != clocks_.end() && it->second.lastSeen >= a.connectedAt();
}

// Blocks in runUntil until the command's own result (element -1) arrives; results of a Loop's
// inner commands are ignored. Throws on a link failure, or when the result was skipped as an
// unreported success, since then there is no result to return.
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
