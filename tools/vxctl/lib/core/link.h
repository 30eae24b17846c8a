// The controller's side of the agent link: ports and socket-id values, the
// clocks, link messages in their wire form (the agent's own encoder and
// decoder), one TCP connection to an agent with queued sends and received
// bytes split into messages, and the socket ids a controller announces.
//
// Core of the controller library: it depends only on the agent's codec and
// the C and C++ standard libraries, so it builds for the device too.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/lmclksync.h"
#include "link/lmmsg.h"
#include "runtime/buf.h"

namespace ctl {

inline constexpr uint16_t AGENT_PORT = 51234;
inline constexpr uint16_t CLOCK_PORT = LM_CLKSYNC_REMOTE_PORT;
inline constexpr uint32_t SID_NONE = LM_MSG_SID_NONE;
inline constexpr uint32_t SID_AGENT_BIT = 0x80000000u;  // set in the ids the agent creates
inline constexpr uint32_t SID_CONTROLLER_END = 65536;   // the agent refuses controller ids from here on
inline constexpr uint32_t MAX_MESSAGE = 64u << 20;      // a longer link message is a broken stream

using Bytes = std::vector<uint8_t>;

// Every controller failure: unreachable agent, refused command, time-out,
// protocol fault, bad option or script. The text is shown to the user as is.
struct CtlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double monoNow();        // seconds, monotonic
uint64_t ctlClockNow();  // the controller's clock: microseconds since the epoch (gettimeofday)

// A Buf released with the object: empty, or referring to caller bytes that
// outlive it (never copied, never written).
class ScopedBuf {
 public:
  ScopedBuf() { bufInit(&b_); }
  ~ScopedBuf() { bufCleanup(&b_); }
  ScopedBuf(const ScopedBuf&) = delete;
  ScopedBuf& operator=(const ScopedBuf&) = delete;
  // E_OK or E_NOMEM.
  Status refer(std::span<const uint8_t> bytes) { return bufRefMem(&b_, bytes.data(), uint32_t(bytes.size())); }
  Buf* get() { return &b_; }
  Bytes bytes() const { return Bytes(bufGetData(&b_), bufGetData(&b_) + bufGetLength(&b_)); }

 private:
  Buf b_;
};

// ---- Addresses ----

// IPv4 address and port, host order.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
  std::string text() const;  // "a.b.c.d:port"
};
// "a.b.c.d" or a host name, resolved to IPv4; throws CtlError.
uint32_t resolveIp4(const std::string& host);
// "HOST" or "HOST:PORT" (default port given); throws CtlError.
Endpoint parseEndpoint(const std::string& text, uint16_t defaultPort);
std::string ip4Text(uint32_t ip);

// One TCP connection to ep: each attempt waits up to attemptS for the
// handshake; an attempt refused or reset (an agent that is not listening,
// or closed its listener meanwhile) is made again (after 1 ms, doubling up
// to 20 ms) until retryS have passed since the first. The socket is
// non-blocking with TCP_NODELAY; -1 with the error number in *err when no
// attempt succeeded (ETIMEDOUT for an attempt that got no answer).
int tcpConnect(const Endpoint& ep, double attemptS, double retryS, int* err);

// ---- Link messages ----

// One link message as it travels (received ones are always version 1).
struct Message {
  uint32_t version = LM_MSG_VERSION;
  uint32_t announcedSocketId = SID_NONE;
  uint32_t socketId = SID_NONE;
  Bytes payload;
};

// Appends the wire form of a version-1 message (lmMsgEncode). E_OK or E_NOMEM.
Status appendMessage(Bytes& out, uint32_t announcedSocketId, uint32_t socketId, std::span<const uint8_t> payload);

// Splits the bytes an agent sends into link messages, each decoded with the
// agent's own decoder. A stream that does not start with a version-1
// message header, or announces a message longer than MAX_MESSAGE, cannot be
// followed: it is broken for good.
class MessageReader {
 public:
  void append(std::span<const uint8_t> bytes);
  // The next complete message. E_OK with *m filled; E_AGAIN while it is
  // incomplete; E_BADMSG when its fields cannot be decoded (it is passed
  // over); E_NOMEM (nothing taken: it can be read again); E_NOTSUPPORTED
  // (another version) or E_MSGSIZE (too long) when the stream is broken,
  // fault() saying how.
  Status next(Message* m);
  const std::string& fault() const { return fault_; }
  size_t buffered() const { return in_.size() - used_; }

 private:
  Bytes in_;
  size_t used_ = 0;  // bytes of in_ already taken
  Status broken_ = E_OK;
  std::string fault_;
};

// One TCP connection to an agent. Non-blocking: sends are queued and go out
// as the socket takes them (flush once fd() is writable while wantsWrite());
// received bytes are split into messages kept in order until taken.
class Link {
 public:
  Link() = default;
  ~Link() { close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects (tcpConnect) and starts afresh: nothing queued either way.
  // False, with the error number in *err, when it cannot.
  bool connect(const Endpoint& ep, double attemptS, double retryS, int* err);
  void close();  // orderly
  void abort();  // with a reset instead of an orderly shutdown
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Queues the bytes behind those still unsent and sends what the socket
  // takes now. E_OK when nothing is left, E_AGAIN while bytes wait, else the
  // OS failure (problem() says it; the link is of no more use).
  Status write(std::span<const uint8_t> bytes);
  Status flush();
  bool wantsWrite() const { return sent_ < out_.size(); }

  // Reads everything waiting (one entry per read in *reads, when given) and
  // keeps every complete message. E_AGAIN when all was read; E_CONNRESET
  // when the agent closed the link; the reader's failures (MessageReader);
  // else the OS failure. problem() says it in words.
  Status receive(std::vector<size_t>* reads = nullptr);
  std::optional<Message> next();
  size_t pending() const { return inbox_.size(); }
  const std::string& problem() const { return problem_; }

 private:
  Status failed(Status st, std::string why);
  int fd_ = -1;
  Bytes out_;
  size_t sent_ = 0;
  MessageReader reader_;
  std::deque<Message> inbox_;
  std::string problem_;
};

// ---- Socket ids ----

// The socket ids of one connection as the controller sees them: the ids it
// hands out (0, 1, 2, ... below SID_CONTROLLER_END, never one already
// used), the ids the agent knows (announced with their first message, or
// announced by the agent), and those closed by a CloseSocket.
class SocketIds {
 public:
  // A fresh controller-side id, or SID_NONE when none is left.
  uint32_t fresh();
  // True the first time: the message that carries sid must announce it.
  // sid is known from then on.
  bool announce(uint32_t sid);
  void learn(uint32_t sid);   // the agent announced it
  void forget(uint32_t sid);  // to announce it again
  bool knows(uint32_t sid) const { return known_.count(sid) != 0; }
  void close(uint32_t sid) { closed_.insert(sid); }
  bool closed(uint32_t sid) const { return closed_.count(sid) != 0; }

 private:
  uint32_t next_ = 0;
  std::set<uint32_t> known_, closed_;
};

}  // namespace ctl
