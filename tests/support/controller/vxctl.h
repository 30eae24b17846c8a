// A controller for vxagent, built on the agent's own codec: it connects to
// an agent's control link, answers its clock-synchronisation requests,
// announces socket ids, sends commands and collects results.
//
// Single-threaded: every wait (waitMessage, waitResult, serve, ...) also
// answers clock requests and reads the link, so the agent always gets its
// replies while the caller waits for something else.
//
//   vxctl::Controller c;
//   c.start();                                   // clock server + connect
//   uint32_t sid = c.newSocketId();
//   Cmd cmd; cmdInit(&cmd, CMD_GET_TIME);
//   c.sendCmd(sid, cmd);                          // announces sid first time
//   auto r = c.waitResult(sid, 5000);             // decoded Res in r->res
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/cmd.h"
#include "codec/result.h"
#include "runtime/timevalue.h"

namespace vxctl {

inline constexpr uint16_t AGENT_PORT = 51234;
inline constexpr uint16_t CLOCK_PORT = 6789;
inline constexpr uint32_t SID_NONE = 0xFFFFFFFFu;

using Bytes = std::vector<uint8_t>;

// Seconds on a monotonic clock, for measuring intervals.
double monotonic();
// The wall clock (gettimeofday) in microseconds.
uint64_t wallMicros();

// ---- Wire forms (the agent's own encoders and decoders) ----

// One link message. The version byte and the length field can be forged
// for tests of the agent's refusals.
struct Message {
  uint32_t version = 1;
  uint32_t announcedSocketId = SID_NONE;
  uint32_t socketId = SID_NONE;
  Bytes payload;
};
Bytes encodeMessage(const Message& m);
Bytes encodeCmd(const Cmd& cmd);

// A decoded result, cleaned up with the object.
struct Result {
  Message msg;  // the envelope it came in
  Status decodeStatus = E_UNKNOWN;
  Res res{};  // valid when decodeStatus is E_OK
  Result();
  ~Result();
  Result(Result&& other) noexcept;
  Result& operator=(Result&&) = delete;
  Result(const Result&) = delete;
};
// Decodes a message's payload as a result record.
std::optional<Result> decodeResult(const Message& m);

// ---- Clock server (UDP 6789) ----

struct ClockRequest {
  double arrival;       // monotonic seconds
  TimeValue agentTime;  // the time value in the request (0 if unreadable)
  Bytes bytes;          // the datagram as it came
};

class ClockServer {
 public:
  enum class Mode { Answer, Ignore, Garbage };
  ClockServer() = default;
  ~ClockServer();
  ClockServer(const ClockServer&) = delete;
  ClockServer& operator=(const ClockServer&) = delete;

  // Binds the UDP port on the address (dotted decimal). False on failure.
  bool open(const std::string& address = "0.0.0.0", uint16_t port = CLOCK_PORT);
  void close();
  int fd() const { return fd_; }

  // Answer (default), stay silent, or answer with a datagram that is not a
  // reply.
  void setMode(Mode m) { mode_ = m; }
  // The controller's clock = wall clock + offset (a controller that lies
  // about its clock, or one whose clock jumps).
  void setOffset(int64_t us) { offset_ = us; }
  // Added to the echoed request time (a reply that seems to come back
  // before it was asked for).
  void setEchoShift(int64_t us) { echoShift_ = us; }
  // Called for every request before it is answered; may change the mode,
  // offset or shift for this and later answers.
  void onRequest(std::function<void(const ClockRequest&)> f) { hook_ = std::move(f); }

  // Answers every request waiting on the socket.
  void serve();
  const std::vector<ClockRequest>& requests() const { return requests_; }
  void clearRequests() { requests_.clear(); }

  // The reply datagram for a request time and a controller time.
  static Bytes buildReply(const TimeValue& echoed, uint64_t serverMicros);

 private:
  int fd_ = -1;
  Mode mode_ = Mode::Answer;
  int64_t offset_ = 0;
  int64_t echoShift_ = 0;
  std::function<void(const ClockRequest&)> hook_;
  std::vector<ClockRequest> requests_;
};

// ---- Link (TCP to the agent) ----

class Link {
 public:
  Link() = default;
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects within the timeout (retrying while refused). False on failure.
  bool connect(const std::string& host = "127.0.0.1", uint16_t port = AGENT_PORT, int timeoutMs = 5000);
  void close();
  // Closes with a reset instead of an orderly shutdown.
  void abort();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes all bytes (blocking). False when the link is gone.
  bool sendRaw(std::span<const uint8_t> bytes);
  bool send(const Message& m) { return sendRaw(encodeMessage(m)); }

  // Reads what is waiting without blocking and splits complete messages.
  // False once the agent has closed the link (or it failed).
  bool pump();
  bool peerClosed() const { return peerClosed_; }
  std::optional<Message> next();
  size_t pending() const { return inbox_.size(); }
  // Bytes read in the reads of the last pump, one entry per read.
  const std::vector<size_t>& lastReads() const { return lastReads_; }

 private:
  int fd_ = -1;
  bool peerClosed_ = false;
  Bytes rx_;
  std::deque<Message> inbox_;
  std::vector<size_t> lastReads_;
};

// ---- Controller: link + clock server + socket ids ----

class Controller {
 public:
  Controller() = default;

  // Opens the clock server (unless told not to) and connects.
  bool start(const std::string& host = "127.0.0.1", uint16_t port = AGENT_PORT, int timeoutMs = 5000,
             bool withClock = true);
  ClockServer& clock() { return clock_; }
  Link& link() { return link_; }

  // A fresh controller-side socket id (0, 1, 2, ...).
  uint32_t newSocketId() { return nextSid_++; }
  // Sends a command; the socket id is announced with its first command.
  bool sendCmd(uint32_t sid, const Cmd& cmd);
  // Sends any payload for a socket id, announcing it the first time.
  bool sendPayload(uint32_t sid, std::span<const uint8_t> payload);
  // Forgets that the id was announced (to announce it again on purpose).
  void forget(uint32_t sid);

  // Serves the clock and reads the link until a message arrives.
  std::optional<Message> waitMessage(int timeoutMs);
  // Waits for the next message for the socket id and decodes its result;
  // messages for other ids stay queued.
  std::optional<Result> waitResult(uint32_t sid, int timeoutMs);
  // Serves for the given time (clock and link).
  void serve(int ms);
  // Serves until the agent closes the link. True when it did in time.
  bool waitClosed(int timeoutMs);
  // Serves until fn() is true. True when it became true in time.
  bool waitUntil(const std::function<bool()>& fn, int timeoutMs);

 private:
  bool pollOnce(int timeoutMs);
  ClockServer clock_;
  Link link_;
  uint32_t nextSid_ = 0;
  std::vector<uint32_t> announced_;
  std::deque<Message> held_;  // messages for other ids while waiting
};

}  // namespace vxctl
