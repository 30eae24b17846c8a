// The agent adapter without a connection: creation, taking commands and
// queueing results, with allocation failures.
#include <gtest/gtest.h>

#include "link/linkmgr.h"
#include "link/lmmsg.h"
#include "memfault.h"
#include "runtime/fsmqueue.h"
#include "runtime/socketconsts.h"

namespace {

// A state handler that does nothing. vxLmNewTcp needs one, and a null handler gives E_FAULT as
// checked below.
Status noState(Flow*, FsmEvent*, ErrorContext*) { return E_OK; }

// Builds a TCP adapter on the wildcard address and port 51234 for each test, and deletes it when
// the test's scope ends.
struct Adapter {
  Address addr{};
  VxLm* a = nullptr;
  Adapter() {
    addressReset(&addr, SOCK_DOMAIN_INET);
    addressSetAddrStr(&addr, ADDRESS_ANY_STR);
    addressSetPortUInt16(&addr, 51234);
    EXPECT_EQ(vxLmNewTcp(&a, &addr, noState), E_OK);
  }
  ~Adapter() { vxLmDelete(a); }
  // Pops the next queued outgoing message, or returns null when removal fails, as it does on an
  // empty queue.
  LmMsg* takeSent() {
    void* item = nullptr;
    if (fsmQueueRem(a->sendQueue, &item) != E_OK) return nullptr;
    return static_cast<LmMsg*>(item);
  }
};

// Returns a new Buf holding text. The caller owns it and must delete it.
Buf* payload(const char* text) {
  Buf* b = nullptr;
  EXPECT_EQ(bufNew(&b), E_OK);
  EXPECT_EQ(bufPrintStr(b, text), E_OK);
  return b;
}

TEST(VxLm, Creation) {
  Adapter g;
  ASSERT_NE(g.a, nullptr);
  // The adapter's id manager and send queue are the very objects its link manager hands out.
  EXPECT_EQ(g.a->sockIdMgr, linkMgrGetSockIdMgr(g.a->lm));
  EXPECT_EQ(g.a->sendQueue, linkMgrGetSendQueue(g.a->lm));
  // The receive buffer starts at length 1000 with room for at least 2000 bytes.
  EXPECT_EQ(bufGetLength(&g.a->lm->recvBuf), 1000u) << "receive window";
  EXPECT_GE(bufGetCapacity(&g.a->lm->recvBuf), 2000u);
  EXPECT_EQ(g.a->lm->connected, 0u);

  // out is preset to a non-null value to show that a failed creation writes null into it.
  VxLm* out = reinterpret_cast<VxLm*>(1);
  EXPECT_EQ(vxLmNewTcp(&out, &g.addr, nullptr), E_FAULT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(vxLmNewTcp(nullptr, &g.addr, noState), E_FAULT);
  Address bad{};
  addressReset(&bad, SOCK_DOMAIN_INET);  // 255.255.255.255
  EXPECT_EQ(vxLmNewTcp(&out, &bad, noState), E_INVAL);
  addressReset(&bad, 0);
  EXPECT_EQ(vxLmNewTcp(&out, &bad, noState), E_INVAL);
  EXPECT_EQ(out, nullptr);

  // With an error context passed in, a failure records the name of the function that failed, here
  // linkMgrNewTcpVx.
  ErrorContext ctx{nullptr, E_OK, nullptr, 0, nullptr};
  EXPECT_EQ(vxLmNewTcp(&out, &bad, noState, &ctx), E_INVAL);
  EXPECT_STREQ(ctx.function, "linkMgrNewTcpVx");

  // Under the sweep, the status and the pointer must agree, E_NOMEM is the only failure allowed,
  // and vxLmDelete must accept null.
  memfault::sweep([&] {
        VxLm* a = nullptr;
        Status st = vxLmNewTcp(&a, &g.addr, noState);
        EXPECT_EQ(st == E_OK, a != nullptr);
        if (st != E_OK) {
          EXPECT_EQ(st, E_NOMEM);
        }
        vxLmDelete(a);
      },
      [](uint32_t, bool) {});
}

TEST(VxLm, GetCmdSharesTheQueuedPayload) {
  Adapter g;
  Buf cmd;
  bufInit(&cmd);
  // An id the manager does not know gives E_INVAL. A known id with nothing queued gives E_AGAIN.
  EXPECT_EQ(vxLmGetCmd(g.a, 4, &cmd), E_INVAL);
  ASSERT_EQ(sockIdMgrSidNewRemote(g.a->sockIdMgr, 4), E_OK);
  EXPECT_EQ(vxLmGetCmd(g.a, 4, &cmd), E_AGAIN);
  Buf* p = payload("a command");
  const uint8_t* bytes = bufGetData(p);
  ASSERT_EQ(sockIdMgrAddRecvdMsg(g.a->sockIdMgr, 4, p), E_OK);
  bufPrintStr(&cmd, "old storage");
  // The command replaces cmd's old contents and points at the queued payload's bytes. The refcount
  // of 1 shows the queue's reference was released.
  ASSERT_EQ(vxLmGetCmd(g.a, 4, &cmd), E_OK);
  EXPECT_EQ(bufGetData(&cmd), bytes) << "no copy";
  EXPECT_STREQ(bufGetStr(&cmd), "a command");
  EXPECT_EQ(cmd.body->refCount, 1u) << "the queued handle is gone";
  sockIdMgrAbort(g.a->sockIdMgr);
  // After an abort, both the plain read and the transition form return E_INTR.
  EXPECT_EQ(vxLmGetCmd(g.a, 4, &cmd), E_INTR);
  EXPECT_EQ(vxLmTransitionOnGetCmd(g.a, 4, nullptr, noState), E_INTR);
  bufCleanup(&cmd);
}

TEST(VxLm, ResultsAnnounceAgentSideIdsOnce) {
  Adapter g;
  ASSERT_EQ(sockIdMgrSidNewRemote(g.a->sockIdMgr, 1), E_OK);
  uint32_t local = 0;
  ASSERT_EQ(vxLmNewSocketId(g.a, nullptr, &local), E_OK);
  EXPECT_EQ(local, 0x80000000u);
  Buf* res = payload("result");

  // Only the first result that carries the agent-made id announces it. Repeats, an id the
  // controller made, and SOCK_ID_NONE all announce nothing.
  ASSERT_EQ(vxLmSendResult(g.a, 1, local, res), E_OK);
  ASSERT_EQ(vxLmSendResult(g.a, 1, local, res), E_OK);
  ASSERT_EQ(vxLmSendResult(g.a, 1, 1, res), E_OK);  // an id the controller made
  ASSERT_EQ(vxLmSendResult(g.a, 1, SOCK_ID_NONE, res), E_OK);
  LmMsg* m[4];
  for (LmMsg*& x : m) {
    x = g.takeSent();
    ASSERT_NE(x, nullptr);
    // Each message is addressed with the first id argument, the controller's 1, and shares the
    // result's bytes.
    EXPECT_EQ(x->socketId, 1u);
    EXPECT_EQ(bufGetData(&x->payload), bufGetData(res)) << "shares the result's storage";
  }
  EXPECT_EQ(m[0]->announcedSocketId, local);
  EXPECT_EQ(m[1]->announcedSocketId, SOCK_ID_NONE);
  EXPECT_EQ(m[2]->announcedSocketId, SOCK_ID_NONE);
  EXPECT_EQ(m[3]->announcedSocketId, SOCK_ID_NONE);
  for (LmMsg* x : m) lmMsgDelete(x);

  // Announcing an agent-side id that is not in use gives E_INVAL and queues nothing.
  EXPECT_EQ(vxLmSendResult(g.a, 1, 0x80000005u, res), E_INVAL) << "announced id not in use";
  EXPECT_EQ(g.takeSent(), nullptr);
  vxLmDeleteSocketId(g.a, local);
  bufDelete(res);
}

TEST(VxLm, FailedResultLeavesTheIdToAnnounceLater) {
  Adapter g;
  Buf* res = payload("result");
  uint32_t local = 0;
  ASSERT_EQ(vxLmNewSocketId(g.a, nullptr, &local), E_OK);
  // n grows until a call completes with no injected failure. Each failed try must return E_NOMEM
  // with nothing queued. The final success must still announce the id, so a failed call must not
  // mark the id as already announced.
  for (uint32_t n = 1;; ++n) {
    memfault::failAt(n);
    Status st = vxLmSendResult(g.a, local, local, res);
    bool fired = memfault::fired();
    memfault::reset();
    LmMsg* m = g.takeSent();
    if (!fired) {
      ASSERT_EQ(st, E_OK);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->announcedSocketId, local) << "still announced after " << n - 1 << " failures";
      lmMsgDelete(m);
      break;
    }
    EXPECT_EQ(st, E_NOMEM);
    EXPECT_EQ(m, nullptr);
  }
  bufDelete(res);
}

TEST(VxLm, ControllerTimeWithoutSynchronisation) {
  Adapter g;
  TimeValue t{7, 5};
  // Without synchronisation, 7 s 5 us converts to 7 * 1000000 + 5.
  EXPECT_EQ(vxLmTimeValueToPeTime(g.a, &t), 7000005u);
  EXPECT_EQ(vxLmTimeValueToPeTime(nullptr, &t), 0u);
}

}  // namespace
