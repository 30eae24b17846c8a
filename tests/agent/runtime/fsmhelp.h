// Flow test harness: each flow's context is a Probe owned by the test; the
// state functions log what ran, and the context delete operation counts.
#pragma once
#include <sys/time.h>

#include <string>
#include <vector>

#include "iohelp.h"
#include "runtime/dmplexer.h"
#include "runtime/dmplexer_selectnix.h"
#include "runtime/flow.h"
#include "runtime/fsmflag.h"
#include "runtime/fsmqueue.h"
#include "runtime/maxheap.h"
#include "runtime/scheduler.h"

namespace fsmtest {

inline std::vector<std::string> g_log;

inline void note(const std::string& s) { g_log.push_back(s); }

struct Probe {
  std::string name;
  int deletes = 0;
  int steps = 0;  // for looping states
  int limit = 0;
  Socket* sock = nullptr;
  FsmFlag* flag = nullptr;
  FsmQueue* queue = nullptr;
  uint32_t ms = 0;
  Status last = E_OK;            // what the last registration returned
  uint32_t actual = 0;           // measured timer duration
  ErrorContext* seen = nullptr;  // the context the delete operation got
  bool ownsSocket = false;       // the delete operation deletes sock
};

inline Probe* probe(Flow* f) { return static_cast<Probe*>(flowGetContext(f)); }

inline void probeDelete(void* context, ErrorContext* ctx) {
  Probe* p = static_cast<Probe*>(context);
  ++p->deletes;
  p->seen = ctx;
  note(p->name + ":end");
  if (p->ownsSocket) {
    socketDelete(p->sock);
    p->sock = nullptr;
  }
}

// Logs "name:tag" and registers nothing (the flow ends).
inline Status logEnd(Flow* f, const char* tag) {
  note(probe(f)->name + ":" + tag);
  return E_OK;
}

inline Status endState(Flow* f, FsmEvent*, ErrorContext*) { return logEnd(f, "done"); }
inline Status socketState(Flow* f, FsmEvent* e, ErrorContext*) {
  note(probe(f)->name + ":socket" + std::to_string(fsmEventSocketGetOutEvents(e)));
  return E_OK;
}
inline Status timerState(Flow* f, FsmEvent* e, ErrorContext*) {
  probe(f)->actual = fsmEventTimerGetActualDuration(e);
  note(probe(f)->name + ":timer" + std::to_string(fsmEventTimerGetRequestedDuration(e)));
  return E_OK;
}
inline Status flagState(Flow* f, FsmEvent* e, ErrorContext*) {
  EXPECT_EQ(fsmEventFlagGetFlag(e), probe(f)->flag);
  return logEnd(f, "flag");
}

inline long msSince(const timeval& t0) {
  timeval t1;
  gettimeofday(&t1, nullptr);
  return (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_usec - t0.tv_usec) / 1000;
}

// A scheduler, and the sockets, flags and queues its flows wait on: the
// scheduler goes first in TearDown (its flows withdraw their waits), then
// what they waited on.
struct SchedFixture : iotest::SocketTest {
  Scheduler* sch = nullptr;
  ErrorContext ctx = iotest::freshCtx();
  std::vector<FsmFlag*> flags;
  std::vector<FsmQueue*> queues;
  void SetUp() override {
    g_log.clear();
    ASSERT_EQ(schedulerNew(&sch, &ctx), E_OK);
  }
  void TearDown() override {
    schedulerDelete(sch, &ctx);
    for (FsmFlag* f : flags) fsmFlagDelete(f);
    for (FsmQueue* q : queues) fsmQueueDelete(q, nullptr);
    SocketTest::TearDown();
  }
  // fsmFlagNew and fsmQueueNew, owned on success.
  Status newFlag(FsmFlag** f, uint32_t value) {
    Status st = fsmFlagNew(f, value);
    if (st == E_OK) flags.push_back(*f);
    return st;
  }
  Status newQueue(FsmQueue** q) {
    Status st = fsmQueueNew(q);
    if (st == E_OK) queues.push_back(*q);
    return st;
  }
  Status start(FsmState initial, Probe* p) { return schedulerNewFlow(sch, initial, p, probeDelete, &ctx); }
  Status run() { return schedulerMainLoop(sch, &ctx); }
  // Deletes the scheduler while the test's probes still exist.
  void finish() {
    schedulerDelete(sch, &ctx);
    sch = nullptr;
  }
  Flow* lastFlow() { return static_cast<Flow*>(listGetLast(&sch->flows)); }
  uint32_t registeredSockets() { return dmplexer_selectnix(sch->dmplexer)->registeredCount - 1; }
  uint32_t pendingTimers() { return maxHeapGetCount(sch->timers); }
  size_t indexOf(const std::string& s) {
    for (size_t i = 0; i < g_log.size(); ++i)
      if (g_log[i] == s) return i;
    return g_log.size();
  }
};

}  // namespace fsmtest
