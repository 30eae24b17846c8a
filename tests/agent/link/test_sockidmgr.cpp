// Socket-id manager: id allocation, table growth, queues, abort and the
// empty flag, with real flows on a scheduler where waking matters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/sockidmgr.h"
#include "memfault.h"
#include "runtime/flow.h"
#include "runtime/fsmflag.h"
#include "runtime/fsmqueue.h"
#include "runtime/scheduler.h"

namespace {

// Owns one manager per test: created in the constructor and deleted in the destructor, so ids,
// tables and payloads still queued when a test ends are freed there.
struct Mgr {
  SockIdMgr* m = nullptr;
  Mgr() { EXPECT_EQ(sockIdMgrNew(&m), E_OK); }
  ~Mgr() { sockIdMgrDelete(m); }
};

// Returns a new buffer holding text. The tests never delete it after a successful
// sockIdMgrAddRecvdMsg, so the manager owns it from then on; after a refused add the test still
// owns it.
Buf* payload(const char* text) {
  Buf* b = nullptr;
  EXPECT_EQ(bufNew(&b), E_OK);
  EXPECT_EQ(bufPrintStr(b, text), E_OK);
  return b;
}

// A new manager starts with 10 slots in each table, no ids in use and the empty flag set. A null
// output pointer is refused with E_FAULT.
TEST(SockIdMgr, FreshManager) {
  Mgr g;
  EXPECT_EQ(g.m->tables[0].size, 10u);
  EXPECT_EQ(g.m->tables[1].size, 10u);
  EXPECT_EQ(sockIdMgrGetCount(g.m), 0u);
  EXPECT_EQ(fsmFlagIsSet(g.m->emptyFlag), 1u);
  EXPECT_EQ(sockIdMgrNew(nullptr), E_FAULT);
}

// A local id is its slot index with bit 31 set, taken from the lowest free index. Freeing
// 0x80000000 makes index 0 the lowest free slot again, so the next local id reuses it.
TEST(SockIdMgr, LocalIdsTakeTheLowestFreeSlot) {
  Mgr g;
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &a), E_OK);
  ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &b), E_OK);
  EXPECT_EQ(a, 0x80000000u);
  EXPECT_EQ(b, 0x80000001u);
  EXPECT_EQ(fsmFlagIsSet(g.m->emptyFlag), 0u);
  uint32_t known = 7;
  ASSERT_EQ(sockIdMgrSidGetRemoteKnown(g.m, a, &known), E_OK);
  // known was preset to 7, so reading 0 shows the call wrote the value.
  EXPECT_EQ(known, 0u) << "the controller does not know an id the agent made";
  sockIdMgrSidDelete(g.m, a);
  ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &c), E_OK);
  EXPECT_EQ(c, 0x80000000u);
  EXPECT_EQ(sockIdMgrSidNewLocal(g.m, nullptr), E_FAULT);
}

// Ten local ids fill indexes 0 to 9 of the 10-slot local table. The eleventh needs index 10 (0xA),
// so that table doubles to 20 while the remote table keeps 10 slots.
TEST(SockIdMgr, EleventhLocalIdDoublesTheTable) {
  Mgr g;
  uint32_t id = 0;
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &id), E_OK);
    EXPECT_EQ(id, 0x80000000u | i);
  }
  EXPECT_EQ(g.m->tables[1].size, 10u);
  ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &id), E_OK);
  EXPECT_EQ(id, 0x8000000Au);
  EXPECT_EQ(g.m->tables[1].size, 20u);
  EXPECT_EQ(g.m->tables[0].size, 10u) << "the remote table is separate";
  EXPECT_EQ(sockIdMgrGetCount(g.m), 11u);
}

TEST(SockIdMgr, RemoteIdsGrowTheirTableAndAreUnique) {
  Mgr g;
  // Index 25 lies beyond twice the size (20), so the table grows to index + 1 = 26 slots instead
  // of doubling.
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 25), E_OK);
  EXPECT_EQ(g.m->tables[0].size, 26u);
  EXPECT_EQ(sockIdMgrSidNewRemote(g.m, 25), E_INVAL);
  uint32_t known = 0;
  ASSERT_EQ(sockIdMgrSidGetRemoteKnown(g.m, 25, &known), E_OK);
  EXPECT_EQ(known, 1u) << "the controller chose it";
  // Growth to twice the size when that is enough.
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 30), E_OK);
  // Index 30 fits within twice 26, so the table doubles to 52.
  EXPECT_EQ(g.m->tables[0].size, 52u);
  // Bit 31 chooses the table, also for announced ids.
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 0x80000003u), E_OK);
  uint32_t local = 0;
  // The announced id 0x80000003 holds index 3 of the local table, so local allocation hands out 0,
  // 1, 2 and then 4.
  ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &local), E_OK);
  EXPECT_EQ(local, 0x80000000u);
  ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &local), E_OK);
  ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &local), E_OK);
  EXPECT_EQ(local, 0x80000002u);
  ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &local), E_OK);
  EXPECT_EQ(local, 0x80000004u) << "slot 3 is taken by the announced id";
}

// An id's index is the value below bit 31. An index above 65535 is refused in either table. Index
// 65535 is accepted in both.
TEST(SockIdMgr, RefusedRemoteIds) {
  Mgr g;
  struct Case {
    uint32_t id;
    Status want;
  } cases[] = {
      {0xFFFFFFFFu, E_INVAL},  // the "no id" value
      {65536, E_INVAL},        // index limit: no 2^31-slot tables on request
      {0x7FFFFFFFu, E_INVAL}, {0x80010000u, E_INVAL}, {65535, E_OK}, {0x8000FFFFu, E_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sockIdMgrSidNewRemote(g.m, c.id), c.want) << std::hex << c.id;
  }
  // Index 65535 needs 65536 slots, which is more than twice 10, so the remote table takes index +
  // 1 slots.
  EXPECT_EQ(g.m->tables[0].size, 65536u);
  EXPECT_EQ(sockIdMgrGetCount(g.m), 2u);
}

// Only remote id 2 exists. The listed ids are free slots inside the table (1, 3, 9), indexes past
// the table's size (10, 5000), unused local indexes, and values the manager refuses. Every
// accessor answers E_INVAL for each of them, and deleting one changes nothing.
TEST(SockIdMgr, UnknownIdsNeverCrash) {
  Mgr g;
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 2), E_OK);
  uint32_t ids[] = {0xFFFFFFFFu, 1, 3, 9, 10, 5000, 0x80000000u, 0x80001000u, 0x7FFFFFFFu};
  for (uint32_t id : ids) {
    uint32_t known = 0;
    // out starts non-null, so the check after the call shows that a refused take clears it.
    Buf* out = reinterpret_cast<Buf*>(1);
    Buf* p = payload("x");
    EXPECT_EQ(sockIdMgrSidGetRemoteKnown(g.m, id, &known), E_INVAL) << id;
    EXPECT_EQ(sockIdMgrSidSetRemoteKnown(g.m, id, 1), E_INVAL) << id;
    EXPECT_EQ(sockIdMgrAddRecvdMsg(g.m, id, p), E_INVAL) << id;
    EXPECT_EQ(sockIdMgrRemRecvdMsg(g.m, id, &out), E_INVAL) << id;
    EXPECT_EQ(out, nullptr);
    sockIdMgrSidDelete(g.m, id);  // ignored
    // The add was refused, so the payload is still the test's to delete.
    bufDelete(p);
  }
  EXPECT_EQ(sockIdMgrGetCount(g.m), 1u);
}

TEST(SockIdMgr, QueuesAreFirstInFirstOutAndFreedWithTheId) {
  Mgr g;
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 4), E_OK);
  Buf* out = nullptr;
  // An existing id with nothing queued gives E_AGAIN and a null output, not E_INVAL.
  EXPECT_EQ(sockIdMgrRemRecvdMsg(g.m, 4, &out), E_AGAIN);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(sockIdMgrAddRecvdMsg(g.m, 4, payload("one")), E_OK);
  ASSERT_EQ(sockIdMgrAddRecvdMsg(g.m, 4, payload("two")), E_OK);
  ASSERT_EQ(sockIdMgrRemRecvdMsg(g.m, 4, &out), E_OK);
  EXPECT_STREQ(bufGetStr(out), "one");
  bufDelete(out);
  // What is still queued when the id is freed goes with it (ASan checks).
  ASSERT_EQ(sockIdMgrAddRecvdMsg(g.m, 4, payload("three")), E_OK);
  // Deleting the id also frees the payload "three" that was still in its queue.
  sockIdMgrSidDelete(g.m, 4);
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 4), E_OK);
  EXPECT_EQ(sockIdMgrRemRecvdMsg(g.m, 4, &out), E_AGAIN) << "a reused id starts empty";
  // This payload is left queued on purpose, so the Mgr destructor has to free it with the manager.
  ASSERT_EQ(sockIdMgrAddRecvdMsg(g.m, 4, payload("left for delete")), E_OK);
}

// The flag is set only when both tables are empty. Deleting an already-freed id a second time does
// not lower the count again.
TEST(SockIdMgr, EmptyFlagFollowsBothTables) {
  Mgr g;
  uint32_t local = 0;
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 0), E_OK);
  ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &local), E_OK);
  sockIdMgrSidDelete(g.m, 0);
  EXPECT_EQ(fsmFlagIsSet(g.m->emptyFlag), 0u);
  sockIdMgrSidDelete(g.m, 0);  // twice: counted once
  EXPECT_EQ(fsmFlagIsSet(g.m->emptyFlag), 0u);
  sockIdMgrSidDelete(g.m, local);
  EXPECT_EQ(fsmFlagIsSet(g.m->emptyFlag), 1u);
  EXPECT_EQ(sockIdMgrGetCount(g.m), 0u);
}

// While aborted, every take returns E_INTR, even for unknown id 99 and even with a payload queued.
// Ids can still be created and deleted. After the reset, a re-created id 1 has an empty queue.
TEST(SockIdMgr, AbortRefusesTakesUntilReset) {
  Mgr g;
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 1), E_OK);
  ASSERT_EQ(sockIdMgrAddRecvdMsg(g.m, 1, payload("queued")), E_OK);
  sockIdMgrAbort(g.m);
  Buf* out = nullptr;
  EXPECT_EQ(sockIdMgrRemRecvdMsg(g.m, 1, &out), E_INTR) << "even with a payload queued";
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(sockIdMgrRemRecvdMsg(g.m, 99, &out), E_INTR);
  // Ids can still come and go while aborted; the empty flag follows.
  uint32_t local = 0;
  ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &local), E_OK);
  sockIdMgrSidDelete(g.m, local);
  sockIdMgrSidDelete(g.m, 1);
  EXPECT_EQ(fsmFlagIsSet(g.m->emptyFlag), 1u);
  sockIdMgrResetAbortFlag(g.m);
  EXPECT_EQ(g.m->aborted, 0u);
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 1), E_OK);
  EXPECT_EQ(sockIdMgrRemRecvdMsg(g.m, 1, &out), E_AGAIN) << "no marker left behind";
}

// Whether creation succeeds or fails, the status must match whether m was set, a failure must be
// E_NOMEM, and sockIdMgrDelete is called on whatever m holds, null included.
TEST(SockIdMgr, AllocationFailuresLeaveAValidManager) {
  // Creation.
  memfault::sweep(
      [] {
        SockIdMgr* m = nullptr;
        Status st = sockIdMgrNew(&m);
        EXPECT_EQ(st == E_OK, m != nullptr);
        if (st != E_OK) {
          EXPECT_EQ(st, E_NOMEM);
        }
        sockIdMgrDelete(m);
      },
      [](uint32_t, bool) {});
  // Growth: the id is not created, the manager stays usable.
  for (uint32_t n = 1;; ++n) {
    SockIdMgr* m = nullptr;
    ASSERT_EQ(sockIdMgrNew(&m), E_OK);
    memfault::failAt(n);
    Status st = sockIdMgrSidNewRemote(m, 40);
    bool fired = memfault::fired();
    memfault::reset();
    if (fired) {
      EXPECT_EQ(st, E_NOMEM) << n;
      uint32_t known = 0;
      EXPECT_EQ(sockIdMgrSidGetRemoteKnown(m, 40, &known), E_INVAL);
      EXPECT_EQ(fsmFlagIsSet(m->emptyFlag), 1u);
      // Id 7 fits in the unchanged 10-slot table, so it needs no growth and succeeds after the
      // failed one.
      EXPECT_EQ(sockIdMgrSidNewRemote(m, 7), E_OK) << "still usable";
    } else {
      EXPECT_EQ(st, E_OK);
    }
    sockIdMgrDelete(m);
    if (!fired) break;
  }
}

// A failure while a table grows leaves no trace, also when the new slot
// would lie below queues already made: index 12 grows the remote table
// from 10 to 20 slots, and so does the eleventh local id.
TEST(SockIdMgr, FailedGrowthCreatesNoId) {
  // Each case names the table that grows, how many local ids exist beforehand, and the operation
  // that makes it grow from 10 to 20 slots.
  struct Case {
    uint32_t table, before;  // table that grows, ids in use before
    std::function<Status(SockIdMgr*)> grow;
  } cases[] = {
      {0, 0, [](SockIdMgr* m) { return sockIdMgrSidNewRemote(m, 12); }},
      {1, 10,
       [](SockIdMgr* m) {
         uint32_t id = 0;
         return sockIdMgrSidNewLocal(m, &id);
       }},
  };
  for (const Case& k : cases) {
    for (uint32_t n = 1;; ++n) {
      SockIdMgr* m = nullptr;
      ASSERT_EQ(sockIdMgrNew(&m), E_OK);
      uint32_t id = 0;
      // The local case first fills all 10 local slots, so its grow call is the eleventh local id.
      for (uint32_t i = 0; i < k.before; ++i) ASSERT_EQ(sockIdMgrSidNewLocal(m, &id), E_OK);
      memfault::failAt(n);
      Status st = k.grow(m);
      bool fired = memfault::fired();
      memfault::reset();
      if (fired) {
        EXPECT_EQ(st, E_NOMEM) << k.table << " " << n;
        // After a failure the table keeps its 10 slots and the count of ids in use is unchanged.
        EXPECT_EQ(m->tables[k.table].size, 10u) << k.table << " " << n;
        EXPECT_EQ(sockIdMgrGetCount(m), k.before);
        uint32_t known = 0;
        if (k.table == 0) {
          EXPECT_EQ(sockIdMgrSidGetRemoteKnown(m, 12, &known), E_INVAL);
        }
        // Still usable: the growth succeeds now.
        EXPECT_EQ(k.grow(m), E_OK);
        EXPECT_EQ(m->tables[k.table].size, 20u);
      } else {
        EXPECT_EQ(st, E_OK);
      }
      sockIdMgrDelete(m);
      if (!fired) break;
    }
  }
}

// Ids in use are bounded, both tables together; freeing one makes room.
TEST(SockIdMgr, IdsInUseAreBounded) {
  // Half of SOCK_ID_MAX_IN_USE ids are made remote and the rest local, so the limit covers both
  // tables together. At the limit a new id gets E_NORESOURCES and the local output is set to
  // SOCK_ID_NONE. A duplicate remote id is still reported as E_INVAL. Freeing id 7 leaves room for
  // exactly one new id, which remote 5000 takes.
  Mgr g;
  uint32_t local = 0;
  for (uint32_t i = 0; i < SOCK_ID_MAX_IN_USE / 2; ++i) ASSERT_EQ(sockIdMgrSidNewRemote(g.m, i), E_OK);
  for (uint32_t i = SOCK_ID_MAX_IN_USE / 2; i < SOCK_ID_MAX_IN_USE; ++i)
    ASSERT_EQ(sockIdMgrSidNewLocal(g.m, &local), E_OK);
  EXPECT_EQ(sockIdMgrSidNewRemote(g.m, 5000), E_NORESOURCES);
  EXPECT_EQ(sockIdMgrSidNewLocal(g.m, &local), E_NORESOURCES);
  EXPECT_EQ(local, SOCK_ID_NONE);
  EXPECT_EQ(sockIdMgrSidNewRemote(g.m, 3), E_INVAL) << "an id in use stays a duplicate";
  uint32_t known = 0;
  EXPECT_EQ(sockIdMgrSidGetRemoteKnown(g.m, 5000, &known), E_INVAL);
  EXPECT_EQ(sockIdMgrGetCount(g.m), SOCK_ID_MAX_IN_USE);
  sockIdMgrSidDelete(g.m, 7);
  EXPECT_EQ(sockIdMgrSidNewRemote(g.m, 5000), E_OK);
  EXPECT_EQ(sockIdMgrSidNewLocal(g.m, &local), E_NORESOURCES);
}

// ---- With flows: waking ----

std::vector<std::string> g_log;
// The state functions receive no test context, so they reach the manager through this pointer,
// which Loop::SetUp sets for each test.
SockIdMgr* g_mgr = nullptr;

// Logs and registers no further wait, so the flow ends.
Status woken(Flow*, FsmEvent*, ErrorContext*) {
  g_log.push_back("woken");
  return E_OK;
}
Status emptyFired(Flow*, FsmEvent*, ErrorContext*) {
  g_log.push_back("empty");
  return E_OK;
}
// Registers the flow to move to woken once id 3's receive queue has a payload or the manager is
// aborted.
Status waitOnQueue(Flow* flow, FsmEvent*, ErrorContext*) {
  g_log.push_back("wait");
  EXPECT_EQ(sockIdMgrTransitionOnRem(g_mgr, 3, flow, woken), E_OK);
  return E_OK;
}
Status aborter(Flow*, FsmEvent*, ErrorContext*) {
  g_log.push_back("abort");
  sockIdMgrAbort(g_mgr);
  return E_OK;
}
// Registers the flow to move to emptyFired once the manager has no ids in use.
Status waitOnEmpty(Flow* flow, FsmEvent*, ErrorContext*) {
  g_log.push_back("wait-empty");
  EXPECT_EQ(sockdIdMgrTransitionOnEmpty(g_mgr, flow, emptyFired), E_OK);
  return E_OK;
}
Status freeLast(Flow*, FsmEvent*, ErrorContext*) {
  g_log.push_back("free");
  sockIdMgrSidDelete(g_mgr, 3);
  return E_OK;
}
// Later in the loop than the flows started before it.
Status after(Flow* flow, FsmEvent*, ErrorContext*) {
  // The 20 ms timer makes this step run after the other flow has registered its wait, which keeps
  // the logged order fixed.
  EXPECT_EQ(flowTransitionOnTimer(flow, freeLast, 20), E_OK);
  return E_OK;
}
Status abortLater(Flow* flow, FsmEvent*, ErrorContext*) {
  EXPECT_EQ(flowTransitionOnTimer(flow, aborter, 20), E_OK);
  return E_OK;
}
Status aborterNoMem(Flow*, FsmEvent*, ErrorContext*) {
  g_log.push_back("abort");
  // failFrom(1) makes every allocation fail until reset, so the abort must wake the waiting flow
  // without allocating anything.
  memfault::failFrom(1);  // not even the marker's list node can be had
  sockIdMgrAbort(g_mgr);
  memfault::reset();
  return E_OK;
}
Status abortLaterNoMem(Flow* flow, FsmEvent*, ErrorContext*) {
  EXPECT_EQ(flowTransitionOnTimer(flow, aborterNoMem, 20), E_OK);
  return E_OK;
}

// Mgr is a member, so its manager exists before SetUp. The scheduler is deleted in TearDown, which
// runs before the Mgr destructor. Flows start with no context and no delete operation.
struct Loop : ::testing::Test {
  Scheduler* s = nullptr;
  Mgr g;
  void SetUp() override {
    g_log.clear();
    g_mgr = g.m;
    ASSERT_EQ(schedulerNew(&s), E_OK);
  }
  void TearDown() override { schedulerDelete(s); }
  void start(FsmState st) { ASSERT_EQ(schedulerNewFlow(s, st, nullptr, nullptr), E_OK); }
  void run() { ASSERT_EQ(schedulerMainLoop(s), E_OK); }
};

TEST_F(Loop, AbortWakesAWaitingFlow) {
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 3), E_OK);
  start(waitOnQueue);
  start(abortLater);
  run();
  EXPECT_EQ(g_log, (std::vector<std::string>{"wait", "abort", "woken"}));
  Buf* out = nullptr;
  EXPECT_EQ(sockIdMgrRemRecvdMsg(g.m, 3, &out), E_INTR);
  // A flow cannot register a wait while the manager is aborted. The call refuses with E_INTR
  // before the flow argument is used.
  EXPECT_EQ(sockIdMgrTransitionOnRem(g.m, 3, nullptr, woken), E_INTR) << "no waiting while aborted";
}

TEST_F(Loop, AbortWakesEvenWithoutMemoryForTheMarker) {
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 3), E_OK);
  start(waitOnQueue);
  start(abortLaterNoMem);
  run();
  EXPECT_EQ(g_log, (std::vector<std::string>{"wait", "abort", "woken"}));
  sockIdMgrSidDelete(g.m, 3);
  sockIdMgrResetAbortFlag(g.m);
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 3), E_OK);
  // Reads the flag of index 3's receive queue directly, so it can show that the re-created id has
  // not been left marked ready by the earlier abort.
  EXPECT_EQ(fsmFlagIsSet(fsmQueueGetFlag(g.m->tables[0].entries[3].recvd)), 0u) << "the reset leaves no stale wake-up";
}

// The empty wait is registered while id 3 exists. Only freeing it on the timer makes the flag
// fire.
TEST_F(Loop, FreeingTheLastIdFiresTheEmptyWait) {
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 3), E_OK);
  start(waitOnEmpty);
  start(after);
  run();
  EXPECT_EQ(g_log, (std::vector<std::string>{"wait-empty", "free", "empty"}));
}

// With no ids in use the empty flag is already set, so the wait fires in the same run without any
// further event.
TEST_F(Loop, EmptyWaitWithNoIdFiresAtOnce) {
  start(waitOnEmpty);
  run();
  EXPECT_EQ(g_log, (std::vector<std::string>{"wait-empty", "empty"}));
}

// The payload is queued before the loop runs, so the wait that waitOnQueue registers finds it
// ready and the flow is woken.
TEST_F(Loop, AQueuedPayloadWakesTheIdsFlow) {
  ASSERT_EQ(sockIdMgrSidNewRemote(g.m, 3), E_OK);
  start(waitOnQueue);
  ASSERT_EQ(sockIdMgrAddRecvdMsg(g.m, 3, payload("cmd")), E_OK);
  run();
  EXPECT_EQ(g_log, (std::vector<std::string>{"wait", "woken"}));
}

}  // namespace
