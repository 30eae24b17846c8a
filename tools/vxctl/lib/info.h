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

// Queries one connected agent (clock sync awaited up to syncWaitS).
AgentInfo queryInfo(Controller& c, Agent& a, int samples, double idleS, double syncWaitS);
std::string infoText(const AgentInfo& i);
std::string infoJson(const AgentInfo& i);

}  // namespace ctl
