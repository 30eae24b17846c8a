// Clock synchronisation end to end: the agent's requests as they arrive at
// the controller's UDP port, their spacing, and what the agent reports about
// replies from a controller that lies about its clock.
#include <cmath>
#include <regex>

#include "e2e_common.h"

using namespace e2e;
using agentctl::ClockServer;
using agentctl::Controller;

namespace {

using ClkSync = Agent;

// Serves until n requests have arrived; returns their arrival times
// relative to t0.
std::vector<double> collect(Controller& c, size_t n, double t0, int timeoutMs) {
  c.waitUntil([&] { return c.clock().requests().size() >= n; }, timeoutMs);
  std::vector<double> t;
  for (const auto& r : c.clock().requests()) t.push_back(r.arrival - t0);
  return t;
}

void expectSpacing(const std::vector<double>& t, size_t n, double first, double gap, double tol) {
  ASSERT_GE(t.size(), n);
  EXPECT_LT(t[0], first) << "first request at once";
  for (size_t i = 1; i < n; ++i) EXPECT_NEAR(t[i] - t[i - 1], gap, tol) << "request " << i;
}

TEST_F(ClkSync, UnansweredRequestsTimeOutAfterThreeSeconds) {
  Controller c;
  c.clock().open();
  c.clock().setMode(ClockServer::Mode::Ignore);
  double t0 = agentctl::monotonic();
  connect(c, true);
  std::vector<double> t = collect(c, 3, t0, 9000 * SLOW);
  expectSpacing(t, 3, 1.0 * SLOW, 3.0, 0.4 * SLOW);
  // The datagram: structure 0x02 of 9 bytes holding the agent's time.
  const auto& r = c.clock().requests()[0];
  ASSERT_EQ(r.bytes.size(), 14u);
  EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 6), (std::vector<uint8_t>{0x02, 0, 0, 0, 9, 0x8B}));
  double agentTime = r.agentTime.seconds + r.agentTime.microseconds / 1e6;
  EXPECT_NEAR(agentTime, agentctl::wallMicros() / 1e6, 10.0) << "the agent's own clock";
  EXPECT_LT(r.agentTime.microseconds, 1000000u);
  EXPECT_EQ(agent.out().find("Clk-Sync: Round-trip"), npos);
}

TEST_F(ClkSync, DatagramThatIsNoReplyMeansNextRequestInOneSecond) {
  Controller c;
  c.clock().open();
  c.clock().setMode(ClockServer::Mode::Garbage);
  double t0 = agentctl::monotonic();
  connect(c, true);
  std::vector<double> t = collect(c, 3, t0, 5000 * SLOW);
  expectSpacing(t, 3, 1.0 * SLOW, 1.0, 0.3 * SLOW);
  EXPECT_EQ(agent.out().find("Clk-Sync: Round-trip"), npos);
}

TEST_F(ClkSync, NegativeRoundTripIsReportedAndCountsAsZero) {
  Controller c;
  c.clock().open();
  c.clock().setEchoShift(5000000);  // the echoed time lies 5 s ahead
  size_t at = connect(c, true);
  size_t neg = agent.waitFor("Clk-Sync: Negative round-trip time\n", 5000 * SLOW, at, &c);
  ASSERT_NE(neg, npos) << agent.out();
  std::string rest = agent.out().substr(neg);
  std::regex want(
      "Clk-Sync: Negative round-trip time\n"
      "          Request sent \\(local\\) time \\(s:us\\): \\d+:\\d+\n"
      "          Reply received \\(local\\) time \\(s:us\\): \\d+:\\d+\n");
  EXPECT_TRUE(std::regex_search(rest, want)) << rest;
}

// Answered requests come every 10 s. The controller then claims clocks 60 %
// and 40 % off the first offset: the first is reported and ignored, the
// second reported and taken.
TEST_F(ClkSync, AnsweredEveryTenSecondsWithJumpsReported) {
  Controller c;
  c.clock().open();
  const int64_t base = 1000000000;  // controller 1000 s ahead
  c.clock().setOffset(base);
  c.clock().onRequest([&](const agentctl::ClockRequest&) {
    size_t n = c.clock().requests().size();
    if (n == 2) c.clock().setOffset(base + base * 6 / 10);
    if (n == 3) c.clock().setOffset(base + base * 4 / 10);
  });
  double t0 = agentctl::monotonic();
  size_t at = connect(c, true);
  std::vector<double> t = collect(c, 3, t0, 25000 * SLOW);
  expectSpacing(t, 3, 1.0 * SLOW, 10.0, 0.5 * SLOW);
  size_t third = agent.waitFor("Error in diff: 0.4000\n", 3000 * SLOW, at, &c);
  ASSERT_NE(third, npos) << agent.out();
  std::string out = agent.out().substr(at);
  std::regex jump(
      "Clk-Sync: Round-trip time \\(us\\): \\d+\n"
      "Clk-Sync: clock-jump detected\n"
      "          Previous \\(local\\) time \\(s:us\\): \\d+:\\d+\n"
      "          Previous \\(remote\\) time: \\d+\n"
      "          Previous local-remote diff: -\\d+\n"
      "          Current \\(local\\) time \\(s:us\\): \\d+:\\d+\n"
      "          Current \\(remote\\) time: \\d+\n"
      "          Current local-remote diff: -\\d+\n"
      "          Error in diff: 0.6000\n"
      "          Ignoring current pair of time values !\n"
      "Clk-Sync: Round-trip time \\(us\\): \\d+\n"
      "Clk-Sync: clock-jump detected\n"
      "          Previous \\(local\\) time \\(s:us\\): \\d+:\\d+\n"
      "          Previous \\(remote\\) time: \\d+\n"
      "          Previous local-remote diff: -\\d+\n"
      "          Current \\(local\\) time \\(s:us\\): \\d+:\\d+\n"
      "          Current \\(remote\\) time: \\d+\n"
      "          Current local-remote diff: -\\d+\n"
      "          Error in diff: 0.4000\n");
  EXPECT_TRUE(std::regex_search(out, jump)) << out;
  EXPECT_EQ(out.find("Ignoring", out.find("0.4000")), npos);
}

// A datagram from the controller's port that starts like a reply but is
// cut short is ignored: the next request follows after the unsynced
// interval, the genuine reply to it is taken without a clock jump, and the
// agent's times follow the controller's clock.
TEST_F(ClkSync, CutReplyIsIgnored) {
  Controller c;
  c.clock().open();
  const int64_t offset = 3600000000;  // the controller is an hour ahead
  c.clock().setOffset(offset);
  c.clock().onRequest([&](const agentctl::ClockRequest& r) {
    if (c.clock().requests().size() > 1) {
      c.clock().setMode(ClockServer::Mode::Answer);
      return;
    }
    // The first request gets only the first 9 bytes of its reply.
    c.clock().setMode(ClockServer::Mode::Ignore);
    agentctl::Bytes cut = ClockServer::buildReply(r.agentTime, agentctl::wallMicros() + offset);
    cut.resize(9);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9876);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(c.clock().fd(), cut.data(), cut.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  double t0 = agentctl::monotonic();
  size_t at = connect(c, true);
  std::vector<double> t = collect(c, 2, t0, 5000 * SLOW);
  expectSpacing(t, 2, 1.0 * SLOW, 1.0, 0.3 * SLOW);
  ASSERT_NE(agent.waitFor("Clk-Sync: Round-trip time (us): ", 3000 * SLOW, at, &c), npos) << agent.out();
  c.serve(200);
  std::string out = agent.out().substr(at);
  EXPECT_EQ(out.find("Negative round-trip"), npos) << out;
  EXPECT_EQ(out.find("clock-jump"), npos) << out;
  size_t first = out.find("Clk-Sync: Round-trip time (us): ");
  EXPECT_EQ(out.find("Clk-Sync: Round-trip time (us): ", first + 1), npos) << "only the genuine reply counts\n" << out;
  if (echoAgent()) return;
  const uint32_t sid = c.newSocketId();
  ASSERT_TRUE(c.sendCmd(sid, agentctl::Command(CMD_GET_TIME)));
  const uint64_t now = agentctl::wallMicros() + uint64_t(offset);
  auto r = c.waitResult(sid, 5000 * SLOW);
  ASSERT_TRUE(r);
  EXPECT_LT(std::llabs(int64_t(r->res.startTime - now)), 2000000 * SLOW) << "the controller's clock";
}

TEST_F(ClkSync, EndsBeforeTheAgentListensAgain) {
  Controller c;
  size_t at = connect(c, true);
  ASSERT_NE(agent.waitFor("Clk-Sync: Round-trip time (us): ", 5000 * SLOW, at, &c), npos);
  c.link().close();
  Controller d;
  size_t again = connect(d, true, at + 1);
  std::string out = agent.out();
  size_t disc = out.find("Link-Manager: Disconnected.\n", at);
  size_t end = out.find("Clk-Sync: End\n", at);
  EXPECT_LT(disc, end);
  EXPECT_LT(end, again);
  EXPECT_NE(agent.waitFor("Clk-Sync: Start\n", 5000 * SLOW, again, &d), npos) << "a new exchange per connection";
}

}  // namespace
