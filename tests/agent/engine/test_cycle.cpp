// Command cycle: result order, suppression, loops, the cycle's end; and the
// control and information commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "engine/vxe.h"
#include "engine/vxecontext.h"
#include "harness.h"
#include "link/linkmgr.h"
#include "runtime/flow.h"
#include "runtime/scheduler.h"

using namespace eh;

namespace {
std::vector<uint32_t> types(const std::vector<Result*>& rs) {
  std::vector<uint32_t> v;
  for (auto* r : rs) v.push_back(r->type());
  return v;
}

std::string captured() {
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(Cycle, QueuedCommandsAnswerInOrderAndSuppressionIsCounted) {
  Engine e;
  e.open(1);
  Command a(CMD_GET_TIME), b(CMD_GET_TIME, false), c(CMD_SLEEP, false), d(CMD_GET_USER_INFO);
  Command failing(CMD_SET_CONFIG, false);
  cmdSetConfigPush(failing.get(), 0);  // kind 0: not supported
  Command last(CMD_GET_TIME);
  for (Command* x : {&a, &b, &c, &d, &failing, &last}) e.send(1, *x);
  ASSERT_EQ(e.waitResults(4), 4u);
  e.pump(20);
  auto rs = e.resultsFor(1);
  ASSERT_EQ(types(rs), (std::vector<uint32_t>{CMD_GET_TIME, CMD_GET_USER_INFO, CMD_SET_CONFIG, CMD_GET_TIME}));
  EXPECT_EQ(rs[0]->res.skippedResults, 0u);
  EXPECT_EQ(rs[1]->res.skippedResults, 2u);  // the unreported GetTime and Sleep
  // An unreported command that fails is reported, and the counter restarted.
  EXPECT_EQ(rs[2]->status(), E_NOTSUPPORTED);
  EXPECT_EQ(rs[2]->res.skippedResults, 0u);
  EXPECT_EQ(rs[3]->res.skippedResults, 0u);
  for (auto* r : rs) EXPECT_LE(r->res.startTime, r->res.endTime);
  EXPECT_TRUE(e.idInUse(1));
}

TEST(Cycle, ErrorTextNamesTheFailingOperation) {
  Engine e;
  e.open(1);
  Command bind(CMD_BIND);  // no socket yet
  setAddress(bind->bind.address, "127.0.0.1", 0);
  e.send(1, bind);
  ASSERT_EQ(e.waitResults(1), 1u);
  EXPECT_EQ(e.results[0]->status(), E_FAULT);
  EXPECT_EQ(e.results[0]->errorText(), std::string(errorStrCause(E_FAULT)) + "\n      Function:  socketBind");
}

TEST(Cycle, LoopRunsItsListRepeatCountTimesThenTheNextCommand) {
  Engine e;
  e.open(1);
  Command loop(CMD_LOOP);
  loop->loop.repeatCount = 2;
  pushLoopCommand(loop, CMD_GET_TIME);
  pushLoopCommand(loop, CMD_SLEEP);
  pushLoopCommand(loop, CMD_GET_USER_INFO);
  Command after(CMD_CHECK_FEATURES);
  e.send(1, loop);
  e.send(1, after);
  ASSERT_EQ(e.waitResults(8), 8u);
  EXPECT_EQ(types(e.resultsFor(1)),
            (std::vector<uint32_t>{CMD_LOOP, CMD_GET_TIME, CMD_SLEEP, CMD_GET_USER_INFO, CMD_GET_TIME, CMD_SLEEP,
                                   CMD_GET_USER_INFO, CMD_CHECK_FEATURES}));
}

TEST(Cycle, NestedLoopsRunTheirOwnListsAndReturnToTheOuter) {
  Engine e;
  e.open(1);
  // Loop 2 x [Loop 3 x [GetTime], Sleep]
  Command outer(CMD_LOOP);
  outer->loop.repeatCount = 2;
  Cmd* inner = pushLoopCommand(outer, CMD_LOOP);
  inner->loop.repeatCount = 3;
  Cmd* t = cmdLoopPush(inner);
  cmdInit(t, CMD_GET_TIME);
  pushLoopCommand(outer, CMD_SLEEP);
  // Loop 2 x [Loop 2 x [Loop 2 x [GetUserInfo]]]
  Command three(CMD_LOOP);
  three->loop.repeatCount = 2;
  Cmd* mid = pushLoopCommand(three, CMD_LOOP);
  mid->loop.repeatCount = 2;
  Cmd* in = cmdLoopPush(mid);
  cmdInit(in, CMD_LOOP);
  in->loop.repeatCount = 2;
  Cmd* leaf = cmdLoopPush(in);
  cmdInit(leaf, CMD_GET_USER_INFO);
  // Loop 2 x [Loop 2 x [GetTime], Loop 2 x [GetConfig]]: one inner Loop
  // ends where the next begins, the last one where the outer pass ends.
  Command pair(CMD_LOOP);
  pair->loop.repeatCount = 2;
  for (uint32_t type : {CMD_GET_TIME, CMD_GET_CONFIG}) {
    Cmd* l = pushLoopCommand(pair, CMD_LOOP);
    l->loop.repeatCount = 2;
    cmdInit(cmdLoopPush(l), type);
  }
  Command after(CMD_CHECK_FEATURES);
  e.send(1, outer);
  e.send(1, three);
  e.send(1, pair);
  e.send(1, after);
  const std::vector<uint32_t> first{CMD_LOOP, CMD_LOOP,     CMD_GET_TIME, CMD_GET_TIME, CMD_GET_TIME, CMD_SLEEP,
                                    CMD_LOOP, CMD_GET_TIME, CMD_GET_TIME, CMD_GET_TIME, CMD_SLEEP};
  // three: its own, then per outer pass: mid, then per mid pass: in + 2 leaves
  std::vector<uint32_t> second{CMD_LOOP};
  for (int o = 0; o < 2; ++o) {
    second.push_back(CMD_LOOP);
    for (int m = 0; m < 2; ++m) {
      second.push_back(CMD_LOOP);
      second.push_back(CMD_GET_USER_INFO);
      second.push_back(CMD_GET_USER_INFO);
    }
  }
  std::vector<uint32_t> want = first;
  want.insert(want.end(), second.begin(), second.end());
  want.push_back(CMD_LOOP);
  for (int o = 0; o < 2; ++o)
    for (uint32_t type : {CMD_GET_TIME, CMD_GET_CONFIG}) want.insert(want.end(), {CMD_LOOP, type, type});
  want.push_back(CMD_CHECK_FEATURES);
  ASSERT_EQ(e.waitResults(want.size()), want.size());
  e.pump(20);
  EXPECT_EQ(types(e.resultsFor(1)), want);
}

TEST(Cycle, LoopWithoutPassesOrElementsRunsNothing) {
  Engine e;
  e.open(1);
  Command zero(CMD_LOOP);
  zero->loop.repeatCount = 0;
  pushLoopCommand(zero, CMD_GET_TIME);
  Command empty(CMD_LOOP);
  empty->loop.repeatCount = 5;
  Command after(CMD_GET_USER_INFO);
  e.send(1, zero);
  e.send(1, empty);
  e.send(1, after);
  ASSERT_EQ(e.waitResults(3), 3u);
  e.pump(20);
  EXPECT_EQ(types(e.resultsFor(1)), (std::vector<uint32_t>{CMD_LOOP, CMD_LOOP, CMD_GET_USER_INFO}));
}

TEST(Cycle, LongLoopYieldsSoResultsFlowAndOtherIdsAreServed) {
  Engine e;
  e.open(1);
  e.open(2);
  e.pump(10);
  Command loop(CMD_LOOP, false);
  loop->loop.repeatCount = 2000;
  pushLoopCommand(loop, CMD_GET_TIME, false);
  Command last(CMD_GET_TIME);
  Command other(CMD_GET_USER_INFO);
  e.send(1, loop);
  e.send(1, last);
  e.send(2, other);
  ASSERT_EQ(e.waitResults(2, 20000), 2u);
  // The other socket id was answered while the Loop was still running.
  EXPECT_EQ(e.results[0]->msg.socketId, 2u);
  EXPECT_EQ(e.results[1]->msg.socketId, 1u);
  EXPECT_EQ(e.results[1]->res.skippedResults, 2001u);
}

TEST(Cycle, UndecodableCommandEndsTheEngineOfItsId) {
  Engine e;
  e.open(5);
  e.open(6);
  e.pump(10);
  testing::internal::CaptureStdout();
  e.sendRaw(5, {0x15, 0, 0, 0, 2, 0x89, 1});  // envelope of no command type
  e.pump(30);
  std::string out = captured();
  EXPECT_EQ(out, "Execution: Unreported error E_NOTSUPPORTED. socketId = 5 [0x5]\n");
  EXPECT_FALSE(e.idInUse(5));
  EXPECT_EQ(e.flowCount(), 1u);
  // GetInterfaces does not decode either.
  testing::internal::CaptureStdout();
  e.sendRaw(6, {0x04, 0, 0, 0, 2, 0x89, 1});
  e.pump(30);
  EXPECT_EQ(captured(), "Execution: Unreported error E_NOIMPL. socketId = 6 [0x6]\n");
  EXPECT_FALSE(e.idInUse(6));
  EXPECT_TRUE(e.results.empty());
}

// A command of more list items than one message may hold is answered as
// refused, whatever its reportResult, without being run; the id goes on.
TEST(Cycle, CommandWithTooManyEntriesIsRefusedWithItsType) {
  Engine e;
  e.open(1);
  Command opts(CMD_SET_SOCK_OPT, false);
  for (uint32_t i = 0; i <= MSG_DECODER_MAX_ITEMS; ++i) cmdSetSockOptPush(opts.get(), SOCK_OPT_TCP_NODELAY);
  Command loop(CMD_LOOP, false);
  loop->loop.repeatCount = 0xFFFFFFFF;
  for (uint32_t i = 0; i <= MSG_DECODER_MAX_ITEMS; ++i) pushLoopCommand(loop, CMD_GET_TIME, false);
  Command t(CMD_GET_TIME);
  e.send(1, opts);
  e.send(1, loop);
  e.send(1, t);
  ASSERT_EQ(e.waitResults(3), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(e.results[i]->type(), i == 0 ? uint32_t(CMD_SET_SOCK_OPT) : uint32_t(CMD_LOOP));
    EXPECT_EQ(e.results[i]->status(), E_MSGSIZE);
    EXPECT_EQ(e.results[i]->errorText(), std::string(errorStrCause(E_MSGSIZE)) + "\n      Function:  cmdDecodeBuf");
  }
  EXPECT_EQ(e.results[2]->type(), uint32_t(CMD_GET_TIME));
  EXPECT_EQ(e.results[2]->status(), E_OK);
  EXPECT_EQ(e.results[2]->res.skippedResults, 0u) << "the Loop never ran";
}

// What a flow holds of the commands it took counts with the link until it
// lets go of them: a running Loop (with its list), an active
// ReceivePersistent until the id ends.
TEST(Cycle, CommandsHeldCountWithTheLinkUntilLetGo) {
  Engine e;
  e.open(1);
  const SockIdMgr* m = e.adapter->sockIdMgr;
  Command loop(CMD_LOOP);
  loop->loop.repeatCount = 1;
  Cmd* sleep = pushLoopCommand(loop, CMD_SLEEP);
  sleep->sleep.duration = 200;
  for (int i = 0; i < 100; ++i) pushLoopCommand(loop, CMD_GET_TIME, false);
  e.send(1, loop);
  ASSERT_EQ(e.waitResults(1), 1u);  // the Loop's own result; the Sleep runs
  EXPECT_GE(sockIdMgrGetCmdBytes(m), 101 * sizeof(Cmd));
  ASSERT_EQ(e.waitResults(2), 2u);
  e.pump(10);
  EXPECT_EQ(sockIdMgrGetCmdBytes(m), 0u);
  Command udp(CMD_CREATE_SOCKET);
  udp->createSocket.socketKind = SOCK_KIND_UDP4;
  e.send(1, udp);
  Command rp(CMD_RECV_PERSISTENT);
  cmdRecvPushPart(rp.get(), RECV_PART_DATA)->length = 10;
  e.send(1, rp);
  ASSERT_EQ(e.waitResults(4), 4u);
  EXPECT_EQ(e.results[3]->status(), E_OK);
  e.pump(10);
  EXPECT_GE(sockIdMgrGetCmdBytes(m), sizeof(RecvPart));
  Command close(CMD_CLOSE_SOCKET);
  e.send(1, close);
  ASSERT_EQ(e.waitResults(5), 5u);
  e.pump(10);
  EXPECT_FALSE(e.idInUse(1));
  EXPECT_EQ(sockIdMgrGetCmdBytes(m), 0u);
}

TEST(Cycle, NothingRunsAfterCloseSocket) {
  Engine e;
  e.open(1);
  Command close(CMD_CLOSE_SOCKET), t(CMD_GET_TIME);
  e.send(1, close);
  e.send(1, t);
  ASSERT_EQ(e.waitResults(1), 1u);
  e.pump(30);
  ASSERT_EQ(e.results.size(), 1u);
  EXPECT_EQ(e.results[0]->type(), uint32_t(CMD_CLOSE_SOCKET));
  EXPECT_EQ(e.results[0]->status(), E_OK);
  EXPECT_FALSE(e.idInUse(1));
}

TEST(Cycle, AbortEndsIdleEnginesWithTheUnreportedLine) {
  Engine e;
  e.open(3);
  e.open(0x80000001);
  e.pump(10);
  testing::internal::CaptureStdout();
  e.abortAll();
  std::string out = captured();
  EXPECT_NE(out.find("Execution: Unreported error E_INTR. socketId = 3 [0x3]\n"), std::string::npos);
  EXPECT_NE(out.find("Execution: Unreported error E_INTR. socketId = -2147483647 [0x80000001]\n"), std::string::npos);
  EXPECT_EQ(e.flowCount(), 0u);
}

TEST(Cycle, SleepHoldsTheCommandsQueuedBehindIt) {
  Engine e;
  e.open(1);
  Command zero(CMD_SLEEP), sleep(CMD_SLEEP), t(CMD_GET_TIME);
  sleep->sleep.duration = 100;
  e.send(1, zero);
  e.send(1, sleep);
  e.send(1, t);
  ASSERT_EQ(e.waitResults(3), 3u);
  const Res& z = e.results[0]->res;
  const Res& s = e.results[1]->res;
  const Res& g = e.results[2]->res;
  EXPECT_LT(z.endTime - z.startTime, 50000u);
  EXPECT_GE(s.endTime - s.startTime, 95000u);
  EXPECT_GE(g.startTime, s.endTime - 1000);
}

// A command queued behind a waiting one makes the abort watch poll and
// re-arm the wait every VXE_ABORT_POLL_MS; the re-armed timer keeps the
// original deadline to the microsecond, so the wait never ends early
// (the scheduler fires a timer from half a millisecond before it is due).
TEST(Cycle, ReArmedWaitsNeverEndEarly) {
  auto sleep = [] {
    auto c = std::make_unique<Command>(CMD_SLEEP);
    (*c)->sleep.duration = 300;
    return c;
  };
  auto receive = [] {
    auto c = std::make_unique<Command>(CMD_RECV);
    cmdRecvPushPart(c->get(), RECV_PART_DATA)->length = 10;
    (*c)->recv.timeout = 300;
    return c;
  };
  struct Case {
    const char* what;
    bool socket;
    std::unique_ptr<Command> cmd;
  } cases[] = {
      {"sleep", false, sleep()},
      {"receive time-out", true, receive()},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    Engine e;
    e.open(1);
    size_t before = 0;
    if (k.socket) {
      Command create(CMD_CREATE_SOCKET);
      create->createSocket.socketKind = SOCK_KIND_UDP4;
      e.send(1, create);
      Command bind(CMD_BIND);
      setAddress(bind->bind.address, "127.0.0.1", 0);
      e.send(1, bind);
      before = 2;
      ASSERT_EQ(e.waitResults(before), before);
    }
    e.send(1, *k.cmd);
    Command t(CMD_GET_TIME);
    e.send(1, t);
    ASSERT_EQ(e.waitResults(before + 2, 3000), before + 2);
    const Res& r = e.results[before]->res;
    EXPECT_EQ(r.status, E_OK);
    // Controller times before the first clock reply: the local clock as
    // 32 bits, so the difference is taken in 32 bits.
    const uint32_t took = uint32_t(r.endTime - r.startTime);
    EXPECT_GE(took, 300000u - 500u);
    EXPECT_LT(took, 2000000u);
  }
}

// Each re-arm of the watch registers the timer again from the original
// deadline: never earlier, at most a millisecond later.
TEST(Cycle, ReArmKeepsTheDeadline) {
  Engine e;
  e.open(1);
  Command sleep(CMD_SLEEP);
  sleep->sleep.duration = 5000;
  e.send(1, sleep);
  e.pump(10);
  VxeContext* c = e.context(1);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->cmdInProgress);
  const uint64_t due = timeValueToMicro(&c->wait.due);
  for (int i = 0; i < 40; ++i) {
    usleep(97 + 131 * (i % 7));   // the re-arms fall on any fraction of a millisecond
    flowRemTransitions(c->flow);  // as the watch's dispatch does
    TimeValue before, after;
    timeValueInitFromSysTime(&before);
    ASSERT_EQ(vxeWatchState(c->flow, nullptr, &e.ctx), E_OK);
    timeValueInitFromSysTime(&after);
    const FsmEvent* timer = nullptr;
    for (FsmLink* l = c->flow->registered.next; l != &c->flow->registered; l = l->next)
      if (fsmEventFromFlowLink(l)->target == vxeCmdSleepAfterSleepState) timer = fsmEventFromFlowLink(l);
    ASSERT_NE(timer, nullptr);
    const uint64_t at = timeValueToMicro(&timer->dispatchTime);
    ASSERT_GE(at, due) << "re-arm " << i;
    // Rounded up to the millisecond, plus however long the call took (a
    // loaded machine or an emulator may stop it for a while).
    ASSERT_LE(at, due + 1000 + (timeValueToMicro(&after) - timeValueToMicro(&before))) << "re-arm " << i;
  }
  e.abortAll();
}

TEST(Cycle, VeryLongSleepWaitsInsteadOfWrapping) {
  Engine e;
  e.open(1);
  Command sleep(CMD_SLEEP);
  sleep->sleep.duration = 0xFFFFFFFF;  // beyond what 32-bit microseconds hold
  e.send(1, sleep);
  e.pump(100);
  EXPECT_TRUE(e.results.empty());
  testing::internal::CaptureStdout();
  e.abortAll();  // a busy engine ends with the link, too
  EXPECT_EQ(captured(), "Execution: Unreported error E_INTR. socketId = 1 [0x1]\n");
  EXPECT_EQ(e.flowCount(), 0u);
}

TEST(Cycle, EndlessLoopEndsWithTheLink) {
  Engine e;
  e.open(1);
  // Suppressed GetTimes end at once: the Loop never waits on anything.
  Command loop(CMD_LOOP);
  loop->loop.repeatCount = 0xFFFFFFFF;
  pushLoopCommand(loop, CMD_GET_TIME, false);
  e.send(1, loop);
  e.pump(100);
  testing::internal::CaptureStdout();
  e.abortAll();
  EXPECT_EQ(captured(), "Execution: Unreported error E_INTR. socketId = 1 [0x1]\n");
  EXPECT_EQ(e.flowCount(), 0u);
}

TEST(Control, CheckFeaturesGetConfigAndUserInfo) {
  Engine e;
  e.open(1);
  Command cf(CMD_CHECK_FEATURES);
  for (uint32_t f : {1u, 2u, 3u, 4u, 9u, 10u, 77u}) cmdCheckFeaturesAdd(cf.get(), f);
  Command gc(CMD_GET_CONFIG);
  cmdGetConfigAdd(gc.get(), 1);
  cmdGetConfigAdd(gc.get(), 2);
  cmdGetConfigAdd(gc.get(), 1);
  Command ui(CMD_GET_USER_INFO);
  e.send(1, cf);
  e.send(1, gc);
  e.send(1, ui);
  ASSERT_EQ(e.waitResults(3), 3u);
  const MsgList<uint32_t>& feats = e.results[0]->res.checkFeatures.features;
  ASSERT_EQ(feats.count, 3u);
  EXPECT_EQ(feats.items[0], 1u);
  EXPECT_EQ(feats.items[1], 3u);
  EXPECT_EQ(feats.items[2], 9u);
  const Res& g = e.results[1]->res;
  EXPECT_EQ(g.status, E_NOTSUPPORTED);
  ASSERT_EQ(g.getConfig.values.count, 1u);
  EXPECT_EQ(g.getConfig.values.items[0].kind, uint32_t(CFG_PAYLOAD_SIZE));
  EXPECT_EQ(g.getConfig.values.items[0].payloadSize.period, 49152u);
  const MsgList<Buf*>& pairs = e.results[2]->res.getUserInfo.pairs;
  ASSERT_EQ(pairs.count, 10u);
  const char* names[] = {"Product", "Build time", "Build For", "Compiler", "Trace Level"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(bufGetStr(pairs.items[2 * i]), names[i]);
  EXPECT_STREQ(bufGetStr(pairs.items[1]), "Vexil");
  EXPECT_STREQ(bufGetStr(pairs.items[9]), "disabled");
}

TEST(Control, SetConfigAppliesUntilTheFirstUnsupportedKind) {
  Engine e;
  e.open(1);
  Command sc(CMD_SET_CONFIG);
  CfgVal* rate = cmdSetConfigPush(sc.get(), CFG_DATA_RATE);
  rate->dataRate.rate = 8000;
  rate->dataRate.totalBytes = 1000;
  rate->dataRate.sendBytes = 100;
  cmdSetConfigPush(sc.get(), 0);
  CfgVal* ts = cmdSetConfigPush(sc.get(), CFG_TIMESTAMP64);
  ts->timestamp64.position = 4;
  e.send(1, sc);
  ASSERT_EQ(e.waitResults(1), 1u);
  EXPECT_EQ(e.results[0]->status(), E_NOTSUPPORTED);
  VxeContext* c = e.context(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dataRate.rate, 8000u);
  EXPECT_FLOAT_EQ(c->dataRate.transferDuration, 1000.0f);
  EXPECT_EQ(c->timestamp.kind, 0u);

  // Period, validation and a refused sequence configuration.
  Command more(CMD_SET_CONFIG);
  cmdSetConfigPush(more.get(), CFG_PAYLOAD_SIZE)->payloadSize.period = 1000;
  CfgVal* off = cmdSetConfigPush(more.get(), CFG_VALIDATION_OFFSET);
  off->validationOffset.payloadType = 2;
  off->validationOffset.offset = 300;
  CfgVal* seq = cmdSetConfigPush(more.get(), CFG_VALIDATION_SEQ16);
  seq->validationSeq.messageSize = 1000;  // packet size 0
  e.send(1, more);
  ASSERT_EQ(e.waitResults(2), 2u);
  EXPECT_EQ(e.results[1]->status(), E_INVAL);
  EXPECT_EQ(c->payloadPeriods[1], 1000u);
  EXPECT_EQ(c->validation.mode, uint32_t(VX_VALIDATION_OFFSET));
  EXPECT_EQ(c->validation.running[1], 300u);
}

TEST(Control, SetPayloadSharesTheBytesForEverySocketId) {
  Engine e;
  e.open(1);
  Command sp(CMD_SET_PAYLOAD);
  sp->setPayload.payloadType = 2;
  auto bytes = pattern(3000);
  bufAppendMem(&sp->setPayload.payload, bytes.data(), uint32_t(bytes.size()));
  Command bad(CMD_SET_PAYLOAD);
  bad->setPayload.payloadType = 4;
  e.send(1, sp);
  e.send(1, bad);
  ASSERT_EQ(e.waitResults(2), 2u);
  EXPECT_EQ(e.results[0]->status(), E_OK);
  EXPECT_EQ(e.results[1]->status(), E_INVAL);
  ASSERT_EQ(vxTestBufGetSize(2), 3000u);
  EXPECT_EQ(memcmp(bufGetData(vxTestPayloadBuf(2)), bytes.data(), 3000), 0);
}
