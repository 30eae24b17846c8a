// Allocation failures across the command cycle: whichever allocation fails,
// the failing command is answered or its socket id's engine ends, nothing
// leaks (the sanitizer build checks), and the agent keeps serving.
#include <gtest/gtest.h>

#include "harness.h"
#include "memfault.h"
#include "runtime/address.h"

using namespace eh;

namespace {
uint16_t freeUdpPort() {
  uint16_t port;
  Fd f = udpBound(&port);
  return port;
}

void addCfg(Command& c, uint32_t kind, uint32_t word) {
  CfgVal* v = cmdSetConfigPush(c.get(), kind);
  if (kind == CFG_PAYLOAD_SIZE) v->payloadSize.period = word;
  if (kind == CFG_VALIDATION_OFFSET) {
    v->validationOffset.payloadType = 2;
    v->validationOffset.offset = word;
  }
}

// Queues the commands of three socket ids: a UDP socket that sends to
// itself and receives (plain, validated, persistent), control commands and a
// Loop; a TCP listener accepting; a TCP socket connecting to it.
void queueScenario(Engine& e) {
  const uint16_t udp = freeUdpPort();
  uint16_t tcp;
  { Fd l = tcpListen(&tcp); }
  Command cu(CMD_CREATE_SOCKET);
  cu->createSocket.socketKind = SOCK_KIND_UDP4;
  e.send(1, cu);
  Command bu(CMD_BIND);
  setAddress(bu->bind.address, "127.0.0.1", udp);
  e.send(1, bu);
  Command sp(CMD_SET_PAYLOAD);
  sp->setPayload.payloadType = 2;
  auto pat = pattern(2000);
  bufAppendMem(&sp->setPayload.payload, pat.data(), uint32_t(pat.size()));
  e.send(1, sp);
  Command sc(CMD_SET_CONFIG);
  addCfg(sc, CFG_PAYLOAD_SIZE, 1000);
  addCfg(sc, CFG_VALIDATION_OFFSET, 0);
  e.send(1, sc);
  Command s(CMD_SEND);
  setAddress(s->send.address, "127.0.0.1", udp);
  SendPart* p = cmdSendPushPart(s.get(), SEND_PART_PAYLOAD);
  p->length = 1000;
  p->payloadType = 2;
  s->send.repeatCount = 2;
  SendVariant* v = cmdSendPushVariant(s.get(), 1);
  v->offset = 999;
  v->increment = 1;
  e.send(1, s);
  Command rv(CMD_RECV);
  RecvPart* q = cmdRecvPushPart(rv.get(), RECV_PART_VALIDATE);
  q->length = 1000;
  q->payloadType = 2;
  q->keepLength = 8;
  rv->recv.timeout = 100;
  e.send(1, rv);
  Command rd(CMD_RECV);
  cmdRecvPushPart(rd.get(), RECV_PART_DATA)->length = 1000;
  rd->recv.recvFrom = 1;
  rd->recv.timeout = 100;
  e.send(1, rd);
  Command cf(CMD_CHECK_FEATURES);
  cmdCheckFeaturesAdd(cf.get(), 1);
  cmdCheckFeaturesAdd(cf.get(), 3);
  e.send(1, cf);
  Command ui(CMD_GET_USER_INFO);
  e.send(1, ui);
  Command gc(CMD_GET_CONFIG);
  cmdGetConfigAdd(gc.get(), 1);
  e.send(1, gc);
  Command loop(CMD_LOOP);
  loop->loop.repeatCount = 2;
  pushLoopCommand(loop, CMD_GET_TIME);
  e.send(1, loop);
  Command rp(CMD_RECV_PERSISTENT);
  cmdRecvPushPart(rp.get(), RECV_PART_DATA)->length = 1000;
  e.send(1, rp);
  Command fetch(CMD_RECV_FETCH);
  fetch->recvFetch.timeout = 100;
  e.send(1, fetch);
  Command close(CMD_CLOSE_SOCKET);
  e.send(1, close);

  Command ct(CMD_CREATE_SOCKET);
  ct->createSocket.socketKind = SOCK_KIND_TCP4;
  e.send(3, ct);
  Command bt(CMD_BIND);
  setAddress(bt->bind.address, "127.0.0.1", tcp);
  bt->bind.listen = 1;
  e.send(3, bt);
  Command acc(CMD_ACCEPT);
  e.send(3, acc);
  e.send(4, ct);
  Command conn(CMD_CONNECT);
  setAddress(conn->connect.address, "127.0.0.1", tcp);
  e.send(4, conn);
}
// Results of a run without failures: 16 on id 1 (the Loop answers itself and
// its two GetTimes, the persistent receive's fetch takes the third
// datagram), 3 on the listener, 2 on the connecting id.
constexpr uint32_t kExpected[3] = {16, 3, 2};
const uint32_t kIds[3] = {1, 3, 4};
}  // namespace

TEST(MemFault, EveryAllocationOfACommandSequence) {
  uint32_t answered = 0, ended = 0;
  auto run = [&](uint32_t failAt, bool* fired) {
    Engine e;
    for (uint32_t id : {1u, 3u, 4u, 9u}) e.open(id);
    e.pump(5);
    queueScenario(e);
    // Results are taken as they come (the harness's own decoding may take
    // an injected failure too; what counts is which socket id they are for).
    if (failAt) memfault::failAt(failAt);
    auto count = [&](int k) { return e.resultsFor(kIds[k]).size(); };
    auto settled = [&](int k) {
      if (count(k) == kExpected[k] || !e.idInUse(kIds[k])) return true;
      // An Accept whose connecting side did not connect waits on.
      if (k != 1 || count(1) != kExpected[1] - 1) return false;
      auto conn = e.resultsFor(kIds[2]);
      const bool connected = conn.size() == kExpected[2] && conn[0]->status() == E_OK && conn[1]->status() == E_OK;
      return !connected && (conn.size() == kExpected[2] || !e.idInUse(kIds[2]));
    };
    e.pumpUntil([&] { return settled(0) && settled(1) && settled(2); }, 3000);
    *fired = failAt && memfault::fired();
    memfault::reset();
    for (int k = 0; k < 3; ++k) {
      if (count(k) == kExpected[k]) {
        ++answered;
        continue;
      }
      ++ended;
      EXPECT_TRUE(settled(k)) << "failure at allocation " << failAt << ": id " << kIds[k] << " answered " << count(k)
                              << " of " << kExpected[k] << " and still runs";
    }
    // The agent still serves: the idle id answers.
    Command t(CMD_GET_TIME);
    e.send(9, t);
    EXPECT_TRUE(e.pumpUntil([&] { return !e.resultsFor(9).empty(); }, 2000)) << "failure at allocation " << failAt;
    if (!e.resultsFor(9).empty()) {
      EXPECT_EQ(e.resultsFor(9)[0]->status(), E_OK);
    }
  };
  bool fired = false;
  run(0, &fired);
  ASSERT_EQ(ended, 0u) << "the sequence does not complete without failures";
  uint32_t n = 1;
  for (; n < 5000; ++n) {
    run(n, &fired);
    if (!fired) break;
  }
  EXPECT_LT(n, 5000u);
  EXPECT_GT(ended, 0u);
  RecordProperty("allocations", int(n - 1));
}

// Allocation failures while datagrams are taken in the background, several
// per turn, and fetched: whichever allocation fails, the id answers its
// fetches (a result that could not be queued is missing, never repeated or
// out of order) or its engine ends; nothing leaks, and the agent serves on.
TEST(MemFault, BackgroundReceivesAndFetches) {
  constexpr uint32_t kDatagrams = 16;
  auto run = [&](uint32_t failAt, bool* fired) {
    Engine e;
    e.open(1);
    e.open(9);
    Command cu(CMD_CREATE_SOCKET);
    cu->createSocket.socketKind = SOCK_KIND_UDP4;
    e.send(1, cu);
    Command bu(CMD_BIND);
    setAddress(bu->bind.address, "127.0.0.1", 0);
    e.send(1, bu);
    Command rp(CMD_RECV_PERSISTENT);
    cmdRecvPushPart(rp.get(), RECV_PART_DATA)->length = 64;
    RecvPart* v = cmdRecvPushPart(rp.get(), RECV_PART_VALIDATE);
    v->length = 64;
    v->payloadType = 3;
    v->keepLength = 8;
    e.send(1, rp);
    if (e.waitResults(3) != 3u) return;
    const uint16_t port = e.results[1]->res.bind.port;
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (failAt) memfault::failAt(failAt);
    for (uint32_t seq = 1; seq <= kDatagrams; ++seq) {
      uint8_t d[100];
      memset(d, int(seq), sizeof d);
      sendto(s.fd, d, seq % 2 ? 100 : 30, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (seq % 8 == 0) e.pump(2);
    }
    Command fetch(CMD_RECV_FETCH);
    fetch->recvFetch.timeout = 30;
    uint32_t fetches = 0;  // the harness's own queueing may take the failure
    for (uint32_t i = 0; i < kDatagrams; ++i) fetches += e.send(1, fetch) ? 1 : 0;
    e.pumpUntil([&] { return e.resultsFor(1).size() == 3 + fetches || !e.idInUse(1); }, 3000);
    *fired = failAt && memfault::fired();
    memfault::reset();
    auto r = e.resultsFor(1);
    EXPECT_TRUE(r.size() == 3 + fetches || !e.idInUse(1)) << "failure at allocation " << failAt;
    uint32_t last = 0;
    for (size_t i = 3; i < r.size(); ++i) {
      const Res& f = r[i]->res;
      if (f.status != E_OK || f.recv.timedOut || f.recv.parts.count != 2 ||
          bufGetLength(&f.recv.parts.items[0].data) == 0)
        continue;  // not fetched, or not decoded by the harness itself
      const uint32_t seq = bufGetData(&f.recv.parts.items[0].data)[0];
      EXPECT_GT(seq, last) << "failure at allocation " << failAt;
      EXPECT_EQ(f.recv.received, seq % 2 ? 100u : 30u) << "failure at allocation " << failAt;
      EXPECT_EQ(bufGetLength(&f.recv.parts.items[0].data), seq % 2 ? 64u : 30u) << "failure at allocation " << failAt;
      last = seq;
    }
    Command t(CMD_GET_TIME);
    e.send(9, t);
    EXPECT_TRUE(e.pumpUntil([&] { return !e.resultsFor(9).empty(); }, 2000)) << "failure at allocation " << failAt;
  };
  bool fired = false;
  run(0, &fired);
  uint32_t n = 1;
  for (; n < 2000; ++n) {
    run(n, &fired);
    if (!fired) break;
  }
  EXPECT_LT(n, 2000u);
  RecordProperty("allocations", int(n - 1));
}
