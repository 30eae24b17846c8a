/*
 * Implements the test controller on top of the ctl library. Version 1 messages are built by
 * ctl::appendMessage, and any other version is encoded by hand. The clock server records each
 * request and then answers according to its mode. Controller ties the link, the clock server and
 * socket-id bookkeeping together. Every wait loop goes through pollOnce, which serves the clock
 * and pumps the link on each pass, so clock requests are answered while a caller waits for
 * something else. Messages for other socket ids wait in held_ until waitMessage or a waitResult
 * for their id takes them.
 */
#include "agentctl.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "codec/msgencoder.h"

namespace agentctl {

// ---- Wire forms ----

Bytes encodeMessage(const Message& m) {
  Bytes out;
  if (m.version == LM_MSG_VERSION) {
    // A failed encode yields empty Bytes rather than a partial message.
    if (ctl::appendMessage(out, m.announcedSocketId, m.socketId, m.payload) != E_OK) return {};
    return out;
  }
  // Another version: the same fields under another structure tag.
  ctl::ScopedBuf b;
  MsgStackEncoder enc(b.get());
  // The version is truncated to one byte and used as the structure tag. The fields follow in the
  // version 1 order: announced id, socket id, payload.
  Status st = msgEncodeStruct(enc.get(), uint8_t(m.version), [&] {
    Status s = msgEncodeUInt32(enc.get(), m.announcedSocketId);
    if (s == E_OK) s = msgEncodeUInt32(enc.get(), m.socketId);
    if (s == E_OK) s = msgEncodeBytesMem(enc.get(), m.payload.data(), uint32_t(m.payload.size()));
    return s;
  });
  return st == E_OK ? b.bytes() : Bytes{};
}

Bytes encodeCmd(const Cmd& cmd) {
  Bytes out;
  ctl::encodeCmd(cmd, &out);
  return out;
}

Result::Result(Result&& o) noexcept
    : msg(std::move(o.msg)), decodeStatus(o.decodeStatus), decoded(std::move(o.decoded)) {
  // res is not in the initializer list, so its default initializer binds it to this object's
  // decoded. The source is marked undecoded.
  o.decodeStatus = E_UNKNOWN;
}

std::optional<Result> decodeResult(const Message& m) {
  // The optional always holds a value here; a failed decode shows only in decodeStatus.
  std::optional<Result> r(std::in_place);
  r->msg = m;
  r->decodeStatus = r->decoded.decode(m.payload);
  return r;
}

// ---- Clock server ----

std::optional<Bytes> ClockServer::answer(const ClockRequest& r) {
  // The request is recorded and the hook runs before the mode is checked, so a hook can change the
  // mode for this very answer. In Answer mode, a request with a non-OK status is recorded but gets
  // no reply.
  requests_.push_back(r);
  if (hook_) hook_(requests_.back());
  if (mode_ == Mode::Ignore) return std::nullopt;
  if (mode_ == Mode::Garbage) return Bytes{0x02, 0, 0, 0, 0};  // a structure, but not a reply
  if (r.status != E_OK) return std::nullopt;
  // The shift is added in microseconds and the sum is split back into two parts: 5,999,500 µs plus
  // a shift of 1,000 gives {6, 500}.
  uint64_t echoedUs = timeValueToMicro(&r.agentTime) + uint64_t(echoShift_);
  TimeValue echoed{uint32_t(echoedUs / 1000000u), uint32_t(echoedUs % 1000000u)};
  return buildReply(echoed, wallMicros() + uint64_t(offset_));
}

// ---- Link ----

bool Link::connect(const std::string& host, uint16_t port, int timeoutMs) {
  // Clears state left from an earlier connection, so a reconnect does not start out marked as
  // closed.
  peerClosed_ = false;
  lastReads_.clear();
  ctl::Endpoint ep;
  try {
    ep = ctl::Endpoint{ctl::resolveIp4(host), port};
  } catch (const ctl::CtlError&) {
    return false;
  }
  double timeoutS = timeoutMs / 1000.0;
  int err = 0;
  // The first time argument is never less than one second, even for a shorter timeoutMs.
  return ctl::Link::connect(ep, std::max(1.0, timeoutS), timeoutS, &err);
}

bool Link::sendRaw(std::span<const uint8_t> bytes) {
  Status st = write(bytes);
  // E_AGAIN means the socket is full. Each pass waits up to 100 ms for room and then flushes
  // again, until the write completes or fails.
  while (st == E_AGAIN) {
    pollfd p{fd(), POLLOUT, 0};
    poll(&p, 1, 100);
    st = flush();
  }
  return st == E_OK;
}

bool Link::pump() {
  lastReads_.clear();
  if (!isOpen()) return false;
  // Only E_AGAIN (nothing more to read) keeps the link open. Any other status from receive marks
  // the peer closed until the next connect.
  if (receive(&lastReads_) != E_AGAIN) peerClosed_ = true;
  return !peerClosed_;
}

// ---- Controller ----

bool Controller::start(const std::string& host, uint16_t port, int timeoutMs, bool withClock) {
  // An already open clock server is kept across restarts; the socket ids and held messages are
  // reset.
  if (withClock && clock_.fd() < 0 && !clock_.open()) return false;
  ids_ = ctl::SocketIds();
  held_.clear();
  return link_.connect(host, port, timeoutMs);
}

bool Controller::sendPayload(uint32_t sid, std::span<const uint8_t> payload) {
  Message m;
  m.socketId = sid;
  // The id is announced only on its first send, and it is recorded only after the send succeeds,
  // so a failed send announces it again next time.
  if (!ids_.knows(sid)) m.announcedSocketId = sid;
  m.payload.assign(payload.begin(), payload.end());
  if (!link_.send(m)) return false;
  ids_.announce(sid);
  return true;
}

bool Controller::sendCmd(uint32_t sid, const Cmd& cmd) {
  Bytes p = encodeCmd(cmd);
  return !p.empty() && sendPayload(sid, p);
}

bool Controller::pollOnce(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (link_.isOpen() && !link_.peerClosed()) fds[n++] = pollfd{link_.fd(), POLLIN, 0};
  if (clock_.fd() >= 0) fds[n++] = pollfd{clock_.fd(), POLLIN, 0};
  if (n == 0) {
    // With nothing to poll, the whole timeout is spent sleeping.
    usleep(useconds_t(timeoutMs) * 1000);
    return false;
  }
  int r = poll(fds, nfds_t(n), timeoutMs);
  // Serving and pumping run whatever poll returned, so a timed-out poll still drains anything that
  // arrived.
  clock_.serve();
  if (link_.isOpen() && !link_.peerClosed()) link_.pump();
  return r > 0;
}

std::optional<Message> Controller::waitMessage(int timeoutMs) {
  double deadline = monotonic() + timeoutMs / 1000.0;
  for (;;) {
    if (!held_.empty()) {
      Message m = std::move(held_.front());
      held_.pop_front();
      return m;
    }
    if (auto m = link_.next()) return m;
    double left = deadline - monotonic();
    if (left <= 0 || link_.peerClosed()) return std::nullopt;
    pollOnce(std::max(1, int(left * 1000)));
  }
}

std::optional<Result> Controller::waitResult(uint32_t sid, int timeoutMs) {
  double deadline = monotonic() + timeoutMs / 1000.0;
  // Messages held back by earlier waits are searched first, oldest first.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->socketId == sid) {
      Message m = std::move(*it);
      held_.erase(it);
      return decodeResult(m);
    }
  }
  for (;;) {
    while (auto m = link_.next()) {
      if (m->socketId == sid) return decodeResult(*m);
      // Messages for other ids are kept in arrival order for later waits.
      held_.push_back(std::move(*m));
    }
    double left = deadline - monotonic();
    if (left <= 0 || link_.peerClosed()) return std::nullopt;
    pollOnce(std::max(1, int(left * 1000)));
  }
}

void Controller::serve(int ms) {
  double deadline = monotonic() + ms / 1000.0;
  for (double left = ms / 1000.0; left > 0; left = deadline - monotonic()) pollOnce(std::max(1, int(left * 1000)));
}

bool Controller::waitClosed(int timeoutMs) {
  return waitUntil([this] { return link_.peerClosed(); }, timeoutMs);
}

bool Controller::waitUntil(const std::function<bool()>& fn, int timeoutMs) {
  double deadline = monotonic() + timeoutMs / 1000.0;
  for (;;) {
    if (fn()) return true;
    double left = deadline - monotonic();
    if (left <= 0) return false;
    // Each poll is capped at 50 ms, so fn is checked again at least that often.
    pollOnce(std::max(1, std::min(50, int(left * 1000))));
  }
}

}  // namespace agentctl
