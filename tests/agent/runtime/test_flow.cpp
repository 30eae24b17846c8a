// Flows, flags and queues on the scheduler: flag wake-ups through the sync
// ring, transitions withdrawn when another wins, parallel flows, contexts,
// pair counts, FIFO queues, event accessors, recycling of transition
// records, and allocation failures.
#include <unistd.h>

#include "fsmhelp.h"
#include "memfault.h"

using namespace iotest;
using namespace fsmtest;

namespace {

Status waitFlagState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  note(probe(f)->name + ":wait");
  EXPECT_EQ(flowTransitionOnFlagWait(f, flagState, probe(f)->flag, ctx), E_OK);
  return E_OK;
}

Status afterSetState(Flow* f, FsmEvent*, ErrorContext*) { return logEnd(f, "afterSet"); }

// Sets the flag, then continues through a 0 ms timer in the same step.
Status setFlagState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  note(probe(f)->name + ":set");
  EXPECT_EQ(fsmFlagSet(probe(f)->flag, ctx), E_OK);
  EXPECT_EQ(flowTransitionOnTimer(f, afterSetState, 0, ctx), E_OK);
  return E_OK;
}

// Waits on a flag and on a 0 ms timer: the timer wins in this step and the
// flag's wake-up, already in the sync ring, is withdrawn.
Status flagOrZeroState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  EXPECT_EQ(flowTransitionOnFlagWait(f, flagState, probe(f)->flag, ctx), E_OK);
  EXPECT_EQ(flowTransitionOnTimer(f, endState, 0, ctx), E_OK);
  return E_OK;
}

Status sleepThenEnd(Flow* f, FsmEvent*, ErrorContext* ctx) {
  EXPECT_EQ(flowTransitionOnTimer(f, endState, probe(f)->ms, ctx), E_OK);
  return E_OK;
}

Status childState(Flow* f, FsmEvent*, ErrorContext*) { return logEnd(f, "child"); }
Status parentAfter(Flow* f, FsmEvent*, ErrorContext*) { return logEnd(f, "after"); }

inline Probe g_child{"c"};

Status parentState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  note(probe(f)->name + ":parent");
  EXPECT_EQ(flowParallelFsm(f, childState, &g_child, probeDelete, ctx), E_OK);
  EXPECT_EQ(flowTransitionOnTimer(f, parentAfter, 0, ctx), E_OK);
  return E_OK;
}

// Takes one queue item per wake-up until `limit` items were seen.
Status consumerState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  Probe* p = probe(f);
  void* item = nullptr;
  while (fsmQueueRem(p->queue, &item, ctx) == E_OK) {
    note(p->name + ":" + static_cast<const char*>(item));
    ++p->steps;
  }
  EXPECT_EQ(fsmFlagIsSet(fsmQueueGetFlag(p->queue)), 0u);
  if (p->steps < p->limit) {
    EXPECT_EQ(fsmQueueTransitionOnRem(p->queue, f, consumerState, ctx), E_OK);
  }
  return E_OK;
}

const char* kItems[] = {"one", "two", "three"};

Status producerState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  Probe* p = probe(f);
  if (p->steps < 3) {
    EXPECT_EQ(fsmQueueAdd(p->queue, const_cast<char*>(kItems[p->steps]), ctx), E_OK);
    ++p->steps;
    if (p->steps == 2) {  // two at once
      EXPECT_EQ(fsmQueueAdd(p->queue, const_cast<char*>(kItems[p->steps]), ctx), E_OK);
      ++p->steps;
    }
    EXPECT_EQ(fsmFlagIsSet(fsmQueueGetFlag(p->queue)), 1u);
    EXPECT_EQ(flowTransitionOnTimer(f, producerState, 5, ctx), E_OK);
  }
  return E_OK;
}

// Re-registers a 0 ms timer `limit` times: the record is recycled.
Status recycleState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  Probe* p = probe(f);
  if (p->steps == 1) memfault::reset();  // count from the second round on
  if (++p->steps <= p->limit) {
    EXPECT_EQ(flowTransitionOnTimer(f, recycleState, 0, ctx), E_OK);
    EXPECT_EQ(flowTransitionOnTimer(f, endState, 100000, ctx), E_OK);
  } else {
    p->actual = memfault::calls();
  }
  return E_OK;
}

// Needs a second record while the allocator fails: E_NOMEM, nothing more
// registered; the first registration (a recycled record) stands.
Status starvedState(Flow* f, FsmEvent*, ErrorContext* ctx) {
  Probe* p = probe(f);
  EXPECT_EQ(flowTransitionOnTimer(f, endState, 5, ctx), E_OK);
  FsmLink* before = f->registered.prev;
  memfault::failAt(1);
  p->last = flowTransitionOnSocket(f, socketState, p->sock, SOCK_EV_READ, ctx);
  memfault::reset();
  p->steps = f->registered.prev == before ? 0 : 1;
  EXPECT_CTX(*ctx, E_NOMEM, "flowTransitionOnSocket", 0, nullptr);
  return p->last;
}

Status measureState(Flow* f, FsmEvent* e, ErrorContext*) {
  Probe* p = probe(f);
  uint32_t first = fsmEventTimerGetActualDuration(e);
  usleep(20000);
  p->actual = fsmEventTimerGetActualDuration(e);
  EXPECT_EQ(first, p->actual);  // computed once
  EXPECT_EQ(fsmEventTimerGetRequestedDuration(e), p->ms);
  EXPECT_EQ(fsmEventGetType(e), FSM_EVENT_TIMER);
  EXPECT_EQ(fsmEventSocketGetSocket(e), nullptr);
  EXPECT_EQ(fsmEventFlagGetFlag(e), nullptr);
  return logEnd(f, "measured");
}

Status measureStart(Flow* f, FsmEvent*, ErrorContext* ctx) {
  EXPECT_EQ(flowTransitionOnTimer(f, measureState, probe(f)->ms, ctx), E_OK);
  usleep(1000 * (probe(f)->ms + 30));  // overrun the sleep by 30 ms
  return E_OK;
}

}  // namespace

TEST_F(SchedFixture, FlagSetDuringDispatchWakesWaitersNextIteration) {
  FsmFlag* flag = nullptr;
  ASSERT_EQ(newFlag(&flag, 0), E_OK);
  Probe w1{"w1"}, w2{"w2"}, setter{"s"};
  w1.flag = w2.flag = setter.flag = flag;
  ASSERT_EQ(start(waitFlagState, &w1), E_OK);
  ASSERT_EQ(start(waitFlagState, &w2), E_OK);
  ASSERT_EQ(start(setFlagState, &setter), E_OK);
  ASSERT_EQ(run(), E_OK);
  // The setter's 0 ms continuation runs in the same step; both waiters run
  // in the next iteration, in the order they started to wait.
  EXPECT_EQ(g_log, (std::vector<std::string>{"w1:wait", "w2:wait", "s:set", "s:afterSet", "s:end", "w1:flag", "w1:end",
                                             "w2:flag", "w2:end"}));
}

TEST_F(SchedFixture, WaitingOnASetFlagWakesInTheNextIteration) {
  FsmFlag* flag = nullptr;
  ASSERT_EQ(newFlag(&flag, 1), E_OK);
  Probe w{"w"}, z{"z"};
  w.flag = z.flag = flag;
  ASSERT_EQ(start(waitFlagState, &w), E_OK);
  ASSERT_EQ(start(endState, &z), E_OK);
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"w:wait", "z:done", "z:end", "w:flag", "w:end"}));
  // Level-triggered: still set, and resetting does not take back wake-ups.
  EXPECT_EQ(fsmFlagIsSet(flag), 1u);
  EXPECT_EQ(fsmFlagReset(flag), E_OK);
  EXPECT_EQ(fsmFlagIsSet(flag), 0u);
}

TEST_F(SchedFixture, WinningTimerWithdrawsAFlagWakeUpAlreadyQueued) {
  FsmFlag* flag = nullptr;
  ASSERT_EQ(newFlag(&flag, 1), E_OK);
  Probe racer{"r"}, keeper{"k"};
  racer.flag = flag;
  keeper.ms = 30;  // keeps the loop going for later iterations
  ASSERT_EQ(start(flagOrZeroState, &racer), E_OK);
  ASSERT_EQ(start(sleepThenEnd, &keeper), E_OK);
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"r:done", "r:end", "k:done", "k:end"}));
  EXPECT_EQ(racer.deletes, 1);
}

TEST_F(SchedFixture, ParallelFlowStartsInTheSameDispatchStep) {
  g_child = Probe{"c"};
  Probe p{"p"};
  ASSERT_EQ(start(parentState, &p), E_OK);
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"p:parent", "c:child", "c:end", "p:after", "p:end"}));
  EXPECT_EQ(g_child.deletes, 1);
  EXPECT_EQ(flowParallelFsm(nullptr, childState, nullptr, nullptr), E_FAULT);
}

TEST_F(SchedFixture, QueueWakesItsConsumerInOrder) {
  FsmQueue* q = nullptr;
  ASSERT_EQ(newQueue(&q), E_OK);
  Probe consumer{"c"}, producer{"p"};
  consumer.queue = producer.queue = q;
  consumer.limit = 3;
  ASSERT_EQ(start(consumerState, &consumer), E_OK);
  ASSERT_EQ(start(producerState, &producer), E_OK);
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(indexOf("c:one") < indexOf("c:two") && indexOf("c:two") < indexOf("c:three"), true);
  EXPECT_EQ(consumer.steps, 3);
  EXPECT_EQ(fsmQueueGetCount(q), 0u);
}

TEST_F(SchedFixture, TransitionRecordsAreRecycled) {
  Probe p{"r"};
  p.limit = 50;
  ASSERT_EQ(start(recycleState, &p), E_OK);
  ASSERT_EQ(run(), E_OK);
  // Two records were ever needed at once; both exist after the first round.
  EXPECT_EQ(p.actual, 0u);
  EXPECT_EQ(p.deletes, 1);
}

TEST_F(SchedFixture, RecordAllocationFailureRegistersNothing) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  Probe p{"s"};
  p.sock = b;
  ASSERT_EQ(start(starvedState, &p), E_OK);
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(p.last, E_NOMEM);
  EXPECT_EQ(p.steps, 0);
  EXPECT_EQ(registeredSockets(), 0u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"s:done", "s:end"}));
  EXPECT_EQ(p.deletes, 1);
}

TEST_F(SchedFixture, ActualTimerDurationIsComputedOnce) {
  Probe p{"m"};
  p.ms = 10;
  ASSERT_EQ(start(measureStart, &p), E_OK);
  ASSERT_EQ(run(), E_OK);
  EXPECT_GE(p.actual, 38u);  // 10 ms asked, about 40 ms passed
  EXPECT_LT(p.actual, 2000u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"m:measured", "m:end"}));
}

TEST_F(SchedFixture, ContextAndPairOperations) {
  Probe a{"a"}, b{"b"}, c{"c"};
  ASSERT_EQ(start(endState, &a), E_OK);
  Flow* f1 = lastFlow();
  ASSERT_EQ(start(endState, &b), E_OK);
  Flow* f2 = lastFlow();
  EXPECT_EQ(flowGetContext(f1), &a);
  // Replacing a context deletes the old one; installing the same one does not.
  ASSERT_EQ(flowSetContext(f1, &a, probeDelete), E_OK);
  EXPECT_EQ(a.deletes, 0);
  ASSERT_EQ(flowSetContext(f1, &c, probeDelete), E_OK);
  EXPECT_EQ(a.deletes, 1);
  EXPECT_EQ(flowGetContext(f1), &c);
  EXPECT_EQ(flowSetContext(nullptr, &c, probeDelete), E_FAULT);
  EXPECT_EQ(flowGetContext(nullptr), nullptr);

  EXPECT_EQ(flowIsPair(f1), 0u);
  ASSERT_EQ(flowSetPair(f1, 1), E_OK);
  EXPECT_EQ(flowIsPair(f1), 1u);
  EXPECT_EQ(flowIsPair(f2), 0u);
  ASSERT_EQ(flowIncPairCount(f1), E_OK);
  ASSERT_EQ(flowIncPairCount(f2), E_OK);
  EXPECT_EQ(flowGetPairCount(f1), 2u);  // one count for the scheduler
  EXPECT_EQ(flowGetPairCount(f2), 2u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(flowDecPairCount(f2), E_OK);
  EXPECT_EQ(flowGetPairCount(f1), 0u);  // not below 0
  EXPECT_EQ(flowIncPairCount(nullptr), E_FAULT);
  EXPECT_EQ(flowGetPairCount(nullptr), 0u);
  EXPECT_EQ(flowIsPair(nullptr), 0u);

  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(a.deletes, 1);
  EXPECT_EQ(b.deletes, 1);
  EXPECT_EQ(c.deletes, 1);
  flowEnableLog(0);
}

TEST_F(SchedFixture, TransitionArguments) {
  Probe p{"a"};
  ASSERT_EQ(start(endState, &p), E_OK);
  Flow* f = lastFlow();
  FsmFlag* flag = nullptr;
  ASSERT_EQ(newFlag(&flag, 0), E_OK);
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  ErrorContext c = freshCtx();
  EXPECT_EQ(flowTransitionOnTimer(nullptr, endState, 1, &c), E_FAULT);
  EXPECT_CTX(c, E_FAULT, "flowTransitionOnTimer", 0, nullptr);
  EXPECT_EQ(flowTransitionOnTimer(f, nullptr, 1), E_FAULT);
  EXPECT_EQ(flowTransitionOnSocket(f, endState, nullptr, SOCK_EV_READ), E_FAULT);
  EXPECT_EQ(flowTransitionOnSocket(f, nullptr, b, SOCK_EV_READ), E_FAULT);
  EXPECT_EQ(flowTransitionOnFlagWait(f, endState, nullptr), E_FAULT);
  EXPECT_EQ(flowTransitionOnFlagWait(nullptr, endState, flag), E_FAULT);
  // Only the initial transition is registered.
  uint32_t registered = 0;
  for (FsmLink* l = f->registered.next; l != &f->registered; l = l->next) ++registered;
  EXPECT_EQ(registered, 1u);

  // The same socket twice: the second is refused and stays registered with type 0.
  ASSERT_EQ(flowTransitionOnSocket(f, socketState, b, SOCK_EV_READ), E_OK);
  c = freshCtx();
  EXPECT_EQ(flowTransitionOnSocket(f, socketState, b, SOCK_EV_WRITE, &c), E_EXIST);
  EXPECT_CTX(c, E_EXIST, "dmplexerAddSocketEvent", 0, nullptr);
  FsmEvent* refused = fsmEventFromFlowLink(f->registered.prev);
  EXPECT_EQ(fsmEventGetType(refused), FSM_EVENT_NONE);
  EXPECT_EQ(registeredSockets(), 1u);
  ASSERT_EQ(flowTransitionOnFlagWait(f, flagState, flag), E_OK);
  FsmEvent* waiting = fsmEventFromFlowLink(f->registered.prev);
  EXPECT_EQ(fsmEventFlagGetFlag(waiting), flag);
  EXPECT_EQ(fsmEventSocketGetOutEvents(waiting), 0u);
  EXPECT_EQ(fsmEventTimerGetActualDuration(waiting), 0u);
  EXPECT_EQ(fsmEventGetType(nullptr), 0u);
  // The loop: the initial 0 ms timer wins, everything else is withdrawn.
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(registeredSockets(), 0u);
  EXPECT_TRUE(fsmRingIsEmpty(&flag->waitRing));
  EXPECT_EQ(g_log, (std::vector<std::string>{"a:done", "a:end"}));
}

TEST(FsmFlag, NewSetResetAndDelete) {
  FsmFlag* f = nullptr;
  EXPECT_EQ(fsmFlagNew(nullptr, 0), E_FAULT);
  ASSERT_EQ(fsmFlagNew(&f, 5), E_OK);
  EXPECT_EQ(fsmFlagIsSet(f), 1u);
  EXPECT_EQ(fsmFlagReset(f), E_OK);
  EXPECT_EQ(fsmFlagIsSet(f), 0u);
  EXPECT_EQ(fsmFlagSet(f), E_OK);
  EXPECT_EQ(fsmFlagIsSet(f), 1u);
  EXPECT_EQ(fsmFlagSet(nullptr), E_FAULT);
  EXPECT_EQ(fsmFlagReset(nullptr), E_FAULT);
  EXPECT_EQ(fsmFlagIsSet(nullptr), 0u);
  fsmFlagDelete(f);
  fsmFlagDelete(nullptr);
  memfault::failAt(1);
  f = reinterpret_cast<FsmFlag*>(0x1);
  EXPECT_EQ(fsmFlagNew(&f, 0), E_NOMEM);
  memfault::reset();
  EXPECT_EQ(f, nullptr);
}

TEST_F(SchedFixture, DeletedFlagDetachesItsWaiters) {
  FsmFlag* flag = nullptr;
  ASSERT_EQ(fsmFlagNew(&flag, 0), E_OK);
  Probe p{"w"};
  p.flag = flag;
  ASSERT_EQ(start(endState, &p), E_OK);
  ASSERT_EQ(flowTransitionOnFlagWait(lastFlow(), flagState, flag), E_OK);
  fsmFlagDelete(flag);  // the waiter is withdrawn later without touching it
  ASSERT_EQ(run(), E_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"w:done", "w:end"}));
}

TEST(FsmQueue, FifoWithAFlagSetWhileNotEmpty) {
  FsmQueue* q = nullptr;
  EXPECT_EQ(fsmQueueNew(nullptr), E_FAULT);
  ASSERT_EQ(fsmQueueNew(&q), E_OK);
  FsmFlag* flag = fsmQueueGetFlag(q);
  EXPECT_EQ(fsmFlagIsSet(flag), 0u);
  void* item = reinterpret_cast<void*>(0x1);
  ErrorContext ctx = freshCtx();
  EXPECT_EQ(fsmQueueRem(q, &item, &ctx), E_AGAIN);
  EXPECT_EQ(item, nullptr);
  EXPECT_CTX(ctx, E_AGAIN, "fsmQueueRem", 0, nullptr);
  EXPECT_EQ(fsmQueueAdd(q, nullptr, &ctx), E_INVAL);
  EXPECT_EQ(fsmQueueGetCount(q), 0u);
  EXPECT_EQ(fsmFlagIsSet(flag), 0u);

  int v[3] = {1, 2, 3};
  // A failed add leaves the queue and its flag as they were.
  memfault::failAt(1);
  EXPECT_EQ(fsmQueueAdd(q, &v[0]), E_NOMEM);
  memfault::reset();
  EXPECT_EQ(fsmQueueGetCount(q), 0u);
  EXPECT_EQ(fsmFlagIsSet(flag), 0u);
  ASSERT_EQ(fsmQueueAdd(q, &v[0]), E_OK);
  EXPECT_EQ(fsmFlagIsSet(flag), 1u);
  ASSERT_EQ(fsmQueueAdd(q, &v[1]), E_OK);
  memfault::failAt(1);
  EXPECT_EQ(fsmQueueAdd(q, &v[2]), E_NOMEM);
  memfault::reset();
  EXPECT_EQ(fsmQueueGetCount(q), 2u);
  EXPECT_EQ(fsmFlagIsSet(flag), 1u);
  ASSERT_EQ(fsmQueueAdd(q, &v[2]), E_OK);
  EXPECT_EQ(fsmQueueGetCount(q), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(fsmQueueRem(q, &item), E_OK);
    EXPECT_EQ(item, &v[i]);
    EXPECT_EQ(fsmFlagIsSet(flag), i < 2 ? 1u : 0u);
  }
  // The nodes of taken items serve the next adds.
  memfault::failFrom(1);
  for (int& x : v) ASSERT_EQ(fsmQueueAdd(q, &x), E_OK);
  memfault::reset();
  EXPECT_EQ(fsmQueueGetCount(q), 3u);

  static int cleaned;
  cleaned = 0;
  fsmQueueDelete(q, [](void* x) { cleaned += *static_cast<int*>(x); });
  EXPECT_EQ(cleaned, 6);
  fsmQueueDelete(nullptr, nullptr);
  EXPECT_EQ(fsmQueueGetCount(nullptr), 0u);
  EXPECT_EQ(fsmQueueAdd(nullptr, &v[0]), E_FAULT);
  EXPECT_EQ(fsmQueueRem(nullptr, &item), E_FAULT);
  EXPECT_EQ(fsmQueueTransitionOnRem(nullptr, nullptr, nullptr), E_FAULT);
}

TEST(FsmQueue, CreationSurvivesAllocationFailures) {
  FsmQueue* q = nullptr;
  uint32_t n = memfault::sweep(
      [&] {
        q = reinterpret_cast<FsmQueue*>(0x1);
        Status st = fsmQueueNew(&q);
        if (st != E_OK) {
          EXPECT_EQ(st, E_NOMEM);
        }
        fsmQueueDelete(q, nullptr);
      },
      [&](uint32_t, bool failed) {
        if (failed) {
          EXPECT_EQ(q, nullptr);
        }
      });
  EXPECT_EQ(n, 2u);  // the queue and its flag
}
