// Shared pieces of the control-link end-to-end tests: the agent under test
// (VX_AGENT: "lmecho" by default, or "vxagent"), a fixture that starts it
// in a directory of its own, and small helpers.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "agentctl.h"
#include "agentproc.h"
#include "peers.h"

namespace e2e {

inline const int SLOW = (getenv("VX_EMU") && *getenv("VX_EMU")) ? 4 : 1;
inline constexpr size_t npos = std::string::npos;

inline std::string agentName() {
  const char* a = getenv("VX_AGENT");
  return a && *a ? a : "lmecho";
}
inline bool echoAgent() { return agentName() == "lmecho"; }

inline agentctl::Bytes bytes(const std::string& s) { return agentctl::Bytes(s.begin(), s.end()); }
inline std::string text(const agentctl::Bytes& b) { return std::string(b.begin(), b.end()); }

using peers::localPort;

struct Agent : ::testing::Test {
  AgentProc agent;
  std::string dir;

  // Runs before the agent starts (e.g. to occupy its port).
  virtual void beforeStart() {}

  void SetUp() override {
    char tmpl[] = "/tmp/vxlinkXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    beforeStart();
    ASSERT_TRUE(agent.start(agentName(), dir));
    ASSERT_NE(agent.waitFor("Link-Manager: start\n", 20000 * SLOW), npos) << agent.out();
  }
  void TearDown() override {
    agent.stop();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }

  // Connects a controller and waits for the agent to report it; returns the
  // output position of the "Connected" line.
  size_t connect(agentctl::Controller& c, bool withClock = true, size_t from = 0) {
    EXPECT_TRUE(c.start("127.0.0.1", agentctl::AGENT_PORT, 10000 * SLOW, withClock));
    std::string line = "Link-Manager: Connected. Remote: 127.0.0.1:" + std::to_string(localPort(c.link().fd())) + "\n";
    size_t at = agent.waitFor(line, 5000 * SLOW, from, &c);
    EXPECT_NE(at, npos) << agent.out();
    return at;
  }
};

}  // namespace e2e
