// What vxctl info reports about one agent.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "controller.h"

namespace ctl {

struct AgentInfo {
  std::string agent;
  std::vector<std::pair<std::string, std::string>> pairs;  // GetUserInfo
  std::vector<uint32_t> features;                          // CheckFeatures of 1..16
  uint32_t payloadSize = 0;                                // GetConfig kind 1
  bool synced = false;
  int64_t clockOffsetUs = 0;  // agent's local clock minus the controller's
  int64_t syncErrorUs = 0;    // agent's idea of the controller clock minus the controller clock (median)
  double roundTripS = 0;      // median GetTime round trip
  int samples = 0;
};

// One GetTime round trip: the controller's monotonic and controller-clock
// times before sending and after the result, and the agent's start and end
// times in the result.
struct SyncSample {
  double m0 = 0, m1 = 0;
  uint64_t c0 = 0, c1 = 0;
  uint64_t agentStart = 0, agentEnd = 0;
};
// How far an agent's idea of the controller's clock is off: the middle of
// the agent's start and end times of a GetTime against the middle of the
// controller's send and receive times (medians).
struct ClockCheck {
  std::string agent;
  bool synced = false;  // a clock-sync request reached this controller
  int64_t errorUs = 0;
  double roundTripUs = 0;
  int samples = 0;
};
// The medians: the agent's times against the controller's, and the round trip.
ClockCheck clockCheckOf(const std::vector<SyncSample>& samples);

// Queries one connected agent (clock sync awaited up to syncWaitS).
AgentInfo queryInfo(Controller& c, Agent& a, int samples, double idleS, double syncWaitS);
std::string infoText(const AgentInfo& i);
std::string infoJson(const AgentInfo& i);

}  // namespace ctl
