/*
 * Queries one connected agent on a fresh socket id for its user-info pairs, features, payload size
 * and clock behaviour, and renders the result as text or JSON. queryInfo first waits for clock
 * sync, then issues GetUserInfo, CheckFeatures, GetConfig and a run of GetTime calls on that one
 * socket, and closes it last. clockCheckOf reduces the GetTime samples to two medians: the round
 * trip, and the gap between the agent's and the controller's midpoints. infoText and infoJson only
 * format a filled AgentInfo.
 */
#include "info.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "refusal.h"

namespace ctl {

namespace {

// Built from the buffer's data pointer and length, so embedded zero bytes are kept and no
// terminator is needed.
std::string bufText(const Buf* b) { return std::string(reinterpret_cast<const char*>(bufGetData(b)), bufGetLength(b)); }

template <class T>
T median(std::vector<T> v) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper middle element, with no averaging: {1,3,5,7} gives 5.
  // An empty input gives T{}, which is zero for the types used here.
  return v[v.size() / 2];
}

std::string seconds(int64_t us) {
  char t[32];
  // The + flag always prints a sign, so -1500 us becomes "-0.001500 s".
  std::snprintf(t, sizeof t, "%+.6f s", double(us) * 1e-6);
  return t;
}

}  // namespace

ClockCheck clockCheckOf(const std::vector<SyncSample>& samples) {
  std::vector<double> rtt;
  std::vector<int64_t> err;
  for (const SyncSample& s : samples) {
    // m0 and m1 are doubles that are scaled by 1e6 here and later by 1e-6 into seconds, so they
    // are treated as seconds.
    rtt.push_back((s.m1 - s.m0) * 1e6);
    // Example: c0=1000 and c1=1400 give a controller midpoint of 1200. Agent times 1250..1270 give
    // 1260, so the error is +60 us. The casts to int64_t let the error be negative.
    int64_t agentMid = int64_t((s.agentStart + s.agentEnd) / 2);
    err.push_back(agentMid - int64_t((s.c0 + s.c1) / 2));
  }
  ClockCheck c;
  c.samples = int(samples.size());
  c.roundTripUs = median(rtt);
  c.errorUs = median(err);
  return c;
}

AgentInfo queryInfo(Controller& c, Agent& a, int samples, double idleS, double syncWaitS) {
  AgentInfo i;
  i.agent = a.name();
  // A failed wait is only recorded in synced; every query below runs anyway.
  i.synced = c.waitClockSync(a, syncWaitS);
  uint32_t sid = a.newSocketId();

  auto ui = c.call(a, sid, cmdGetUserInfoOf(), idleS);
  expectOk(a, *ui);
  const auto& pairs = (*ui)->getUserInfo.pairs;
  // Items alternate key and value. The k + 1 test drops an odd trailing item and avoids underflow
  // when count is 0.
  for (uint32_t k = 0; k + 1 < pairs.count; k += 2)
    i.pairs.emplace_back(bufText(pairs.items[k]), bufText(pairs.items[k + 1]));

  std::vector<uint32_t> ask;
  // Every feature number from 1 to 16 is asked for. The list the agent returns is stored exactly
  // as given.
  for (uint32_t f = 1; f <= 16; ++f) ask.push_back(f);
  auto cf = c.call(a, sid, cmdCheckFeaturesOf(ask), idleS);
  expectOk(a, *cf);
  for (uint32_t k = 0; k < (*cf)->checkFeatures.features.count; ++k)
    i.features.push_back((*cf)->checkFeatures.features.items[k]);

  auto gc = c.call(a, sid, cmdGetConfigOf({CFG_PAYLOAD_SIZE}), idleS);
  expectOk(a, *gc);
  // Only the first returned value is read. With no values, payloadSize stays 0.
  if ((*gc)->getConfig.values.count) i.payloadSize = (*gc)->getConfig.values.items[0].payloadSize.period;

  // GetTime round trips: the agent's controller-clock times against ours.
  std::vector<SyncSample> taken;
  for (int k = 0; k < samples; ++k) {
    SyncSample s;
    // The monotonic stamps sit outside the controller-clock stamps, so c0..c1 brackets the call as
    // tightly as possible.
    s.m0 = monoNow();
    s.c0 = ctlClockNow();
    auto gt = c.call(a, sid, cmdGetTimeOf(), idleS);
    s.c1 = ctlClockNow();
    s.m1 = monoNow();
    // The result is checked only after both end times are taken, so the check adds nothing to the
    // measured round trip.
    expectOk(a, *gt);
    s.agentStart = (*gt)->startTime;
    s.agentEnd = (*gt)->endTime;
    taken.push_back(s);
  }
  ClockCheck cc = clockCheckOf(taken);
  i.samples = cc.samples;
  i.roundTripS = cc.roundTripUs * 1e-6;
  i.syncErrorUs = cc.errorUs;
  // The offset comes from the controller's clock state for this agent, not from the samples above.
  i.clockOffsetUs = c.clock(a).offsetUs;
  Command close = cmdCloseSocketOf(3);
  // The reply to the close is not checked.
  c.call(a, sid, close, idleS);
  return i;
}

std::string infoText(const AgentInfo& i) {
  std::string s = "agent " + i.agent + "\n";
  char line[256];
  for (auto& [k, v] : i.pairs) {
    // Each key is left-justified in 18 columns; snprintf cuts any line longer than the buffer.
    std::snprintf(line, sizeof line, "  %-18s %s\n", k.c_str(), v.c_str());
    s += line;
  }
  std::string f;
  for (uint32_t x : i.features) f += (f.empty() ? "" : " ") + std::to_string(x);
  std::snprintf(line, sizeof line, "  %-18s %s\n", "features", f.empty() ? "none" : f.c_str());
  s += line;
  std::snprintf(line, sizeof line, "  %-18s %u bytes (largest payload of type 2)\n", "payload size", i.payloadSize);
  s += line;
  if (i.synced) {
    std::snprintf(line, sizeof line, "  %-18s %s (agent clock minus controller clock)\n", "clock offset",
                  seconds(i.clockOffsetUs).c_str());
    s += line;
  } else {
    std::snprintf(line, sizeof line, "  %-18s not synchronised: no clock-sync request reached this controller\n",
                  "clock offset");
    s += line;
  }
  // Printed even when unsynced, so the error is then measured against an unsynchronised clock.
  std::snprintf(line, sizeof line, "  %-18s %s (agent's controller time minus controller time, median of %d)\n",
                "clock sync error", seconds(i.syncErrorUs).c_str(), i.samples);
  s += line;
  std::snprintf(line, sizeof line, "  %-18s %.6f s (median of %d GetTime)\n", "round trip", i.roundTripS, i.samples);
  s += line;
  return s;
}

std::string infoJson(const AgentInfo& i) {
  // ordered_json keeps the insertion order in the output. A key repeated in pairs keeps only its
  // last value.
  nlohmann::ordered_json j;
  j["agent"] = i.agent;
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  for (auto& [k, v] : i.pairs) p[k] = v;
  j["info"] = p;
  j["features"] = i.features;
  j["payloadSize"] = i.payloadSize;
  j["synced"] = i.synced;
  // Microsecond fields are written as seconds, matching roundTrip.
  j["clockOffset"] = double(i.clockOffsetUs) * 1e-6;
  j["syncError"] = double(i.syncErrorUs) * 1e-6;
  j["roundTrip"] = i.roundTripS;
  return j.dump();
}

}  // namespace ctl
