// The tests' controller for vxagent: a layer over the controller library
// (tools/vxctl/lib/core, namespace ctl) with a synchronous API, adding
// only what tests need to misbehave: a clock server that ignores or
// garbles requests, lies about its clock or shifts the echoed time; link
// messages with forged versions and raw frames; ids announced again.
//
// Single-threaded: every wait (waitMessage, waitResult, serve, ...) also
// answers clock requests and reads the link, so the agent always gets its
// replies while the caller waits for something else.
//
//   agentctl::Controller c;
//   c.start();                                   // clock server + connect
//   uint32_t sid = c.newSocketId();
//   c.sendCmd(sid, Command(CMD_GET_TIME));        // announces sid first time
//   auto r = c.waitResult(sid, 5000);             // decoded Res in r->res
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clocksrv.h"
#include "link.h"
#include "records.h"

namespace agentctl {

using ctl::AGENT_PORT;
using ctl::Bytes;
using ctl::CLOCK_PORT;
using ctl::ClockRequest;
using ctl::Command;  // a command record, cleaned up with the object (builders: ctl::cmd...Of)
using ctl::Endpoint;
using ctl::Message;
using ctl::SID_NONE;

// Seconds on a monotonic clock, for measuring intervals.
inline double monotonic() { return ctl::monoNow(); }
// The wall clock (gettimeofday) in microseconds.
inline uint64_t wallMicros() { return ctl::ctlClockNow(); }

// ---- Wire forms (the agent's own encoders and decoders) ----

// The wire form of a message. A version other than 1 is forged: the same
// fields under that structure tag, for tests of the agent's refusals.
Bytes encodeMessage(const Message& m);
Bytes encodeCmd(const Cmd& cmd);  // empty when it cannot be encoded

// A decoded result, cleaned up with the object.
struct Result {
  Message msg;  // the envelope it came in
  Status decodeStatus = E_UNKNOWN;
  ctl::Result decoded;
  Res& res = *decoded.get();  // valid when decodeStatus is E_OK
  Result() = default;
  Result(Result&& other) noexcept;
  Result& operator=(Result&&) = delete;
  Result(const Result&) = delete;
  uint32_t type() const { return res.type; }
  Status status() const { return res.status; }
  std::string errorText() const { return decoded.errorText(); }
};
// Decodes a message's payload as a result record.
std::optional<Result> decodeResult(const Message& m);

// ---- Clock server (UDP 6789) ----

class ClockServer : public ctl::ClockServer {
 public:
  enum class Mode { Answer, Ignore, Garbage };

  // Binds the UDP port on the address (dotted decimal). False on failure.
  bool open(const std::string& address = "0.0.0.0", uint16_t port = CLOCK_PORT) {
    return ctl::ClockServer::open(port, address);
  }

  // Answer (default), stay silent, or answer with a datagram that is not a
  // reply.
  void setMode(Mode m) { mode_ = m; }
  // The controller's clock = wall clock + offset (a controller that lies
  // about its clock, or one whose clock jumps).
  void setOffset(int64_t us) { offset_ = us; }
  // Added to the echoed request time (a reply that seems to come back
  // before it was asked for).
  void setEchoShift(int64_t us) { echoShift_ = us; }
  // Called for every datagram before it is answered; may change the mode,
  // offset or shift for this and later answers.
  void onRequest(std::function<void(const ClockRequest&)> f) { hook_ = std::move(f); }

  // Every datagram that came, in order.
  const std::vector<ClockRequest>& requests() const { return requests_; }
  void clearRequests() { requests_.clear(); }

  // The reply datagram for a request time and a controller time.
  static Bytes buildReply(const TimeValue& echoed, uint64_t serverMicros) {
    return ctl::clockReply(echoed, serverMicros);
  }

 protected:
  std::optional<Bytes> answer(const ClockRequest& r) override;

 private:
  Mode mode_ = Mode::Answer;
  int64_t offset_ = 0;
  int64_t echoShift_ = 0;
  std::function<void(const ClockRequest&)> hook_;
  std::vector<ClockRequest> requests_;
};

// ---- Link (TCP to the agent) ----

class Link : public ctl::Link {
 public:
  // Connects within the timeout (retrying while refused). False on failure.
  bool connect(const std::string& host = "127.0.0.1", uint16_t port = AGENT_PORT, int timeoutMs = 5000);

  // Writes all bytes, waiting while the socket is full. False when the link
  // is gone.
  bool sendRaw(std::span<const uint8_t> bytes);
  bool send(const Message& m) { return sendRaw(encodeMessage(m)); }

  // Reads what is waiting without blocking and splits complete messages.
  // False once the agent has closed the link (or it failed, or its bytes
  // are no link messages).
  bool pump();
  bool peerClosed() const { return peerClosed_; }
  // Bytes read in the reads of the last pump, one entry per read.
  const std::vector<size_t>& lastReads() const { return lastReads_; }

 private:
  bool peerClosed_ = false;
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

  // A fresh controller-side socket id (0, 1, 2, ...; never one already
  // announced on this connection).
  uint32_t newSocketId() { return ids_.fresh(); }
  // Sends a command; the socket id is announced with its first command.
  bool sendCmd(uint32_t sid, const Cmd& cmd);
  bool sendCmd(uint32_t sid, const Command& cmd) { return sendCmd(sid, *cmd.get()); }
  // Sends any payload for a socket id, announcing it the first time.
  bool sendPayload(uint32_t sid, std::span<const uint8_t> payload);
  // Forgets that the id was announced (to announce it again on purpose).
  void forget(uint32_t sid) { ids_.forget(sid); }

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
  ctl::SocketIds ids_;
  std::deque<Message> held_;  // messages for other ids while waiting
};

}  // namespace agentctl
