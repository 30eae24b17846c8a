// The agent adapter without a connection: creation, taking commands and
// queueing results, with allocation failures; and the link manager's
// receiving on a loopback connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/msgencoder.h"
#include "link/linkmgr.h"
#include "link/lmmsg.h"
#include "memfault.h"
#include "runtime/fsmflag.h"
#include "runtime/fsmqueue.h"
#include "runtime/socket.h"
#include "runtime/socketconsts.h"
#include "runtime/socketopt.h"

namespace {

Status noState(Flow*, FsmEvent*, ErrorContext*) { return E_OK; }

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
  LmMsg* takeSent() {
    void* item = nullptr;
    if (fsmQueueRem(a->sendQueue, &item) != E_OK) return nullptr;
    return static_cast<LmMsg*>(item);
  }
};

Buf* payload(const char* text) {
  Buf* b = nullptr;
  EXPECT_EQ(bufNew(&b), E_OK);
  EXPECT_EQ(bufPrintStr(b, text), E_OK);
  return b;
}

TEST(VxLm, Creation) {
  Adapter g;
  ASSERT_NE(g.a, nullptr);
  EXPECT_EQ(g.a->sockIdMgr, linkMgrGetSockIdMgr(g.a->lm));
  EXPECT_EQ(g.a->sendQueue, linkMgrGetSendQueue(g.a->lm));
  EXPECT_EQ(bufGetLength(&g.a->lm->recvBuf), 1000u) << "receive window";
  EXPECT_GE(bufGetCapacity(&g.a->lm->recvBuf), 2000u);
  EXPECT_EQ(g.a->lm->connected, 0u);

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

  ErrorContext ctx{nullptr, E_OK, nullptr, 0, nullptr};
  EXPECT_EQ(vxLmNewTcp(&out, &bad, noState, &ctx), E_INVAL);
  EXPECT_STREQ(ctx.function, "linkMgrNewTcpVx");

  memfault::sweep(
      [&] {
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
  EXPECT_EQ(vxLmGetCmd(g.a, 4, &cmd), E_INVAL);
  EXPECT_EQ(vxLmGetCmdCount(g.a, 4), 0u);
  ASSERT_EQ(sockIdMgrSidNewRemote(g.a->sockIdMgr, 4), E_OK);
  EXPECT_EQ(vxLmGetCmd(g.a, 4, &cmd), E_AGAIN);
  Buf* p = payload("a command");
  const uint8_t* bytes = bufGetData(p);
  ASSERT_EQ(sockIdMgrAddRecvdMsg(g.a->sockIdMgr, 4, p), E_OK);
  ASSERT_EQ(sockIdMgrAddRecvdMsg(g.a->sockIdMgr, 4, payload("another")), E_OK);
  EXPECT_EQ(vxLmGetCmdCount(g.a, 4), 2u);
  bufPrintStr(&cmd, "old storage");
  ASSERT_EQ(vxLmGetCmd(g.a, 4, &cmd), E_OK);
  EXPECT_EQ(vxLmGetCmdCount(g.a, 4), 1u);
  EXPECT_EQ(bufGetData(&cmd), bytes) << "no copy";
  EXPECT_STREQ(bufGetStr(&cmd), "a command");
  EXPECT_EQ(cmd.body->refCount, 1u) << "the queued handle is gone";
  EXPECT_EQ(vxLmIsAborted(g.a), 0u);
  sockIdMgrAbort(g.a->sockIdMgr);
  EXPECT_EQ(vxLmIsAborted(g.a), 1u);
  EXPECT_EQ(vxLmGetCmdCount(g.a, 4), 2u) << "the abort marker counts";
  EXPECT_EQ(vxLmGetCmd(g.a, 4, &cmd), E_INTR);
  EXPECT_EQ(vxLmTransitionOnGetCmd(g.a, 4, nullptr, noState), E_INTR);
  sockIdMgrSidDelete(g.a->sockIdMgr, 4);
  sockIdMgrResetAbortFlag(g.a->sockIdMgr);
  EXPECT_EQ(vxLmIsAborted(g.a), 0u);
  EXPECT_EQ(vxLmGetCmdCount(g.a, 4), 0u);
  EXPECT_EQ(vxLmIsAborted(nullptr), 0u);
  EXPECT_EQ(vxLmGetCmdCount(nullptr, 4), 0u);
  bufCleanup(&cmd);
}

TEST(VxLm, ResultsAnnounceAgentSideIdsOnce) {
  Adapter g;
  ASSERT_EQ(sockIdMgrSidNewRemote(g.a->sockIdMgr, 1), E_OK);
  uint32_t local = 0;
  ASSERT_EQ(vxLmNewSocketId(g.a, nullptr, &local), E_OK);
  EXPECT_EQ(local, 0x80000000u);
  Buf* res = payload("result");

  ASSERT_EQ(vxLmSendResult(g.a, 1, local, res), E_OK);
  ASSERT_EQ(vxLmSendResult(g.a, 1, local, res), E_OK);
  ASSERT_EQ(vxLmSendResult(g.a, 1, 1, res), E_OK);  // an id the controller made
  ASSERT_EQ(vxLmSendResult(g.a, 1, SOCK_ID_NONE, res), E_OK);
  LmMsg* m[4];
  for (LmMsg*& x : m) {
    x = g.takeSent();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->socketId, 1u);
    EXPECT_EQ(bufGetData(&x->payload), bufGetData(res)) << "shares the result's storage";
  }
  EXPECT_EQ(m[0]->announcedSocketId, local);
  EXPECT_EQ(m[1]->announcedSocketId, SOCK_ID_NONE);
  EXPECT_EQ(m[2]->announcedSocketId, SOCK_ID_NONE);
  EXPECT_EQ(m[3]->announcedSocketId, SOCK_ID_NONE);
  for (LmMsg* x : m) lmMsgDelete(x);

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
  EXPECT_EQ(vxLmTimeValueToPeTime(g.a, &t), 7000005u);
  EXPECT_EQ(vxLmTimeValueToPeTime(nullptr, &t), 0u);
}

// ---- Receiving on a connection ----

using Bytes = std::vector<uint8_t>;

// A loopback TCP connection: the link manager's end becomes its connection
// socket, the controller's end is a plain descriptor.
struct Conn {
  Socket* listener = nullptr;
  int peer = -1;
  explicit Conn(LinkMgr* lm) {
    Address a{};
    addressReset(&a, SOCK_DOMAIN_INET);
    addressIp4SetAddrUInt32(&a, INADDR_LOOPBACK);
    EXPECT_EQ(socketNew(&listener, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM, SOCK_PROTO_DEFAULT), E_OK);
    EXPECT_EQ(socketBind(listener, &a), E_OK);
    EXPECT_EQ(socketListen(listener, 1), E_OK);
    EXPECT_EQ(socketGetLocalAddress(listener, &a), E_OK);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(addressGetPortUInt16(&a));
    peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(socketAccept(listener, &lm->connSock, nullptr), E_OK);
    EXPECT_EQ(socketSetNonblocking(lm->connSock, 1), E_OK);
  }
  ~Conn() {
    if (peer >= 0) close(peer);
    socketDelete(listener);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  void send(const Bytes& b, size_t from = 0, size_t n = SIZE_MAX) {
    n = std::min(n, b.size() - from);
    EXPECT_EQ(::send(peer, b.data() + from, n, 0), ssize_t(n));
  }
};

Bytes message(uint32_t sid, const std::string& payload) {
  LmMsg* m = nullptr;
  EXPECT_EQ(lmMsgNew(&m), E_OK);
  m->socketId = sid;
  if (!payload.empty()) {
    EXPECT_EQ(bufAppendMem(&m->payload, payload.data(), uint32_t(payload.size())), E_OK);
  }
  Buf out;
  bufInit(&out);
  {
    MsgStackEncoder e(&out);
    EXPECT_EQ(lmMsgEncode(m, e.get()), E_OK);
  }
  Bytes b(bufGetData(&out), bufGetData(&out) + bufGetLength(&out));
  bufCleanup(&out);
  lmMsgDelete(m);
  return b;
}

// Waits until the connection is readable, then receives until the socket
// runs dry or fails.
Status receive(LinkMgr* lm) {
  pollfd p{lm->connSock->descriptor, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  Status st;
  do {
    st = linkMgrDoRecv(nullptr, lm);
  } while (st == E_OK);
  return st;
}

// The next payload queued for the id, or "<none>".
std::string taken(LinkMgr* lm, uint32_t sid) {
  Buf* b = nullptr;
  if (sockIdMgrRemRecvdMsg(lm->sockIdMgr, sid, &b) != E_OK) return "<none>";
  std::string s(bufGetData(b), bufGetData(b) + bufGetLength(b));
  bufDelete(b);
  return s;
}

// A message that does not fit grows the window to exactly its size (with
// twice that reserved) as soon as its header is in; it is delivered only
// once complete; smaller messages later leave the window as it is.
TEST(LinkMgr, ReceiveWindowGrowsToTheMessageAndStays) {
  Adapter g;
  LinkMgr* lm = g.a->lm;
  Conn conn(lm);
  ASSERT_EQ(sockIdMgrSidNewRemote(lm->sockIdMgr, 0), E_OK);

  const std::string bigText(2980, 'b');
  Bytes big = message(0, bigText);
  ASSERT_EQ(big.size(), 3000u);
  for (size_t off = 0; off < big.size(); off += 100) {
    conn.send(big, off, 100);
    EXPECT_EQ(receive(lm), E_AGAIN) << off;
    EXPECT_EQ(bufGetLength(&lm->recvBuf), 3000u) << off;
    if (off + 100 < big.size()) {
      EXPECT_EQ(taken(lm, 0), "<none>") << off;
    }
  }
  EXPECT_EQ(taken(lm, 0), bigText);
  EXPECT_GE(bufGetCapacity(&lm->recvBuf), 6000u);

  // Two small messages and the head of a third in one segment: the two are
  // delivered in order, the window stays.
  Bytes three;
  for (const char* text : {"one", "two", "three"}) {
    Bytes m = message(0, text);
    three.insert(three.end(), m.begin(), m.end());
  }
  conn.send(three, 0, three.size() - 3);
  EXPECT_EQ(receive(lm), E_AGAIN);
  EXPECT_EQ(taken(lm, 0), "one");
  EXPECT_EQ(taken(lm, 0), "two");
  EXPECT_EQ(taken(lm, 0), "<none>");
  conn.send(three, three.size() - 3);
  EXPECT_EQ(receive(lm), E_AGAIN);
  EXPECT_EQ(taken(lm, 0), "three");
  EXPECT_EQ(bufGetLength(&lm->recvBuf), 3000u) << "the window never shrinks";

  // A length beyond the largest message fails instead of growing.
  conn.send(Bytes{0x01, 0x01, 0x00, 0x00, 0x01, 0x86});
  EXPECT_EQ(receive(lm), E_MSGSIZE);
  EXPECT_EQ(bufGetLength(&lm->recvBuf), 3000u);
}

// While the commands the agent holds reach their bound, nothing is read
// and complete messages already in the window wait there; below it again,
// they are delivered without anything new arriving.
TEST(LinkMgr, ReadingPausesWhileHeldCommandsReachTheirBound) {
  Adapter g;
  LinkMgr* lm = g.a->lm;
  Conn conn(lm);
  ASSERT_EQ(sockIdMgrSidNewRemote(lm->sockIdMgr, 0), E_OK);
  SockIdMgr* m = lm->sockIdMgr;

  sockIdMgrHoldBytes(m, LINK_MGR_MAX_CMD_BYTES);
  EXPECT_TRUE(linkMgrReadPaused(lm));
  conn.send(message(0, "held back"));
  usleep(20000);
  EXPECT_EQ(linkMgrDoRecv(nullptr, lm), E_AGAIN);
  EXPECT_EQ(lm->received, 0u) << "nothing read";
  sockIdMgrReleaseBytes(m, LINK_MGR_MAX_CMD_BYTES);
  EXPECT_EQ(receive(lm), E_AGAIN);
  EXPECT_EQ(taken(lm, 0), "held back");

  // Three messages in one segment; the first one's cost reaches the bound.
  Bytes three;
  for (const char* text : {"one", "two", "three"}) {
    Bytes b = message(0, text);
    three.insert(three.end(), b.begin(), b.end());
  }
  sockIdMgrHoldBytes(m, LINK_MGR_MAX_CMD_BYTES - sockIdMsgCost(3));
  conn.send(three);
  EXPECT_EQ(receive(lm), E_AGAIN);
  EXPECT_EQ(sockIdMgrGetCmdBytes(m), LINK_MGR_MAX_CMD_BYTES);
  Buf* one = nullptr;
  ASSERT_EQ(sockIdMgrRemRecvdMsg(m, 0, &one), E_OK);
  EXPECT_EQ(std::string(bufGetStr(one)), "one");
  bufDelete(one);
  EXPECT_EQ(sockIdMgrGetCmdBytes(m), LINK_MGR_MAX_CMD_BYTES - sockIdMsgCost(3)) << "taking it gave its cost back";
  EXPECT_EQ(taken(lm, 0), "<none>");
  sockIdMgrReleaseBytes(m, LINK_MGR_MAX_CMD_BYTES);
  EXPECT_EQ(linkMgrDoRecv(nullptr, lm), E_AGAIN);
  EXPECT_EQ(taken(lm, 0), "two");
  EXPECT_EQ(taken(lm, 0), "three");
  EXPECT_EQ(sockIdMgrGetCmdBytes(m), 0u);

  // Payloads deleted with their id give their cost back too.
  conn.send(message(0, "dropped"));
  EXPECT_EQ(receive(lm), E_AGAIN);
  EXPECT_EQ(sockIdMgrGetCmdBytes(m), sockIdMsgCost(7));
  sockIdMgrSidDelete(m, 0);
  EXPECT_EQ(sockIdMgrGetCmdBytes(m), 0u);
}

// Results the controller does not read: once they reach their bound on a
// connected link, command flows are held back and reading pauses.
TEST(VxLm, ResultBacklogHoldsFlowsBackWhileConnected) {
  Adapter g;
  LinkMgr* lm = g.a->lm;
  ASSERT_EQ(sockIdMgrSidNewRemote(g.a->sockIdMgr, 1), E_OK);
  Buf* res = nullptr;
  ASSERT_EQ(bufNew(&res), E_OK);
  const std::string chunk(64 * 1024, 'r');
  ASSERT_EQ(bufAppendMem(res, chunk.data(), uint32_t(chunk.size())), E_OK);
  lm->connected = 1;
  uint32_t sent = 0;
  while (!vxLmSendBlocked(g.a)) {
    ASSERT_EQ(vxLmSendResult(g.a, 1, SOCK_ID_NONE, res), E_OK);
    ++sent;
    ASSERT_LT(sent, 1000u);
  }
  EXPECT_EQ(sent, LINK_MGR_MAX_SEND_BACKLOG / (chunk.size() + 20) + 1);
  EXPECT_GE(linkMgrGetSendBacklog(lm), LINK_MGR_MAX_SEND_BACKLOG);
  EXPECT_EQ(fsmFlagIsSet(lm->sendRoom), 0u);
  EXPECT_TRUE(linkMgrReadPaused(lm));
  // Without a controller nothing is held back (flows go on to see the abort).
  lm->connected = 0;
  EXPECT_FALSE(vxLmSendBlocked(g.a));
  EXPECT_FALSE(linkMgrReadPaused(lm));
  while (LmMsg* m = g.takeSent()) lmMsgDelete(m);
  bufDelete(res);
}

}  // namespace
