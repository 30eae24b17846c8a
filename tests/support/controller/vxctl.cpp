/*
 * Implements a self-contained test controller directly on POSIX sockets and the agent's codec. It
 * has a nonblocking UDP clock server, a TCP link that collects received bytes and splits them into
 * messages, and a Controller that tracks announced socket ids. Each pump appends raw bytes to rx_
 * and moves complete frames into inbox_. Controller's waits drain inbox_ through next() and park
 * messages for other ids in held_. Every wait goes through pollOnce, which serves the clock socket
 * and pumps the link on each pass. Sends fail until start has connected the link.
 */
#include "vxctl.h"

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
#include "runtime/buf.h"

namespace vxctl {

namespace {

// A Buf holding a copy of some bytes, released with the object.
struct OwnedBuf {
  Buf b;
  explicit OwnedBuf(std::span<const uint8_t> bytes = {}) {
    bufInit(&b);
    if (!bytes.empty()) bufAppendMem(&b, bytes.data(), uint32_t(bytes.size()));
  }
  ~OwnedBuf() { bufCleanup(&b); }
  Bytes bytes() const { return Bytes(bufGetData(&b), bufGetData(&b) + bufGetLength(&b)); }
};

// Reads four bytes big-endian; the caller must ensure that four bytes are available.
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Appends v big-endian, high byte first.
void put32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// True only when both reading and setting the flags succeed.
bool setNonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

uint64_t wallMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

// ---- Wire forms ----

Bytes encodeMessage(const Message& m) {
  OwnedBuf out;
  MsgStackEncoder enc(&out.b);
  // The LmMsg is deleted before its encode status is checked, so it is freed on both the success
  // and the failure path.
  if (m.version == LM_MSG_VERSION) {
    LmMsg* lm = nullptr;
    if (lmMsgNew(&lm) != E_OK) return {};
    lm->announcedSocketId = m.announcedSocketId;
    lm->socketId = m.socketId;
    if (!m.payload.empty()) bufAppendMem(&lm->payload, m.payload.data(), uint32_t(m.payload.size()));
    Status st = lmMsgEncode(lm, enc.get());
    lmMsgDelete(lm);
    if (st != E_OK) return {};
  } else {
    // Another version: the same fields under another structure tag.
    Status st = msgEncodeStruct(enc.get(), uint8_t(m.version), [&] {
      Status s = msgEncodeUInt32(enc.get(), m.announcedSocketId);
      if (s == E_OK) s = msgEncodeUInt32(enc.get(), m.socketId);
      if (s == E_OK) s = msgEncodeBytesMem(enc.get(), m.payload.data(), uint32_t(m.payload.size()));
      return s;
    });
    if (st != E_OK) return {};
  }
  return out.bytes();
}

Bytes encodeCmd(const Cmd& cmd) {
  OwnedBuf out;
  MsgStackEncoder enc(&out.b);
  if (cmdEncode(&cmd, enc.get()) != E_OK) return {};
  return out.bytes();
}

Result::Result() { res.type = 0; }
Result::~Result() {
  // Cleanup runs only when a decode ran. E_UNKNOWN marks a record that was never decoded or whose
  // storage moved away.
  if (decodeStatus != E_UNKNOWN) resCleanup(&res);
}
// The Res is copied member by member and the source is then emptied, so only one object ever
// cleans up its storage.
Result::Result(Result&& o) noexcept : msg(std::move(o.msg)), decodeStatus(o.decodeStatus), res(o.res) {
  o.decodeStatus = E_UNKNOWN;  // the record's storage moved here
  o.res = Res{};
}

std::optional<Result> decodeResult(const Message& m) {
  std::optional<Result> r(std::in_place);
  r->msg = m;
  OwnedBuf in(m.payload);
  MsgDecoder d = msgDecoderOn(&in.b);
  // The decode status is stored and never thrown, so r always holds a value.
  r->decodeStatus = resDecode(&r->res, &d);
  return r;
}

// ---- Clock server ----

ClockServer::~ClockServer() { close(); }

bool ClockServer::open(const std::string& address, uint16_t port) {
  close();
  // Any earlier socket is closed first, so open can be called again.
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return false;
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Any failure here closes the socket and leaves fd_ at -1.
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !setNonblocking(fd_)) {
    close();
    return false;
  }
  return true;
}

void ClockServer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The structure has tag 0x03 and content length 18, which is 1 + 4 + 4 for the 0x8B field
// (seconds, microseconds) plus 1 + 4 + 4 for the 0x88 field (the 64-bit controller time, high word
// first). The reply is 23 bytes.
Bytes ClockServer::buildReply(const TimeValue& echoed, uint64_t serverMicros) {
  Bytes out{0x03};
  put32(out, 18);
  out.push_back(0x8B);
  put32(out, echoed.seconds);
  put32(out, echoed.microseconds);
  out.push_back(0x88);
  put32(out, uint32_t(serverMicros >> 32));
  put32(out, uint32_t(serverMicros));
  return out;
}

void ClockServer::serve() {
  if (fd_ < 0) return;
  // The loop drains every queued datagram until recvfrom fails, which on this nonblocking socket
  // includes "nothing left".
  for (;;) {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return;
    ClockRequest r{monotonic(), TimeValue{0, 0}, Bytes(buf, buf + n)};
    // The agent time is read only when the datagram holds a 0x02 structure whose first field is
    // tagged 0x8B, with its two words at offsets 6 and 10. Otherwise it stays {0, 0}.
    if (n >= 14 && buf[0] == 0x02 && buf[5] == 0x8B) r.agentTime = TimeValue{get32(buf + 6), get32(buf + 10)};
    requests_.push_back(r);
    if (hook_) hook_(requests_.back());
    if (mode_ == Mode::Ignore) continue;
    Bytes reply;
    if (mode_ == Mode::Garbage) {
      reply = {0x02, 0, 0, 0, 0};  // a structure, but not a reply
    } else {
      // The echoed time is the agent's time in microseconds plus the shift: {5, 999500} with a
      // shift of 1000 gives 6,000,500 µs, which is {6, 500}.
      uint64_t echoedUs = uint64_t(r.agentTime.seconds) * 1000000u + r.agentTime.microseconds + uint64_t(echoShift_);
      TimeValue echoed{uint32_t(echoedUs / 1000000u), uint32_t(echoedUs % 1000000u)};
      reply = buildReply(echoed, wallMicros() + uint64_t(offset_));
    }
    // The reply goes back to the sender's address, and the send result is ignored.
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

// ---- Link ----

Link::~Link() { close(); }

bool Link::connect(const std::string& host, uint16_t port, int timeoutMs) {
  close();
  double deadline = monotonic() + timeoutMs / 1000.0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Only a dotted IPv4 address is accepted; no name lookup is done.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  // A refused attempt closes its socket, and the next attempt uses a new one. The pause doubles
  // from 1 ms up to 20 ms (1, 2, 4, 8, 16, 20, 20, ...) until the deadline.
  for (useconds_t pause = 1000;; pause = std::min<useconds_t>(2 * pause, 20000)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    ::close(fd_);
    fd_ = -1;
    if (monotonic() >= deadline) return false;
    usleep(pause);
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  peerClosed_ = false;
  // Bytes and messages from an earlier connection are discarded.
  rx_.clear();
  inbox_.clear();
  return true;
}

void Link::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Link::abort() {
  if (fd_ >= 0) {
    linger l{1, 0};
    // A linger of zero makes close reset the connection instead of shutting it down normally.
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close();
}

bool Link::sendRaw(std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A short write
    // continues from the new offset.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += size_t(n);
  }
  return fd_ >= 0;
}

bool Link::pump() {
  lastReads_.clear();
  if (fd_ < 0) return false;
  for (;;) {
    uint8_t buf[65536];
    // MSG_DONTWAIT keeps reads from blocking even though the socket is in blocking mode.
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      peerClosed_ = true;
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      peerClosed_ = true;  // reset counts as closed
      break;
    }
    lastReads_.push_back(size_t(n));
    rx_.insert(rx_.end(), buf, buf + n);
  }
  // Split complete messages with the agent's own decoder.
  size_t used = 0;
  // Each frame is one tag byte plus a 32-bit big-endian content length. Header 01 00 00 00 0C
  // means a 17-byte frame. The size is computed in 64 bits, so a length near 2^32 cannot wrap.
  while (rx_.size() - used >= 5) {
    uint64_t size = 5 + uint64_t(get32(rx_.data() + used + 1));
    if (rx_.size() - used < size) break;
    OwnedBuf one(std::span<const uint8_t>(rx_.data() + used, size_t(size)));
    MsgDecoder d = msgDecoderOn(&one.b);
    LmMsg* lm = nullptr;
    Message m;
    if (lmMsgNew(&lm) == E_OK) {
      lmMsgDecode(lm, &d);
      m.version = lm->version;
      m.announcedSocketId = lm->announcedSocketId;
      m.socketId = lm->socketId;
      m.payload.assign(bufGetData(&lm->payload), bufGetData(&lm->payload) + bufGetLength(&lm->payload));
      lmMsgDelete(lm);
    }
    inbox_.push_back(std::move(m));
    used += size_t(size);
  }
  // Consumed frames are removed in one step, and an incomplete tail stays in rx_ for the next
  // pump.
  rx_.erase(rx_.begin(), rx_.begin() + long(used));
  return !peerClosed_;
}

std::optional<Message> Link::next() {
  if (inbox_.empty()) return std::nullopt;
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

// ---- Controller ----

bool Controller::start(const std::string& host, uint16_t port, int timeoutMs, bool withClock) {
  if (withClock && clock_.fd() < 0 && !clock_.open()) return false;
  announced_.clear();
  held_.clear();
  return link_.connect(host, port, timeoutMs);
}

bool Controller::sendPayload(uint32_t sid, std::span<const uint8_t> payload) {
  Message m;
  m.socketId = sid;
  // A linear search; an id counts as new until a send for it succeeds.
  bool first = std::find(announced_.begin(), announced_.end(), sid) == announced_.end();
  if (first) m.announcedSocketId = sid;
  m.payload.assign(payload.begin(), payload.end());
  if (!link_.send(m)) return false;
  if (first) announced_.push_back(sid);
  return true;
}

bool Controller::sendCmd(uint32_t sid, const Cmd& cmd) {
  Bytes p = encodeCmd(cmd);
  return !p.empty() && sendPayload(sid, p);
}

// Removes every copy of sid, so the next send announces it again.
void Controller::forget(uint32_t sid) {
  announced_.erase(std::remove(announced_.begin(), announced_.end(), sid), announced_.end());
}

bool Controller::pollOnce(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (link_.fd() >= 0 && !link_.peerClosed()) fds[n++] = pollfd{link_.fd(), POLLIN, 0};
  if (clock_.fd() >= 0) fds[n++] = pollfd{clock_.fd(), POLLIN, 0};
  if (n == 0) {
    usleep(useconds_t(timeoutMs) * 1000);
    return false;
  }
  int r = poll(fds, nfds_t(n), timeoutMs);
  // Both calls run without blocking whatever poll returned.
  clock_.serve();
  if (link_.fd() >= 0 && !link_.peerClosed()) link_.pump();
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
  // Messages held for this id are taken first, oldest first.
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
  // Polls until the time is used up, even after the link closes.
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

}  // namespace vxctl
