// The controller's clock-sync server: answers the agents' clock requests on
// UDP (port 6789) with the controller's clock, and keeps per agent address
// what its latest request showed. The datagrams are those of the agent's
// own clock-sync module (lmClkSyncParseRequest, lmClkSyncBuildReply).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "link.h"
#include "runtime/timevalue.h"

namespace ctl {

// One datagram that reached the server.
struct ClockRequest {
  double arrival = 0;         // monoNow() when it was read
  uint64_t received = 0;      // the controller's clock when the kernel took it in (0: not known)
  uint32_t from = 0;          // the sender's IPv4 address, host order
  Status status = E_BADMSG;   // E_OK for a well-formed request
  TimeValue agentTime{0, 0};  // the agent's time in it (0 unless well-formed)
  Bytes bytes;                // the datagram as it came
};

// Clock-sync requests seen from one agent address.
struct ClockStats {
  uint32_t requests = 0;
  int64_t offsetUs = 0;  // agent's local clock minus the controller's, at the last request
  double lastSeen = 0;   // monoNow() of the last request
};

// The reply to a request time, carrying the controller's time serverTime.
Bytes clockReply(const TimeValue& echoed, uint64_t serverTime);
// The controller's time a reply to the request carries: the middle of the
// time the request waited for its reply (its kernel receive time to now).
uint64_t replyTime(const ClockRequest& r);

class ClockServer {
 public:
  ClockServer() = default;
  virtual ~ClockServer() { close(); }
  ClockServer(const ClockServer&) = delete;
  ClockServer& operator=(const ClockServer&) = delete;

  // Binds the UDP port on the address (dotted decimal). sharePort lets
  // other controllers on the host bind it too (they answer with the same
  // clock). False, with the reason in *why, when it cannot.
  bool open(uint16_t port = CLOCK_PORT, const std::string& address = "0.0.0.0", bool sharePort = false,
            std::string* why = nullptr);
  void close();
  int fd() const { return fd_; }

  // Reads the datagrams waiting (up to 256) and answers each (answer()).
  void serve();
  // What the requests from one address showed (all 0 before the first).
  ClockStats stats(uint32_t ip) const;

 protected:
  // The reply to one datagram, or none. A well-formed request gets the
  // reply that echoes its time with the controller's clock (see
  // replyTime); anything else, none.
  virtual std::optional<Bytes> answer(const ClockRequest& r);

 private:
  int fd_ = -1;
  std::map<uint32_t, ClockStats> stats_;  // by agent IPv4 address
};

}  // namespace ctl
