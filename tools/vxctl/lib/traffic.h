// TCP and UDP traffic tests between two agents (or one agent as both ends):
// set-up, pipelined sends and receives, validation, loss accounting, and
// the report.
#pragma once
#include <cstdint>
#include <string>

#include "controller.h"

namespace ctl {

struct TrafficOptions {
  bool udp = false;
  std::string sender, receiver;  // HOST or HOST:PORT
  uint64_t rate = 0;             // bit/s, 0 = unpaced
  uint64_t bytes = 0;            // total, or
  double seconds = 0;            //   duration (neither: 10 MB)
  uint32_t size = 0;             // bytes per send (UDP: per datagram); 0 = default
  uint32_t payloadType = 2;      // 1-3; 3 is never validated
  uint32_t payloadSize = 32768;  // bytes of the pattern set on the agents
  bool validate = true;
  std::string dataAddress;          // the receiver's address as the sender reaches it
  uint32_t recvBuffer = 0;          // UDP: receiver socket buffer in bytes (0: the agent's)
  int64_t corruptByte = -1;         // test support: flip this byte of the first send
  double timeout = 10;              // seconds without any result before giving up
  bool progress = false;            // live progress line on stderr
  uint16_t clockPort = CLOCK_PORT;  // 0: no clock-sync server (tests)
  double clockWait = 3;             // seconds to wait for each agent's first clock-sync request
};

struct TrafficReport {
  bool udp = false;
  std::string sender, receiver, dataTo;
  uint64_t rate = 0;
  uint32_t size = 0, payloadType = 0, payloadSize = 0;
  bool validated = false;
  uint64_t bytesSent = 0, bytesReceived = 0;
  uint64_t sends = 0;
  uint64_t firstSendStart = 0, lastSendEnd = 0, lastRecvEnd = 0;  // controller clock, us
  double plannedDuration = 0;                                       // paced: total bytes at the rate, seconds
  uint64_t partsChecked = 0, validationFailures = 0;
  int64_t firstFailureAt = -1;  // stream byte (TCP) or datagram number (UDP)
  // UDP only.
  uint64_t datagramsSent = 0, datagramsReceived = 0, lost = 0, reordered = 0, duplicated = 0;
  bool synced = true;
  std::string error;  // set when the test could not complete

  double duration() const;      // first send to last receive (paced: at least as planned), seconds
  double sendDuration() const;  // first send to last send's end
  double throughput() const;    // bits/s received over duration()
  bool ok() const;              // completed, every byte arrived (TCP), no validation failure
};

// Runs one test; failures to set up or complete are thrown as CtlError
// except those found while the data flowed, which end up in report.error.
TrafficReport runTraffic(const TrafficOptions& o);

std::string reportText(const TrafficReport& r);
std::string reportJson(const TrafficReport& r);

// The test pattern the controller sets as payload (deterministic).
Bytes makePattern(uint32_t size);

}  // namespace ctl
