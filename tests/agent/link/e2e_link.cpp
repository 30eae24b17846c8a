// The control link end to end: a real agent process in a private network
// namespace, driven by the test controller over loopback.
#include <algorithm>
#include <regex>

#include "e2e_common.h"

using namespace e2e;
using agentctl::Bytes;
using agentctl::Controller;
using agentctl::encodeMessage;
using agentctl::Message;

namespace {

// Fills both ids and the text payload; the version keeps the Message default, which the "version
// 2" case below changes afterwards.
Message msg(uint32_t announced, uint32_t sid, const std::string& payload) {
  Message m;
  m.announcedSocketId = announced;
  m.socketId = sid;
  m.payload = bytes(payload);
  return m;
}

// A command both agents answer and that keeps the id's flow alive: the
// stand-in echoes it, the real agent runs it.
Message getTimeMsg(uint32_t sid) {
  // Announces the same id it uses, so this message opens the flow for sid; the "duplicate
  // announcement" case sends it for id 3 and then announces 3 a second time.
  Message m;
  m.announcedSocketId = m.socketId = sid;
  m.payload = agentctl::Command(CMD_GET_TIME).encode();
  return m;
}

// Waits up to 5 s (times SLOW) for the next result on sid. A timeout yields "<nothing>", so a
// failed EXPECT_EQ prints a readable value instead of dereferencing an empty result.
std::string nextText(Controller& c, uint32_t sid) {
  auto m = c.waitResult(sid, 5000 * SLOW);
  return m ? text(m->msg.payload) : "<nothing>";
}

// GTEST_SKIP returns from the function it is expanded in, so this macro only skips the test when
// used directly in a test body. The do/while(0) makes it a single statement after an if.
#define ECHO_ONLY()                                \
  do {                                             \
    if (!echoAgent()) {                            \
      GTEST_SKIP() << "needs the stand-in engine"; \
    }                                              \
  } while (0)

using Link = Agent;

// After the Connected line the agent must also start clock sync. The echoed "hello" comes back as
// version 1 on id 0 with no announced id, since id 0 was announced by the controller and not by
// the agent.
TEST_F(Link, ReportsTheControllerAndAnswersIt) {
  Controller c;
  size_t at = connect(c);
  EXPECT_NE(agent.waitFor("Clk-Sync: Start\n", 5000 * SLOW, at, &c), npos) << agent.out();
  EXPECT_TRUE(refused()) << "no second listener while a controller is connected";
  ECHO_ONLY();
  ASSERT_TRUE(c.sendPayload(0, bytes("hello")));
  auto m = c.waitMessage(5000 * SLOW);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->socketId, 0u);
  EXPECT_EQ(m->announcedSocketId, agentctl::SID_NONE);
  EXPECT_EQ(text(m->payload), "hello");
}

// While the first controller is connected, a connect with a 300 ms timeout must fail. The mark is
// taken before the close so that the Disconnected search and the "Clk-Sync: End" search see only
// output produced after it. The second controller connects without a clock server.
TEST_F(Link, SecondControllerIsAcceptedOnlyAfterTheFirstLeaves) {
  Controller first;
  connect(first);
  Controller second;
  EXPECT_FALSE(second.link().connect("127.0.0.1", agentctl::AGENT_PORT, 300)) << "agent does not listen meanwhile";
  size_t mark = agent.mark();
  first.link().close();
  EXPECT_NE(agent.waitFor("Link-Manager: Disconnected.\n", 5000 * SLOW, mark), npos) << agent.out();
  size_t at = connect(second, false, mark);
  EXPECT_NE(at, npos);
  EXPECT_LT(agent.out().find("Clk-Sync: End\n", mark), at) << "clock sync ends before the next controller";
}

// The three encoded messages are joined into one buffer and sent with one sendRaw, so the agent
// must split a single read into several messages. The first announces id 0, the second reuses 0
// with SID_NONE, and the third announces id 1. Echoes on id 0 must keep their order.
TEST_F(Link, MessagesInOneSegmentArriveInOrder) {
  ECHO_ONLY();
  Controller c;
  connect(c);
  Bytes all;
  for (const Message& m : {msg(0, 0, "first"), msg(agentctl::SID_NONE, 0, "second"), msg(1, 1, "third")}) {
    Bytes b = encodeMessage(m);
    all.insert(all.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(c.link().sendRaw(all));
  EXPECT_EQ(nextText(c, 0), "first");
  EXPECT_EQ(nextText(c, 0), "second");
  EXPECT_EQ(nextText(c, 1), "third");
}

// The 3000-byte payload encodes to 3020 bytes, which go out as 30 pieces of 100 bytes and a last
// piece of 20. After each piece the controller serves for 2 ms. Nothing may be pending until the
// final piece, because only then is the message complete.
TEST_F(Link, LargeMessageInSmallPiecesIsDeliveredWhole) {
  ECHO_ONLY();
  Controller c;
  connect(c);
  ASSERT_TRUE(c.sendPayload(0, bytes("small")));
  EXPECT_EQ(nextText(c, 0), "small");
  std::string big(3000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  Bytes wire = encodeMessage(msg(agentctl::SID_NONE, 0, big));
  ASSERT_EQ(wire.size(), 3020u);
  for (size_t off = 0; off < wire.size(); off += 100) {
    ASSERT_TRUE(
        c.link().sendRaw(std::span<const uint8_t>(wire.data() + off, std::min<size_t>(100, wire.size() - off))));
    c.serve(2);
    // Skipped for the last piece: at off 3000, off + 100 is not below 3020, and the echo may
    // legitimately be pending by then.
    if (off + 100 < wire.size()) {
      EXPECT_EQ(c.link().pending(), 0u) << "nothing before the message is complete";
    }
  }
  EXPECT_EQ(nextText(c, 0), big);
  // The grown window keeps serving ordinary and larger messages.
  ASSERT_TRUE(c.sendPayload(0, bytes("small again")));
  EXPECT_EQ(nextText(c, 0), "small again");
  std::string bigger(70000, 'y');
  ASSERT_TRUE(c.sendPayload(0, bytes(bigger)));
  EXPECT_EQ(nextText(c, 0), bigger);
}

// "batch 5" makes the echo engine answer five times at once. Once anything is pending, exactly
// five messages must be pending, which shows all of them arrived in the first read. They must then
// come out as "batch 0" to "batch 4" in order.
TEST_F(Link, QueuedResultsGoOutInOneSend) {
  ECHO_ONLY();
  Controller c;
  connect(c);
  ASSERT_TRUE(c.sendPayload(0, bytes("batch 5")));
  ASSERT_TRUE(c.waitUntil([&] { return c.link().pending() > 0; }, 5000 * SLOW));
  EXPECT_EQ(c.link().pending(), 5u) << "all five in the first read";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(nextText(c, 0), "batch " + std::to_string(i));
}

// "local" makes the echo engine create an agent-side id and answer twice naming it. Only the first
// answer carries the announcement (0x80000000 here); the second has SID_NONE. Both still travel on
// socket id 0.
TEST_F(Link, AgentSideIdIsAnnouncedOnce) {
  ECHO_ONLY();
  Controller c;
  connect(c);
  ASSERT_TRUE(c.sendPayload(0, bytes("local")));
  auto a = c.waitMessage(5000 * SLOW);
  auto b = c.waitMessage(5000 * SLOW);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->announcedSocketId, 0x80000000u);
  EXPECT_EQ(b->announcedSocketId, agentctl::SID_NONE);
  EXPECT_EQ(a->socketId, 0u);
  EXPECT_EQ(b->socketId, 0u);
}

// Each refused message ends the connection; the agent reports it, writes the
// account to its trace file and listens again.
TEST_F(Link, RefusedMessagesDropTheConnection) {
  // One malformed input: the messages that must be accepted first, the raw bytes that must be
  // refused, and the status and function expected in the trace account.
  struct Case {
    const char* what;
    std::vector<Message> before;  // accepted first
    Bytes bad;
    const char* account;  // status and function in the trace file
    bool needsEcho;
  };
  // Builds a frame byte by byte, for inputs that encodeMessage cannot produce.
  auto raw = [](std::initializer_list<uint8_t> b) { return Bytes(b); };
  Message v2 = msg(agentctl::SID_NONE, 0, "x");
  v2.version = 2;
  // 65536 is used both as the announced id and as the socket id.
  Message tooHigh = msg(65536, 65536, "x");
  // needsEcho is false in every case, so every case runs against both agents.
  std::vector<Case> cases = {
      {"unknown socket id",
       {},
       encodeMessage(msg(agentctl::SID_NONE, 5, "x")),
       "E_INVAL\nFunction: sockIdMgrAddRecvdMsg",
       false},
      {"socket id none",
       {},
       encodeMessage(msg(agentctl::SID_NONE, agentctl::SID_NONE, "x")),
       "E_INVAL\nFunction: sockIdMgrAddRecvdMsg",
       false},
      {"version 2", {}, encodeMessage(v2), "E_NOTSUPPORTED\nFunction: linkMgrProcessMsgRecvd", false},
      {"value tag for a version",
       {},
       raw({0x86, 0, 0, 0, 0}),
       "E_NOTSUPPORTED\nFunction: linkMgrProcessMsgRecvd",
       false},
      {"announced index 65536", {}, encodeMessage(tooHigh), "E_INVAL\nFunction: sockIdMgrSidNewRemote", false},
      {"length above 16 MiB",
       {},
       raw({0x01, 0x01, 0x00, 0x00, 0x01, 0x86, 0, 0}),
       "E_MSGSIZE\nFunction: linkMgrDoRecv",
       false},
      {"payload longer than the message",
       {},
       raw({0x01, 0, 0, 0, 15, 0x86, 0, 0, 0, 0, 0x86, 0, 0, 0, 0, 0x8C, 0, 0, 0, 100}),
       "E_BADMSG\nFunction: lmMsgDecode",
       false},
      {"message cut inside its first field",
       {},
       raw({0x01, 0, 0, 0, 3, 0x86, 0, 0}),
       "E_BADMSG\nFunction: lmMsgDecode",
       false},
      {"duplicate announcement",
       {getTimeMsg(3)},
       encodeMessage(msg(3, 3, "y")),
       "E_INVAL\nFunction: sockIdMgrSidNewRemote",
       false},
  };
  // Each case uses a new controller, and every case is expected to end its own connection.
  for (const Case& k : cases) {
    if (k.needsEcho && !echoAgent()) continue;
    SCOPED_TRACE(k.what);
    Controller c;
    size_t at = connect(c);
    // Each earlier message must be answered before the bad bytes go out, so the refusal is caused
    // by the bad bytes alone.
    for (const Message& m : k.before) {
      ASSERT_TRUE(c.link().send(m));
      ASSERT_TRUE(c.waitMessage(5000 * SLOW)) << "accepted before";
    }
    // Records the trace length now, so only the account written for this case is searched below.
    size_t trace = agent.trace().size();
    ASSERT_TRUE(c.link().sendRaw(k.bad));
    EXPECT_TRUE(c.waitClosed(5000 * SLOW)) << "agent drops the link";
    EXPECT_NE(agent.waitFor("Link-Manager: Disconnected.\n", 5000 * SLOW, at), npos) << agent.out();
    EXPECT_NE(agent.waitFor("Clk-Sync: End\n", 5000 * SLOW, at), npos);
    std::string account = agent.trace().substr(trace);
    // An account reads "Last error: <status>\nFunction: <name>\n"; the case supplies the middle
    // part.
    EXPECT_NE(account.find(std::string("Last error: ") + k.account + "\n"), npos) << account;
  }
  // And it still serves.
  Controller c;
  // This connect succeeds only if the agent listens again after every refusal above.
  connect(c);
}

// Flow 0 has answered "first" and is waiting idle for its next command. Flow 1 is held for 1.5 s.
// serve(50) gives the hold time to reach the agent before the link closes.
TEST_F(Link, DisconnectWaitsForEveryCommandFlow) {
  ECHO_ONLY();
  Controller c;
  connect(c);
  ASSERT_TRUE(c.sendPayload(0, bytes("first")));
  EXPECT_EQ(nextText(c, 0), "first");
  ASSERT_TRUE(c.sendPayload(1, bytes("hold 1500")));  // flow 1 busy 1.5 s
  c.serve(50);
  size_t mark = agent.mark();
  double t0 = agentctl::monotonic();
  c.link().close();
  ASSERT_NE(agent.waitFor("Link-Manager: Disconnected.\n", 5000 * SLOW, mark), npos);
  // The idle flow ends at once, the busy one when its hold is over.
  EXPECT_NE(agent.waitFor("Echo: 0 ends with E_INTR\n", 5000 * SLOW, mark), npos) << agent.out();
  // For the first second after the close the agent must not listen, because flow 1 is still in its
  // hold.
  while (agentctl::monotonic() - t0 < 1.0) {
    EXPECT_TRUE(refused()) << "listening again while a command flow runs";
    usleep(100000);
  }
  Controller again;
  size_t at = connect(again, true, mark);
  // The new controller can only connect once flow 1 has ended. The hold is 1.5 s, so the check
  // allows 0.2 s of slack below it.
  EXPECT_GE(agentctl::monotonic() - t0, 1.3);
  std::string out = agent.out();
  size_t ended = out.find("Echo: 1 ends with E_INTR\n", mark);
  EXPECT_LT(ended, at);
  EXPECT_LT(out.find("Clk-Sync: End\n", mark), at);
  // Results of the old connection are not delivered to the new one.
  ASSERT_TRUE(again.sendPayload(0, bytes("fresh")));
  EXPECT_EQ(nextText(again, 0), "fresh");
}

TEST_F(Link, ConversionFollowsTheControllersClock) {
  ECHO_ONLY();
  Controller c;
  c.clock().open();
  c.clock().setOffset(1000000000);  // the controller is 1000 s ahead
  size_t at = connect(c);
  ASSERT_NE(agent.waitFor("Clk-Sync: Round-trip time (us): ", 5000 * SLOW, at, &c), npos);
  ASSERT_TRUE(c.sendPayload(0, bytes("time")));
  std::string t = nextText(c, 0);
  int64_t diff = int64_t(std::stoull(t)) - int64_t(agentctl::wallMicros() + 1000000000);
  EXPECT_LT(std::llabs(diff), 300000 * SLOW) << t;

  // A new connection starts from no pair: the local time as a signed
  // 32-bit microsecond count.
  c.link().close();
  c.clock().setMode(agentctl::ClockServer::Mode::Ignore);
  Controller d;  // c's clock server stays open, silent
  connect(d, false, at + 1);
  ASSERT_TRUE(d.sendPayload(0, bytes("time")));
  t = nextText(d, 0);
  // The low 32 bits of the local microsecond count, taken as a signed value and then
  // sign-extended.
  int64_t want = int64_t(int32_t(uint32_t(agentctl::wallMicros())));
  // Compares modulo 2^32 as a signed difference, so a wrap of the 32-bit count between the two
  // readings does not matter.
  EXPECT_LT(std::llabs(int64_t(int32_t(uint32_t(std::stoull(t)) - uint32_t(want)))), 300000 * SLOW) << t;
  // The decimal value must be a sign-extended 32-bit number: either below 2^31, or at least 2^64 −
  // 2^31, which is what 0xFFFFFFFF80000000 is.
  EXPECT_TRUE(uint64_t(std::stoull(t)) < (1ull << 31) || uint64_t(std::stoull(t)) >= 0xFFFFFFFF80000000ull) << t;
}

// Failure accounts: only the first five failures in a row reach the trace
// file; a successful connection starts the count again.
struct PortTaken : Agent {
  // Listens on AGENT_PORT on any address before the agent starts, so the agent's own bind fails
  // with E_ADDRINUSE.
  peers::Fd blocker;
  void beforeStart() override {
    blocker = peers::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(agentctl::AGENT_PORT);
    ASSERT_EQ(bind(blocker.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker.fd, 1), 0);
  }
  void TearDown() override {
    blocker.reset();
    Agent::TearDown();
  }
};

// Counts occurrences of what in trace, resuming one byte after each match. For example, "E_X E_X"
// with "E_X" gives 2.
size_t accounts(const std::string& trace, const std::string& what) {
  size_t n = 0;
  for (size_t at = trace.find(what); at != npos; at = trace.find(what, at + 1)) ++n;
  return n;
}

// The half-second wait lets the agent retry its bind several times. Exactly five accounts must be
// written, all from socketBind. Once the blocker is closed, the agent must accept a controller
// without ever having logged Disconnected for the failed set-ups.
TEST_F(PortTaken, RetriesQuietlyAfterFiveAccountsAndListensOnceFree) {
  usleep(500000);
  EXPECT_TRUE(agent.running());
  std::string trace = agent.trace();
  EXPECT_EQ(accounts(trace, "Last error: "), 5u) << trace;
  EXPECT_EQ(accounts(trace, "Last error: E_ADDRINUSE\nFunction: socketBind\n"), 5u) << trace;
  blocker.reset();
  Controller c;
  size_t at = connect(c);
  EXPECT_EQ(agent.out().find("Disconnected", 0), npos) << "set-up failures are not disconnections";
  c.link().close();
  ASSERT_NE(agent.waitFor("Link-Manager: Disconnected.\n", 5000 * SLOW, at), npos);
  Controller d;
  connect(d, false, at + 1);
  // After the successful connection, the drop of c must produce exactly one new account. This
  // shows the limit of five no longer holds back accounts.
  EXPECT_EQ(accounts(agent.trace(), "Last error: E_CONNRESET\nFunction: linkMgrDoRecv\n"), 1u) << agent.trace();
}

}  // namespace

namespace {

// With the agent's clock-sync port taken, every connection fails right
// after it was accepted; once the port is free, controllers are served.
TEST_F(Link, ClockSyncPortInUseFailsEachConnection) {
  // Binding the clock-sync UDP port first makes the agent's clock-sync bind fail with E_ADDRINUSE
  // for each connection.
  peers::Fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(LM_CLKSYNC_LOCAL_PORT);
  ASSERT_EQ(bind(udp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Two rounds, showing the failure repeats per connection. The TCP connect is accepted and then
  // closed by the agent at once. The agent logs "Clk-Sync: End" but neither Connected nor
  // Disconnected.
  for (int i = 0; i < 2; ++i) {
    size_t mark = agent.mark();
    Controller c;
    ASSERT_TRUE(c.start("127.0.0.1", agentctl::AGENT_PORT, 5000 * SLOW));
    EXPECT_TRUE(c.waitClosed(5000 * SLOW)) << "dropped at once";
    EXPECT_NE(agent.waitFor("Clk-Sync: End\n", 5000 * SLOW, mark), npos) << agent.out();
    std::string out = agent.out().substr(mark);
    EXPECT_EQ(out.find("Connected"), npos) << out;
    EXPECT_EQ(out.find("Disconnected"), npos) << out;
  }
  EXPECT_NE(agent.trace().find("Last error: E_ADDRINUSE\nFunction: socketBind\n"), npos) << agent.trace();
  // Once the port is free, the next connection proceeds normally and starts clock sync.
  udp.reset();
  Controller c;
  size_t at = connect(c);
  EXPECT_NE(agent.waitFor("Clk-Sync: Start\n", 5000 * SLOW, at, &c), npos);
}

}  // namespace
