// The scheduler's main loop on real sockets and timers: the dispatch order
// of one iteration, first-transition-wins, 0 ms timers in the same dispatch
// step, the wait time, timer order, and deleting a scheduler with live flows.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fsmhelp.h"
#include "memfault.h"

using namespace iotest;
using namespace fsmtest;

namespace {

// Checks in the winner's state that the loser was withdrawn everywhere.
Status raceSocketWon(Flow* f, FsmEvent* e, ErrorContext* ctx);
Status raceTimerWon(Flow* f, FsmEvent* e, ErrorContext* ctx);

struct RaceProbe : Probe {
  Scheduler* sch = nullptr;
  uint32_t socketsAtWin = 99, timersAtWin = 99;
};

Status raceWithChecks(Flow* f, FsmEvent*, ErrorContext* ctx) {
  Probe* p = probe(f);
  EXPECT_EQ(flowTransitionOnSocket(f, raceSocketWon, p->sock, SOCK_EV_READ, ctx), E_OK);
  EXPECT_EQ(flowTransitionOnTimer(f, raceTimerWon, p->ms, ctx), E_OK);
  return E_OK;
}

Status raceSocketWon(Flow* f, FsmEvent* e, ErrorContext*) {
  auto* p = static_cast<RaceProbe*>(probe(f));
  p->socketsAtWin = dmplexer_selectnix(p->sch->dmplexer)->registeredCount - 1;
  p->timersAtWin = maxHeapGetCount(p->sch->timers);
  EXPECT_EQ(fsmEventSocketGetSocket(e), p->sock);
  return logEnd(f, "socketWon");
}

Status raceTimerWon(Flow* f, FsmEvent*, ErrorContext*) {
  auto* p = static_cast<RaceProbe*>(probe(f));
  p->socketsAtWin = dmplexer_selectnix(p->sch->dmplexer)->registeredCount - 1;
  p->timersAtWin = maxHeapGetCount(p->sch->timers);
  return logEnd(f, "timerWon");
}

// Registers socket READ and a 1 ms timer, then outlasts the timer, so both
// are ready in the next iteration: the socket comes first and withdraws
// the timer, which never runs.
Status bothReadyState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  Probe* p = probe(f);
  EXPECT_EQ(flowTransitionOnSocket(f, socketState, p->sock, SOCK_EV_READ, ctx), E_OK);
  EXPECT_EQ(flowTransitionOnTimer(f, timerState, 1, ctx), E_OK);
  usleep(5000);
  return E_OK;
}

// Loops through 0 ms timers `limit` times, then ends.
Status spinState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  Probe* p = probe(f);
  note(p->name + ":" + std::to_string(p->steps));
  if (++p->steps < p->limit) {
    EXPECT_EQ(flowTransitionOnTimer(f, spinState, 0, ctx), E_OK);
  }
  return E_OK;
}

Status waitSocketState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  note(probe(f)->name + ":wait");
  EXPECT_EQ(flowTransitionOnSocket(f, socketState, probe(f)->sock, SOCK_EV_READ, ctx), E_OK);
  return E_OK;
}

Status sleepState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  EXPECT_EQ(flowTransitionOnTimer(f, timerState, probe(f)->ms, ctx), E_OK);
  return E_OK;
}

// Checks the wait time the loop would use while registering step by step.
struct WaitProbe : Probe {
  Scheduler* sch = nullptr;
  uint32_t forever = 0, withTimer = 0, withZero = 99;
};

Status waitTimeState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  auto* p = static_cast<WaitProbe*>(probe(f));
  EXPECT_EQ(flowTransitionOnSocket(f, socketState, p->sock, SOCK_EV_READ, ctx), E_OK);
  p->forever = schedulerGetWaitTime(p->sch);
  EXPECT_EQ(flowTransitionOnTimer(f, timerState, 600, ctx), E_OK);
  p->withTimer = schedulerGetWaitTime(p->sch);
  EXPECT_EQ(flowTransitionOnTimer(f, endState, 0, ctx), E_OK);
  p->withZero = schedulerGetWaitTime(p->sch);
  return E_OK;
}

// Closes its own socket's descriptor behind the demultiplexer's back.
Status sabotageState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  Probe* p = probe(f);
  EXPECT_EQ(flowTransitionOnSocket(f, socketState, p->sock, SOCK_EV_READ, ctx), E_OK);
  close(p->sock->descriptor);
  return E_OK;
}

// A registration the demultiplexer refuses, and a timer that ends the flow.
Status refusedState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  Probe* p = probe(f);
  p->last = flowTransitionOnSocket(f, socketState, p->sock, SOCK_EV_READ, ctx);
  EXPECT_STREQ(ctx->function, "dmplexerAddSocketEvent");
  EXPECT_EQ(flowTransitionOnTimer(f, endState, 5, ctx), E_OK);
  return E_OK;
}

// Registers a timer and a socket transition the demultiplexer refuses, then
// withdraws both: nothing is left to keep the flow, which ends, and the
// refusal stays in the context.
Status withdrawState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  Probe* p = probe(f);
  EXPECT_EQ(flowTransitionOnTimer(f, endState, 5, ctx), E_OK);
  p->last = flowTransitionOnSocket(f, socketState, p->sock, SOCK_EV_READ, ctx);
  flowRemTransitions(f);
  EXPECT_TRUE(fsmRingIsEmpty(&f->registered));
  EXPECT_EQ(ctx->status, E_BADF);
  EXPECT_STREQ(ctx->function, "dmplexerAddSocketEvent");
  note(p->name + ":withdrawn");
  return p->last;
}

// Fails without registering: the flow ends, and the dump shows the account.
Status failingState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  void* item = nullptr;
  probe(f)->last = fsmQueueRem(probe(f)->queue, &item, ctx);
  return probe(f)->last;
}

std::string readStream(FILE* f) {
  std::string out;
  rewind(f);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

}  // namespace

TEST_F(SchedFixture, FlowThatRegistersNothingEndsTheLoop) {
  Probe p{"a"};
  ASSERT_EQ(start(endState, &p), E_OK);
  EXPECT_EQ(listGetCount(&sch->flows), 1u);
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"a:done", "a:end"}));
  EXPECT_EQ(p.deletes, 1);
  EXPECT_EQ(p.seen, &ctx);
  EXPECT_EQ(listGetCount(&sch->flows), 0u);
  // An empty scheduler returns at once.
  EXPECT_EQ(run(), E_OK);
}

TEST_F(SchedFixture, StartRunsTheFirstFlowToItsEnd) {
  Probe p{"s"};
  EXPECT_EQ(schedulerStart(sch, endState, &p, probeDelete, &ctx), E_OK);
  EXPECT_EQ(p.deletes, 1);
  EXPECT_EQ(schedulerStart(sch, nullptr, &p, probeDelete, &ctx), E_FAULT);
  EXPECT_EQ(schedulerStart(nullptr, endState, &p, probeDelete), E_FAULT);
  EXPECT_EQ(schedulerMainLoop(nullptr), E_FAULT);
  EXPECT_EQ(p.deletes, 1);
}

TEST_F(SchedFixture, SocketBeforeTimerCancelsTheTimer) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  uint32_t n = 0;
  ASSERT_EQ(socketSend(a, "x", 1, &n), E_OK);
  RaceProbe p;
  p.name = "r";
  p.sock = b;
  p.ms = 500;
  p.sch = sch;
  ASSERT_EQ(start(raceWithChecks, &p), E_OK);
  timeval t0;
  gettimeofday(&t0, nullptr);
  ASSERT_EQ(run(), E_OK);
  EXPECT_LT(msSince(t0), 400);
  EXPECT_EQ(g_log, (std::vector<std::string>{"r:socketWon", "r:end"}));
  EXPECT_EQ(p.socketsAtWin, 0u);
  EXPECT_EQ(p.timersAtWin, 0u);
}

TEST_F(SchedFixture, TimerBeforeSocketRemovesTheSocket) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  RaceProbe p;
  p.name = "r";
  p.sock = b;
  p.ms = 20;
  p.sch = sch;
  ASSERT_EQ(start(raceWithChecks, &p), E_OK);
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"r:timerWon", "r:end"}));
  EXPECT_EQ(p.socketsAtWin, 0u);
  EXPECT_EQ(p.timersAtWin, 0u);
}

TEST_F(SchedFixture, OnlyTheFirstReadyEventOfAFlowIsDispatched) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  uint32_t n = 0;
  ASSERT_EQ(socketSend(a, "x", 1, &n), E_OK);
  Probe p{"b"};
  p.sock = b;
  ASSERT_EQ(start(bothReadyState, &p), E_OK);
  ASSERT_EQ(run(), E_OK);
  // Socket events come before due timers; the timer is withdrawn unrun.
  EXPECT_EQ(g_log, (std::vector<std::string>{"b:socket" + std::to_string(SOCK_EV_READ), "b:end"}));
  EXPECT_EQ(p.deletes, 1);
}

TEST_F(SchedFixture, ZeroMsTimersRunInTheSameDispatchStep) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  uint32_t n = 0;
  ASSERT_EQ(socketSend(a, "x", 1, &n), E_OK);
  Probe spin{"spin"};
  spin.limit = 50;
  Probe waiter{"w"};
  waiter.sock = b;
  ASSERT_EQ(start(spinState, &spin), E_OK);
  ASSERT_EQ(start(waitSocketState, &waiter), E_OK);
  ASSERT_EQ(run(), E_OK);
  // The socket, ready all along, is served only after the spinning flow
  // stopped: the demultiplexer is not consulted during a dispatch step.
  EXPECT_EQ(indexOf("w:wait"), 1u);
  EXPECT_LT(indexOf("spin:49"), indexOf("w:socket" + std::to_string(SOCK_EV_READ)));
  EXPECT_EQ(spin.deletes, 1);
  EXPECT_EQ(waiter.deletes, 1);
}

TEST_F(SchedFixture, WaitTimeFollowsWhatIsRegistered) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  WaitProbe p;
  p.name = "w";
  p.sock = b;
  p.sch = sch;
  ASSERT_EQ(start(waitTimeState, &p), E_OK);
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(p.forever, DPX_WAIT_FOREVER);  // only a socket, no timers
  EXPECT_LE(p.withTimer, 601u);            // the millisecond rounding may add one
  EXPECT_GE(p.withTimer, 500u);
  EXPECT_EQ(p.withZero, 0u);  // an event is ready
  EXPECT_EQ(g_log, (std::vector<std::string>{"w:done", "w:end"}));
}

TEST_F(SchedFixture, TimersFireEarliestFirst) {
  // Registered in the order 90, 30, 60 ms, 30 ms apart so that a loaded
  // machine cannot swap them.
  Probe t90{"t90"}, t30{"t30"}, t60{"t60"};
  t90.ms = 90;
  t30.ms = 30;
  t60.ms = 60;
  for (Probe* p : {&t90, &t30, &t60}) ASSERT_EQ(start(sleepState, p), E_OK);
  timeval t0;
  gettimeofday(&t0, nullptr);
  ASSERT_EQ(run(), E_OK);
  long total = msSince(t0);
  EXPECT_EQ(g_log,
            (std::vector<std::string>{"t30:timer30", "t30:end", "t60:timer60", "t60:end", "t90:timer90", "t90:end"}));
  EXPECT_GE(total, 88);
  EXPECT_LT(total, 3000);
  for (Probe* p : {&t90, &t30, &t60}) {
    EXPECT_GE(p->actual + 1, p->ms) << p->name;
    EXPECT_LT(p->actual, p->ms + 1000) << p->name;
  }
}

TEST_F(SchedFixture, DispatchTimeComparisonAndDueRounding) {
  Probe p{"x"};
  ASSERT_EQ(start(endState, &p), E_OK);
  Flow* f = lastFlow();
  FsmEvent a{}, b{};
  timeValueInitSecMicro(&a.dispatchTime, 100, 0);
  timeValueInitSecMicro(&b.dispatchTime, 100, 400);
  EXPECT_EQ(schedulerCmpDispatchTime(&a, &b), 0);  // within half a millisecond
  timeValueInitSecMicro(&b.dispatchTime, 100, 600);
  EXPECT_EQ(schedulerCmpDispatchTime(&a, &b), 1);  // earlier is nearer the top
  EXPECT_EQ(schedulerCmpDispatchTime(&b, &a), 0);  // -0.6 ms rounds toward zero
  timeValueInitSecMicro(&b.dispatchTime, 100, 1600);
  EXPECT_EQ(schedulerCmpDispatchTime(&b, &a), -1);
  timeValueInitSecMicro(&b.dispatchTime, 3000000, 0);  // far apart: no overflow
  EXPECT_GT(schedulerCmpDispatchTime(&a, &b), 0);

  // A timer due in 0.4 ms is due now.
  ASSERT_EQ(flowTransitionOnTimer(f, timerState, 1000), E_OK);
  FsmEvent* t = static_cast<FsmEvent*>(maxHeapTop(sch->timers));
  ASSERT_NE(t, nullptr);
  timeValueInitFromSysTime(&t->dispatchTime);
  timeValueAddMicro(&t->dispatchTime, 400);
  ASSERT_EQ(schedulerGetTimerEvents(sch), E_OK);
  EXPECT_EQ(pendingTimers(), 0u);
  EXPECT_EQ(sch->readyRing.prev, &t->readyLink);
  // One due in 1.6 ms or more makes the loop wait.
  schedulerRemEvent(sch, t);
  ASSERT_EQ(flowTransitionOnTimer(f, timerState, 1000), E_OK);
  t = static_cast<FsmEvent*>(maxHeapTop(sch->timers));
  timeValueInitFromSysTime(&t->dispatchTime);
  timeValueAddMicro(&t->dispatchTime, 5000);
  ASSERT_EQ(schedulerGetTimerEvents(sch), E_OK);
  EXPECT_EQ(pendingTimers(), 1u);
  finish();
  EXPECT_EQ(p.deletes, 1);
}

TEST_F(SchedFixture, LongTimersNeitherOverflowNorFireEarly) {
  Probe p{"long"};
  ASSERT_EQ(start(endState, &p), E_OK);
  Flow* f = lastFlow();
  // 40 days: beyond the signed 32-bit millisecond range.
  ASSERT_EQ(flowTransitionOnTimer(f, timerState, 40u * 24 * 3600 * 1000), E_OK);
  FsmEvent* t = static_cast<FsmEvent*>(maxHeapTop(sch->timers));
  TimeValue now;
  timeValueInitFromSysTime(&now);
  EXPECT_NEAR(static_cast<double>(t->dispatchTime.seconds - now.seconds), 40.0 * 24 * 3600, 2.0);
  ASSERT_EQ(schedulerGetTimerEvents(sch), E_OK);
  EXPECT_EQ(pendingTimers(), 1u);
  // The wait is bounded, never "forever" and never 0 (the ready ring holds
  // the flow's initial event, so empty it first).
  while (!fsmRingIsEmpty(&sch->readyRing)) fsmLinkUnlink(sch->readyRing.next);
  uint32_t w = schedulerGetWaitTime(sch);
  EXPECT_GT(w, 2000000000u);
  EXPECT_LT(w, DPX_WAIT_FOREVER);
  finish();
}

TEST_F(SchedFixture, DeletingWithLiveFlowsRunsEachContextDeleteOnce) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  FsmFlag* flag = nullptr;
  ASSERT_EQ(newFlag(&flag, 0), E_OK);
  Probe onSocket{"sock"}, onTimer{"timer"}, onFlag{"flag"}, ready{"ready"};
  // The socket's owner deletes it in its context delete operation, while the
  // socket is still registered with the demultiplexer.
  onSocket.sock = disown(b);
  onSocket.ownsSocket = true;
  for (Probe* p : {&onSocket, &onTimer, &onFlag, &ready}) ASSERT_EQ(start(endState, p), E_OK);
  ListPos pos;
  listPosFirst(&sch->flows, &pos);
  Flow* fs = static_cast<Flow*>(listPosGetElement(&pos));
  listPosNext(&pos);
  Flow* ft = static_cast<Flow*>(listPosGetElement(&pos));
  listPosNext(&pos);
  Flow* ff = static_cast<Flow*>(listPosGetElement(&pos));
  ASSERT_EQ(flowTransitionOnSocket(fs, socketState, b, SOCK_EV_READ), E_OK);
  ASSERT_EQ(flowTransitionOnTimer(ft, timerState, 100000), E_OK);
  ASSERT_EQ(flowTransitionOnFlagWait(ff, flagState, flag), E_OK);
  EXPECT_EQ(registeredSockets(), 1u);
  EXPECT_EQ(pendingTimers(), 1u);

  schedulerDelete(sch, &ctx);
  sch = nullptr;
  for (Probe* p : {&onSocket, &onTimer, &onFlag, &ready}) EXPECT_EQ(p->deletes, 1) << p->name;
  EXPECT_EQ(g_log, (std::vector<std::string>{"sock:end", "timer:end", "flag:end", "ready:end"}));
  // The flag's wait ring no longer refers to the deleted flow.
  EXPECT_TRUE(fsmRingIsEmpty(&flag->waitRing));
}

TEST_F(SchedFixture, FailingWaitEndsTheLoop) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  Probe p{"bad"};
  p.sock = b;
  ASSERT_EQ(start(sabotageState, &p), E_OK);
  EXPECT_EQ(run(), E_BADF);
  EXPECT_CTX(ctx, E_BADF, "dmplexerWaitEvents", EBADF, "select");
  EXPECT_EQ(p.deletes, 0);  // the flow is still alive
  schedulerDelete(sch, &ctx);
  sch = nullptr;
  EXPECT_EQ(p.deletes, 1);
  b->descriptor = -1;
}

// A refused registration never fires but keeps its flow alive (here until
// the timer beside it ends the flow); withdrawn, it no longer does.
TEST_F(SchedFixture, RefusedRegistrationKeepsTheFlowAliveUntilWithdrawn) {
  Socket fake{1024, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM, 1, 0, 0};
  struct Case {
    FsmState state;
    const char* name;
    std::vector<std::string> log;
  } cases[] = {
      {refusedState, "ref", {"ref:done", "ref:end"}},
      {withdrawState, "w", {"w:withdrawn", "w:end"}},
  };
  for (const Case& c : cases) {
    g_log.clear();
    Probe p{c.name};
    p.sock = &fake;
    ASSERT_EQ(start(c.state, &p), E_OK);
    ASSERT_EQ(run(), E_OK);
    EXPECT_EQ(p.last, E_BADF) << c.name;
    EXPECT_EQ(p.deletes, 1) << c.name;
    EXPECT_EQ(g_log, c.log);
  }
  flowRemTransitions(nullptr);
}

TEST_F(SchedFixture, StateFailureIsDumpedAfterTheState) {
  FILE* trace = tmpfile();
  ASSERT_NE(trace, nullptr);
  ctx.stream = trace;
  FsmQueue* q = nullptr;
  ASSERT_EQ(newQueue(&q), E_OK);
  Probe p{"f"};
  p.queue = q;
  ASSERT_EQ(start(failingState, &p), E_OK);
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(p.last, E_AGAIN);
  EXPECT_EQ(p.deletes, 1);
  EXPECT_EQ(readStream(trace),
            "\n\nLast error: E_AGAIN\nFunction: fsmQueueRem\nLast OS error: 0\nOS function: n/a\nTrace: \n");
  EXPECT_EQ(ctx.status, E_OK);
  ctx.stream = nullptr;
  fclose(trace);
}

TEST(Scheduler, CreationSurvivesAllocationFailures) {
  Scheduler* s = nullptr;
  uint32_t n = memfault::sweep(
      [&] {
        s = reinterpret_cast<Scheduler*>(0x1);
        Status st = schedulerNew(&s);
        if (st != E_OK) {
          EXPECT_EQ(st, E_NOMEM);
        }
        schedulerDelete(s);
      },
      [&](uint32_t, bool failed) {
        if (failed) {
          EXPECT_EQ(s, nullptr);
        }
      });
  EXPECT_GE(n, 6u);
  EXPECT_EQ(schedulerNew(nullptr), E_FAULT);
  schedulerDelete(nullptr);
}

TEST_F(SchedFixture, NewFlowFailureLeavesNothingAndKeepsTheContext) {
  Probe p{"n"};
  uint32_t n = memfault::sweep(
      [&] {
        Status st = start(endState, &p);
        if (st != E_OK) {
          EXPECT_EQ(st, E_NOMEM);
        }
      },
      [&](uint32_t, bool failed) {
        if (failed) {
          EXPECT_EQ(listGetCount(&sch->flows), 0u);
          EXPECT_TRUE(fsmRingIsEmpty(&sch->readyRing));
          EXPECT_EQ(p.deletes, 0);
        }
      });
  EXPECT_EQ(n, 3u);  // flow, list node, first transition record
  EXPECT_EQ(listGetCount(&sch->flows), 1u);
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(p.deletes, 1);
}

TEST_F(SchedFixture, TimerHeapGrowthFailureLeavesARecordOfTypeZero) {
  Probe p{"h"};
  ASSERT_EQ(start(endState, &p), E_OK);
  Flow* f = lastFlow();
  ASSERT_EQ(flowTransitionOnTimer(f, timerState, 100), E_OK);  // fits the heap's first slot
  auto count = [&] {
    uint32_t n = 0;
    for (FsmLink* l = f->registered.next; l != &f->registered; l = l->next) ++n;
    return n;
  };
  // 1st allocation: the record; 2nd: growing the heap.
  memfault::failAt(1);
  ErrorContext c = freshCtx();
  EXPECT_EQ(flowTransitionOnTimer(f, timerState, 200, &c), E_NOMEM);
  EXPECT_CTX(c, E_NOMEM, "flowTransitionOnTimer", 0, nullptr);
  EXPECT_EQ(count(), 2u);
  memfault::failAt(2);
  EXPECT_EQ(flowTransitionOnTimer(f, timerState, 200), E_NOMEM);
  memfault::reset();
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(fsmEventGetType(fsmEventFromFlowLink(f->registered.prev)), FSM_EVENT_NONE);
  EXPECT_EQ(pendingTimers(), 1u);
  ASSERT_EQ(flowTransitionOnTimer(f, timerState, 300), E_OK);
  EXPECT_EQ(pendingTimers(), 2u);
  // The 0 ms initial transition wins; every other record is withdrawn.
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(pendingTimers(), 0u);
  EXPECT_EQ(p.deletes, 1);
}
