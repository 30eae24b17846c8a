// The traffic engine: a test is a set of flows (protocol, sender agent,
// receiver agent, rate, size, start offset, duration or bytes, options),
// each with socket ids of its own, run together by one single-threaded
// controller loop over any number of agents. `vxctl tcp`/`udp` (with
// --parallel, --reverse, --bidir) and `vxctl plan` all build flow lists for
// it. A flow that fails is reported and the others go on.
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "controller.h"
#include "info.h"
#include "measure.h"

namespace ctl {

struct FlowParams {
  std::string name;  // shown in reports (plans name their flows)
  bool udp = false;
  std::string sender, receiver;  // agents: HOST or HOST:PORT
  // The agents' addresses on the data path, when they differ from the
  // addresses vxctl reaches them at (empty: the agent's own).
  std::string senderData, receiverData;
  uint64_t rate = 0;         // bit/s, 0 = unpaced
  uint64_t bytes = 0;        // total, or
  double seconds = 0;        //   duration (neither: 10 MB)
  uint32_t size = 0;         // bytes per send (UDP: per datagram); 0 = default
  double startOffset = 0;    // seconds after the test's start
  bool delay = true;         // UDP: stamp every datagram for the one-way delay
  uint32_t recvBuffer = 0;   // UDP: receiver socket buffer in bytes (0: 4 MiB)
  bool reverse = false;      // the reverse direction of --bidir/--reverse (report sums)
  int64_t corruptByte = -1;  // test support: flip this byte of the first send
};

struct TestParams {
  std::string kind = "udp";  // "udp", "tcp" or "plan": what the report calls the test
  std::vector<FlowParams> flows;
  uint32_t payloadType = 2;      // 1-3; 3 is never validated
  uint32_t payloadSize = 32768;  // bytes of the pattern set on every agent
  bool validate = true;
  double interval = 1;              // seconds per report interval, 0 = none
  double timeout = 10;              // seconds without any result of a flow before it fails
  bool progress = false;            // live progress line on stderr
  bool isolateAgents = false;       // an unreachable agent fails its flows only (plans)
  uint16_t clockPort = CLOCK_PORT;  // 0: no clock-sync server (tests)
  double clockWait = 3;             // seconds to wait for each agent's first clock-sync request
  int syncSamples = 10;             // GetTime round trips per agent for its clock-sync error
  // As asked on the command line (the report's test_start).
  int parallel = 1;
  bool reverse = false, bidir = false;
};

struct FlowReport {
  int id = 0;  // 1, 2, ...: the "socket" of the iperf3 layout
  FlowParams params;
  std::string sender, receiver;  // HOST:PORT as connected
  std::string dataFrom, dataTo;  // the data sockets' addresses
  uint32_t size = 0;
  uint32_t trailer = 0;  // UDP: sequence number and stamp after the payload
  bool validated = false, delay = false;
  uint64_t sends = 0, bytesSent = 0, datagramsSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t firstSendStart = 0, lastSendEnd = 0, lastRecvEnd = 0;  // controller clock, us
  double plannedDuration = 0;                                     // paced: total bytes at the rate, seconds
  uint64_t partsChecked = 0, validationFailures = 0;
  int64_t firstFailureAt = -1;  // stream byte (TCP) or datagram number (UDP)
  std::shared_ptr<FlowAccount> account;
  bool started = false;
  std::string error;  // set when the flow could not complete

  uint64_t lost() const;
  double duration() const;      // first send to last receive (paced: at least as planned), seconds
  double sendDuration() const;  // first send to last send's end
  double throughput() const;    // bits/s received over duration()
  double senderThroughput() const;
  double endTime(uint64_t t0) const;  // seconds from t0 to the flow's end
  bool ok() const;                    // completed, every byte arrived (TCP), no validation failure
};

struct TestReport {
  TestParams params;
  uint64_t t0 = 0;  // controller clock, us: intervals count from here
  std::time_t wallStart = 0;
  double end = 0;        // seconds from t0 to the last flow's end
  size_t intervals = 0;  // report intervals (0 with --interval 0)
  std::vector<ClockCheck> clocks;
  std::vector<FlowReport> flows;
  std::string error;  // the test as a whole could not run
  bool ok() const;
  // The interval [start, end) in seconds from t0 (the last one ends at end).
  double intervalStart(size_t i) const;
  double intervalEnd(size_t i) const;
};

// Runs a test. Only failures that stop the whole test (an unreachable
// agent of a udp/tcp test, a bad option) are thrown as CtlError; flows
// that fail carry their error.
TestReport runTest(const TestParams& params);

// The test pattern the controller sets as payload (deterministic).
Bytes makePattern(uint32_t size);

// A rate as the summaries print it: "9.9 Mbit/s".
std::string mbit(double bitsPerSecond);

}  // namespace ctl
