// Many controller sessions in a row (connect, one command, disconnect)
// leave the agent's descriptors and resident memory where they were.
#include "e2e_common.h"

using namespace e2e;
using agentctl::Controller;

namespace {

using Robust = Agent;

// One session. With the stand-in engine the command is an echo; with the
// real agent a GetTime command, answered with a GetTime result.
void session(Controller& c, AgentProc& agent) {
  ASSERT_TRUE(c.start("127.0.0.1", agentctl::AGENT_PORT, 10000 * SLOW));
  uint32_t sid = 7;
  if (echoAgent()) {
    ASSERT_TRUE(c.sendPayload(sid, bytes("ping")));
    auto r = c.waitResult(sid, 5000 * SLOW);
    ASSERT_TRUE(r);
    ASSERT_EQ(text(r->msg.payload), "ping");
  } else {
    ASSERT_TRUE(c.sendCmd(sid, agentctl::Command(CMD_GET_TIME)));
    auto r = c.waitResult(sid, 5000 * SLOW);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->decodeStatus, E_OK);
    ASSERT_EQ(r->res.type, CMD_GET_TIME);
    ASSERT_EQ(r->res.status, E_OK);
  }
  c.link().close();
  agent.pump();  // keep the agent's output pipe drained
}

TEST_F(Robust, ManySessionsLeaveNoTrace) {
  const int cycles = 2000;
  Controller c;
  ASSERT_TRUE(c.clock().open());
  for (int i = 0; i < 50; ++i) {
    session(c, agent);
    if (HasFatalFailure()) return;
  }
  // Baseline once the agent has seen every disconnection so far; a fixed
  // pause is too short on a loaded machine.
  const std::string gone = "Link-Manager: Disconnected.\n";
  ASSERT_TRUE(c.waitUntil([&] { return agent.count(gone) == 50; }, 5000 * SLOW));
  int fds = agent.fdCount();
  long rss = agent.rssKb();
  ASSERT_GT(fds, 0);
  ASSERT_GT(rss, 0);
  double t0 = agentctl::monotonic();
  for (int i = 0; i < cycles; ++i) {
    session(c, agent);
    if (HasFatalFailure()) {
      ADD_FAILURE() << "cycle " << i;
      return;
    }
  }
  double took = agentctl::monotonic() - t0;
  // The last disconnection is handled once the agent listens again.
  Controller last;
  ASSERT_TRUE(last.link().connect("127.0.0.1", agentctl::AGENT_PORT, 5000 * SLOW));
  last.link().close();
  EXPECT_TRUE(c.waitUntil([&] { return agent.count(gone) == size_t(cycles + 51); }, 5000 * SLOW))
      << agent.count(gone) << " disconnections seen";
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(agent.fdCount(), fds) << "descriptors after " << cycles << " sessions";
  EXPECT_LE(agent.rssKb(), rss + 256) << "resident memory (KiB) after " << cycles << " sessions, baseline " << rss;
  std::cout << cycles << " sessions in " << took << " s; fds " << fds << ", rss " << rss << " -> " << agent.rssKb()
            << " KiB\n";
}

}  // namespace
