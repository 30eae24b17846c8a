// The engine end to end: the real vxagent in a private network namespace,
// driven by the test controller over loopback.
#include <atomic>
#include <thread>

#include "../link/e2e_common.h"
#include "runtime/socketconsts.h"

using namespace e2e;
using agentctl::Command;
using agentctl::Controller;

namespace {

agentctl::Endpoint loopback(uint16_t port) { return {INADDR_LOOPBACK, port}; }

// Commands to an id the agent created (announced by the agent, not by us).
bool sendToAgentId(Controller& c, uint32_t sid, const Command& cmd) {
  agentctl::Message m;
  m.socketId = sid;
  m.payload = cmd.encode();
  return c.link().send(m);
}

struct Session {
  Controller& c;
  // Sends and waits for the result; the status is checked by the caller.
  std::optional<agentctl::Result> call(uint32_t sid, const Command& cmd, bool agentId = false, int ms = 5000) {
    bool sent = agentId ? sendToAgentId(c, sid, cmd) : c.sendCmd(sid, cmd);
    if (!sent) return std::nullopt;
    return c.waitResult(sid, ms * SLOW);
  }
};

using Engine = Agent;

TEST_F(Engine, ResultsInOrderWithSuppressionAndLoops) {
  Controller c;
  const size_t at = connect(c);
  // Times are in the controller's clock once the first clock reply is in.
  ASSERT_NE(agent.waitFor("Clk-Sync: Round-trip time (us): ", 5000 * SLOW, at, &c), npos);
  Session run{c};
  const uint32_t sid = c.newSocketId();
  const uint64_t before = agentctl::wallMicros();
  auto t = run.call(sid, Command(CMD_GET_TIME));
  ASSERT_TRUE(t && t->decodeStatus == E_OK);
  EXPECT_EQ(t->res.status, E_OK);
  EXPECT_LE(t->res.startTime, t->res.endTime);
  // Controller clock: within a second of ours (the clock server answers
  // with our own wall clock).
  EXPECT_LT(std::llabs(int64_t(t->res.startTime) - int64_t(before)), 1000000);
  Command quiet(CMD_SLEEP, false);
  ASSERT_TRUE(c.sendCmd(sid, quiet));
  auto u = run.call(sid, Command(CMD_GET_USER_INFO));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->res.type, uint32_t(CMD_GET_USER_INFO));
  EXPECT_EQ(u->res.skippedResults, 1u);
  Command loop(CMD_LOOP);
  loop->loop.repeatCount = 2;
  for (uint32_t type : {CMD_GET_TIME, CMD_SLEEP, CMD_CHECK_FEATURES}) cmdInit(cmdLoopPush(loop.get()), type);
  ASSERT_TRUE(c.sendCmd(sid, loop));
  std::vector<uint32_t> types;
  for (int i = 0; i < 7; ++i) {
    auto r = c.waitResult(sid, 5000 * SLOW);
    ASSERT_TRUE(r);
    types.push_back(r->res.type);
  }
  EXPECT_EQ(types, (std::vector<uint32_t>{CMD_LOOP, CMD_GET_TIME, CMD_SLEEP, CMD_CHECK_FEATURES, CMD_GET_TIME,
                                          CMD_SLEEP, CMD_CHECK_FEATURES}));
}

// A failure a command gets past is no failure of its result, but its
// account is in the trace file.
TEST_F(Engine, FailureGotPastIsDumpedToTheTraceFile) {
  Controller c;
  connect(c);
  Session run{c};
  const uint32_t sid = c.newSocketId();
  auto r = run.call(sid, ctl::cmdCreateSocketOf(SOCK_KIND_UDP4));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->res.status, E_OK);
  auto b = run.call(sid, ctl::cmdBindOf(loopback(0), true));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->res.status, E_OK);
  EXPECT_NE(b->res.bind.port, 0);
  const std::string account =
      "Last error: E_OPNOTSUPP\nFunction: socketListen\nLast OS error: " + std::to_string(EOPNOTSUPP) +
      "\nOS function: listen\nTrace: \n";
  EXPECT_NE(agent.trace().find(account), npos) << agent.trace();
}

TEST_F(Engine, UndecodableCommandEndsItsSocketIdsEngine) {
  Controller c;
  size_t at = connect(c);
  const uint32_t sid = c.newSocketId();
  ASSERT_TRUE(c.sendPayload(sid, agentctl::Bytes{0x15, 0, 0, 0, 2, 0x89, 1}));
  EXPECT_NE(agent.waitFor("Execution: Unreported error E_NOTSUPPORTED. socketId = 0 [0x0]\n", 5000 * SLOW, at, &c),
            npos)
      << agent.out();
  // Other ids go on.
  Session run{c};
  auto t = run.call(c.newSocketId(), Command(CMD_GET_TIME));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->res.status, E_OK);
}

TEST_F(Engine, TcpTransferBetweenSocketIdsWithValidation) {
  Controller c;
  connect(c);
  Session run{c};
  const uint32_t lsn = c.newSocketId(), snd = c.newSocketId();
  Command tcp = ctl::cmdCreateSocketOf(SOCK_KIND_TCP4);
  ASSERT_EQ(run.call(lsn, tcp)->res.status, E_OK);
  Command bind = ctl::cmdBindOf(loopback(0), true);
  auto b = run.call(lsn, bind);
  ASSERT_EQ(b->res.status, E_OK);
  const uint16_t port = b->res.bind.port;
  ASSERT_TRUE(c.sendCmd(lsn, Command(CMD_ACCEPT)));
  ASSERT_EQ(run.call(snd, tcp)->res.status, E_OK);
  Command conn = ctl::cmdConnectOf(loopback(port));
  ASSERT_EQ(run.call(snd, conn)->res.status, E_OK);
  auto a = c.waitResult(lsn, 5000 * SLOW);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->res.status, E_OK);
  EXPECT_EQ(a->msg.announcedSocketId, a->res.accept.socketId);
  const uint32_t rcv = a->res.accept.socketId;
  // A pattern for type 2, then 1 MB of it in 64 kB windows from the sender.
  agentctl::Bytes pat(49152);
  for (size_t i = 0; i < pat.size(); ++i) pat[i] = uint8_t(i * 131 + (i >> 8));
  ASSERT_EQ(run.call(snd, ctl::cmdSetPayloadOf(2, pat))->res.status, E_OK);
  Command send(CMD_SEND);
  SendPart* part = cmdSendPushPart(send.get(), SEND_PART_PAYLOAD);
  part->length = 65536;
  part->payloadType = 2;
  send->send.repeatCount = 15;
  ASSERT_TRUE(c.sendCmd(snd, send));
  Command recv(CMD_RECV);
  for (int i = 0; i < 16; ++i) {
    RecvPart* p = cmdRecvPushPart(recv.get(), RECV_PART_VALIDATE);
    p->length = 65536;
    p->payloadType = 2;
  }
  recv->recv.timeout = 5000;
  auto r = run.call(rcv, recv, true, 20000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->res.status, E_OK);
  EXPECT_EQ(r->res.recv.received, 16u * 65536);
  ASSERT_EQ(r->res.recv.parts.count, 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(r->res.recv.parts.items[i].valid, 1u) << i;
  auto s = c.waitResult(snd, 5000 * SLOW);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->res.status, E_OK);
  // Orderly close of both ends: each drains until the other has ended.
  Command close = ctl::cmdCloseSocketOf(CLOSE_MODE_GRACEFUL);
  ASSERT_TRUE(c.sendCmd(snd, close));
  ASSERT_TRUE(sendToAgentId(c, rcv, close));
  auto c1 = c.waitResult(snd, 5000 * SLOW), c2 = c.waitResult(rcv, 5000 * SLOW);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->res.status, E_OK);
  EXPECT_EQ(c2->res.status, E_OK);
}

TEST_F(Engine, BusyEnginesEndWhenTheControllerLeaves) {
  size_t at;
  {
    Controller c;
    at = connect(c);
    Session run{c};
    const uint32_t lsn = c.newSocketId(), sleeper = c.newSocketId();
    Command tcp = ctl::cmdCreateSocketOf(SOCK_KIND_TCP4);
    ASSERT_EQ(run.call(lsn, tcp)->res.status, E_OK);
    Command bind = ctl::cmdBindOf(loopback(0), true);
    ASSERT_EQ(run.call(lsn, bind)->res.status, E_OK);
    ASSERT_TRUE(c.sendCmd(lsn, Command(CMD_ACCEPT)));  // never gets a connection
    Command sleep = ctl::cmdSleepOf(600000);
    ASSERT_TRUE(c.sendCmd(sleeper, sleep));
    ASSERT_TRUE(c.sendCmd(sleeper, Command(CMD_GET_TIME)));  // queued behind the sleep
    c.serve(100);
  }
  EXPECT_NE(agent.waitFor("Link-Manager: Disconnected.\n", 5000 * SLOW, at), npos) << agent.out();
  EXPECT_NE(agent.waitFor("Execution: Unreported error E_INTR. socketId = 0 [0x0]\n", 2000 * SLOW, at), npos);
  EXPECT_NE(agent.waitFor("Execution: Unreported error E_INTR. socketId = 1 [0x1]\n", 2000 * SLOW, at), npos);
  // The agent listens again at once, not after the sleep.
  Controller again;
  connect(again, true, at);
  Session run{again};
  auto t = run.call(again.newSocketId(), Command(CMD_GET_TIME));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->res.status, E_OK);
}

// Two socket ids send at once to readers of our own: each transfer keeps
// making progress while the other runs.
TEST_F(Engine, TwoSendingSocketIdsShareTheAgent) {
  Controller c;
  connect(c);
  Session run{c};
  struct Reader {
    peers::Fd listener, fd;
    uint16_t port = 0;
    std::atomic<uint32_t> got{0};
    // Bytes the other reader had when this one had all (set by this one).
    uint32_t otherAtEnd = 0;
    double first = 0, last = 0;  // written by the reader, read after the join
  };
  Reader rd[2];
  for (Reader& r : rd) r.listener = peers::tcpListen(&r.port, false);
  const uint32_t total = 256u << 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&rd, i, total] {
      Reader& r = rd[i];
      r.fd = peers::Fd(accept(r.listener.fd, nullptr, nullptr));
      std::vector<uint8_t> buf(1 << 16);
      while (r.got < total) {
        ssize_t n = recv(r.fd.fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (r.got == 0) r.first = agentctl::monotonic();
        r.got += uint32_t(n);
      }
      r.last = agentctl::monotonic();
      r.otherAtEnd = rd[1 - i].got;
    });
  }
  uint32_t sids[2];
  for (int i = 0; i < 2; ++i) {
    sids[i] = c.newSocketId();
    Command tcp = ctl::cmdCreateSocketOf(SOCK_KIND_TCP4);
    ASSERT_EQ(run.call(sids[i], tcp)->res.status, E_OK);
    Command conn = ctl::cmdConnectOf(loopback(rd[i].port));
    ASSERT_EQ(run.call(sids[i], conn)->res.status, E_OK);
  }
  Command send(CMD_SEND);
  SendPart* part = cmdSendPushPart(send.get(), SEND_PART_PAYLOAD);
  part->length = 8192;
  part->payloadType = 1;
  send->send.repeatCount = uint32_t(total / 8192 - 1);
  for (uint32_t sid : sids) ASSERT_TRUE(c.sendCmd(sid, send));
  for (uint32_t sid : sids) {
    auto r = c.waitResult(sid, 60000 * SLOW);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->res.status, E_OK);
  }
  for (auto& t : threads) t.join();
  for (Reader& r : rd) EXPECT_EQ(r.got.load(), total);
  // Whichever finished first, the other had come a good part of its way
  // meanwhile: the two took turns rather than one after the other.
  const Reader& firstDone = rd[0].last <= rd[1].last ? rd[0] : rd[1];
  EXPECT_GT(firstDone.otherAtEnd, total / 4) << firstDone.otherAtEnd;
  EXPECT_LT(rd[0].first, rd[1].last);
  EXPECT_LT(rd[1].first, rd[0].last);
}

}  // namespace
