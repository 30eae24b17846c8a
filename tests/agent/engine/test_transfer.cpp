// Send and receive commands: buffers, variants, stamps, pacing, receive
// layout, time-outs, validation and the persistent receive.
#include <gtest/gtest.h>

#include <functional>

#include "engine/vxe.h"
#include "engine/vxecontext.h"
#include "engine/vxtestbuf.h"
#include "harness.h"
#include "link/linkmgr.h"
#include "runtime/timevalue.h"

using namespace eh;

namespace {
void create(Engine& e, uint32_t sid, uint32_t kind) {
  Command c(CMD_CREATE_SOCKET);
  c->createSocket.socketKind = kind;
  e.send(sid, c);
}
void bindTo(Engine& e, uint32_t sid, uint16_t port) {
  Command b(CMD_BIND);
  setAddress(b->bind.address, "127.0.0.1", port);
  e.send(sid, b);
}
void connectTo(Engine& e, uint32_t sid, uint16_t port) {
  Command c(CMD_CONNECT);
  setAddress(c->connect.address, "127.0.0.1", port);
  e.send(sid, c);
}
void setConfig(Engine& e, uint32_t sid, const CfgVal& v) {
  Command c(CMD_SET_CONFIG);
  *cmdSetConfigPush(c.get(), v.kind) = v;
  e.send(sid, c);
}
CfgVal dataRate(uint32_t rate, uint32_t total, uint32_t perSend) {
  CfgVal v;
  cfgValInit(&v, CFG_DATA_RATE);
  v.dataRate.rate = rate;
  v.dataRate.totalBytes = total;
  v.dataRate.sendBytes = perSend;
  return v;
}
void addData(Command& s, const std::vector<uint8_t>& bytes) {
  SendPart* p = cmdSendPushPart(s.get(), SEND_PART_DATA);
  bufAppendMem(&p->data, bytes.data(), uint32_t(bytes.size()));
}
void addPayload(Command& s, uint32_t length, uint32_t type, uint32_t offset, int32_t step = 0) {
  SendPart* p = cmdSendPushPart(s.get(), SEND_PART_PAYLOAD);
  p->length = length;
  p->payloadType = type;
  p->offset = offset;
  p->step = step;
}
void setPayload(Engine& e, uint32_t sid, uint32_t type, const std::vector<uint8_t>& bytes) {
  Command c(CMD_SET_PAYLOAD);
  c->setPayload.payloadType = type;
  bufAppendMem(&c->setPayload.payload, bytes.data(), uint32_t(bytes.size()));
  e.send(sid, c);
}
RecvPart* addRecv(Command& r, uint32_t kind, uint32_t length, uint32_t type = 0, uint32_t keep = 0) {
  RecvPart* p = cmdRecvPushPart(r.get(), kind);
  p->length = length;
  p->payloadType = type;
  p->keepLength = keep;
  return p;
}
std::vector<uint8_t> bytesOf(const Buf& b) {
  return std::vector<uint8_t>(bufGetData(&b), bufGetData(&b) + bufGetLength(&b));
}

// Datagrams waiting on a socket.
std::vector<std::vector<uint8_t>> datagrams(int fd) {
  std::vector<std::vector<uint8_t>> v;
  uint8_t b[70000];
  for (;;) {
    ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n < 0) return v;
    v.emplace_back(b, b + n);
  }
}
void sendTo(int fd, uint16_t port, const std::vector<uint8_t>& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A UDP socket id connected to a test peer; returns the peer.
Fd udpSender(Engine& e, uint32_t sid) {
  uint16_t port;
  Fd peer = udpBound(&port);
  size_t before = e.results.size();
  create(e, sid, SOCK_KIND_UDP4);
  connectTo(e, sid, port);
  e.waitResults(before + 2);
  return peer;
}
// A UDP socket id bound to a port; returns the port.
uint16_t udpReceiver(Engine& e, uint32_t sid) {
  size_t before = e.results.size();
  create(e, sid, SOCK_KIND_UDP4);
  bindTo(e, sid, 0);
  e.waitResults(before + 2);
  return e.results.back()->res.bind.port;
}
// A UDP socket id bound to a port, with a ReceivePersistent of one data
// part of `length` bytes; returns the port.
uint16_t persistentReceiver(Engine& e, uint32_t sid, uint32_t length) {
  const uint16_t port = udpReceiver(e, sid);
  Command rp(CMD_RECV_PERSISTENT);
  addRecv(rp, RECV_PART_DATA, length);
  const size_t before = e.results.size();
  e.send(sid, rp);
  e.waitResults(before + 1);
  return port;
}
// A stream socket id connected to a test peer.
Fd tcpPeer(Engine& e, uint32_t sid) {
  uint16_t port;
  Fd l = tcpListen(&port);
  size_t before = e.results.size();
  create(e, sid, SOCK_KIND_TCP4);
  connectTo(e, sid, port);
  e.waitResults(before + 2);
  Fd peer;
  e.pumpUntil(
      [&] {
        peer = tcpAcceptNb(l.fd);
        return peer.fd >= 0;
      },
      2000);
  return peer;
}
uint64_t peNow(Engine& e) {
  TimeValue now;
  timeValueInitFromSysTime(&now);
  return vxLmTimeValueToPeTime(e.adapter, &now);
}
}  // namespace

TEST(Send, RepeatCountSendsOnePlusThatManyBuffers) {
  Engine e;
  e.open(1);
  Fd peer = tcpPeer(e, 1);
  Command once(CMD_SEND), four(CMD_SEND);
  addData(once, {1, 2, 3, 4, 5});
  addData(four, {9, 8, 7});
  four->send.repeatCount = 3;
  e.send(1, once);
  e.send(1, four);
  ASSERT_EQ(e.waitResults(4), 4u);
  EXPECT_EQ(e.results[2]->status(), E_OK);
  EXPECT_EQ(e.results[3]->status(), E_OK);
  std::vector<uint8_t> got;
  e.pumpUntil(
      [&] {
        readAvailable(peer.fd, &got);
        return got.size() >= 17;
      },
      2000);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 9, 8, 7, 9, 8, 7, 9, 8, 7, 9, 8, 7}));
}

TEST(Send, VariantsStepBeforeEachRepetition) {
  Engine e;
  e.open(1);
  Fd peer = udpSender(e, 1);
  // 16-bit counter at 0, +1 mod 3, over a buffer starting 00 02: 2, 0, 1, 2;
  // an 8-bit one at 2 stepping -1 from 0x10; a 32-bit one at 3, +0x10000.
  Command s(CMD_SEND);
  addData(s, {0x00, 0x02, 0x10, 0, 0, 0, 5, 0xEE});
  s->send.repeatCount = 3;
  SendVariant* v = cmdSendPushVariant(s.get(), 2);
  v->offset = 0;
  v->modulus = 3;
  v->increment = 1;
  v = cmdSendPushVariant(s.get(), 1);
  v->offset = 2;
  v->increment = -1;
  v = cmdSendPushVariant(s.get(), 3);
  v->offset = 3;
  v->increment = 0x10000;
  e.send(1, s);
  ASSERT_EQ(e.waitResults(3), 3u);
  ASSERT_EQ(e.results[2]->status(), E_OK);
  std::vector<std::vector<uint8_t>> d;
  e.pumpUntil(
      [&] {
        for (auto& x : datagrams(peer.fd)) d.push_back(x);
        return d.size() >= 4;
      },
      2000);
  ASSERT_EQ(d.size(), 4u);
  const uint8_t want16[4] = {2, 0, 1, 2};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(d[i].size(), 8u);
    EXPECT_EQ(d[i][0], 0);
    EXPECT_EQ(d[i][1], want16[i]) << i;
    EXPECT_EQ(d[i][2], uint8_t(0x10 - i)) << i;
    EXPECT_EQ(d[i][4], uint8_t(i)) << i;  // 0x00000005 + i * 0x10000
    EXPECT_EQ(d[i][6], 5);
    EXPECT_EQ(d[i][7], 0xEE);
  }
}

// Each build moves the window on by its length plus the (signed) step,
// modulo the pattern's period, also from offsets near 2^32.
TEST(Send, PayloadWindowsMoveOnAndStampsAreWritten) {
  const struct {
    uint32_t offset;
    int32_t step;
  } cases[] = {{50, 10}, {50, -10}, {50, -40100}, {0xFFFFFF00u, 0}};
  for (auto [offset, step] : cases) {
    SCOPED_TRACE(testing::Message() << offset << " " << step);
    Engine e;
    e.open(1);
    auto pat = pattern(49152, 7);
    setPayload(e, 1, 2, pat);
    e.waitResults(1);
    Fd peer = udpSender(e, 1);
    CfgVal ts;
    cfgValInit(&ts, CFG_TIMESTAMP64);
    ts.timestamp64.position = 20000;
    setConfig(e, 1, ts);
    Command s(CMD_SEND);
    addPayload(s, 40000, 2, offset, step);
    s->send.repeatCount = 1;
    const uint64_t before = peNow(e);
    e.send(1, s);
    ASSERT_EQ(e.waitResults(5), 5u);
    ASSERT_EQ(e.results[4]->status(), E_OK);
    const uint64_t after = peNow(e);
    std::vector<std::vector<uint8_t>> d;
    e.pumpUntil(
        [&] {
          for (auto& x : datagrams(peer.fd)) d.push_back(x);
          return d.size() >= 2;
        },
        2000);
    ASSERT_EQ(d.size(), 2u);
    const int64_t next = (int64_t(offset) + 40000 + step) % 49152;
    const uint32_t starts[2] = {offset % 49152, uint32_t(next < 0 ? next + 49152 : next)};
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(d[k].size(), 40000u);
      uint64_t t = 0;
      for (int i = 0; i < 8; ++i) t = (t << 8) | d[k][20000 + i];
      EXPECT_GE(t, before);
      EXPECT_LE(t, after);
      for (uint32_t i = 0; i < 40000; ++i) {
        if (i >= 20000 && i < 20008) continue;
        ASSERT_EQ(d[k][i], pat[(starts[k] + i) % 49152]) << k << " " << i;
      }
    }
    // The stamps went into private pages: the payload is untouched.
    EXPECT_EQ(memcmp(bufGetData(vxTestPayloadBuf(2)), pat.data(), pat.size()), 0);
  }
}

// A Send whose windows stay put (length + step a whole number of periods)
// goes on with the list it built, writing only its stamp and variants anew;
// a payload set meanwhile by another socket id shows from the next buffer on.
TEST(Send, UnmovedWindowsGiveTheSameBytesUntilThePayloadChanges) {
  Engine e;
  e.open(1);
  e.open(2);
  const auto a = pattern(1000, 3), b = pattern(1000, 9);
  setPayload(e, 1, 2, a);
  e.waitResults(1);
  Fd peer = udpSender(e, 1);
  CfgVal ts;
  cfgValInit(&ts, CFG_TIMESTAMP64);
  ts.timestamp64.position = 500;
  setConfig(e, 1, ts);
  setConfig(e, 1, dataRate(80320, 4 * 1004, 1004));  // a buffer every 100 ms
  Command s(CMD_SEND);
  addPayload(s, 600, 2, 1300, 400);  // 600 + 400: one period on
  addPayload(s, 400, 2, 900, 600);   // the rest of the pattern, wrapping
  addData(s, {0, 0, 0, 7});
  s->send.sendSize = 1004;
  s->send.repeatCount = 3;
  SendVariant* v = cmdSendPushVariant(s.get(), 3);
  v->offset = 1000;
  v->increment = 1;
  e.send(1, s);
  std::vector<std::vector<uint8_t>> d;
  bool swapped = false;
  e.pumpUntil(
      [&] {
        for (auto& x : datagrams(peer.fd)) d.push_back(x);
        if (d.size() == 2 && !swapped) {
          setPayload(e, 2, 2, b);  // between the second buffer and the third
          swapped = true;
        }
        return d.size() >= 4;
      },
      3000);
  ASSERT_EQ(e.waitResults(7), 7u);
  EXPECT_EQ(e.results[5]->status(), E_OK);  // the Send
  EXPECT_EQ(e.results[6]->status(), E_OK);  // the SetPayload of id 2
  ASSERT_EQ(d.size(), 4u);
  uint64_t last = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(d[k].size(), 1004u);
    const auto& pat = k < 2 ? a : b;
    for (uint32_t i = 0; i < 1000; ++i) {
      if (i >= 500 && i < 508) continue;
      ASSERT_EQ(d[k][i], pat[(300 + i) % 1000]) << i;
    }
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = (t << 8) | d[k][500 + i];
    EXPECT_GT(t, last);
    last = t;
    EXPECT_EQ(d[k][1003], uint8_t(7 + k));
  }
}

TEST(Send, Kind6StampCountsClockTicksSinceTheBase) {
  Engine e;
  e.open(1);
  Fd peer = udpSender(e, 1);
  CfgVal ts;
  cfgValInit(&ts, CFG_TIMESTAMP32);
  ts.timestamp32.position = 2;
  ts.timestamp32.clockRate = 1000;               // ms ticks
  ts.timestamp32.baseTime = peNow(e) - 5000000;  // 5 s ago
  setConfig(e, 1, ts);
  Command s(CMD_SEND);
  addData(s, {0xAA, 0xBB, 0, 0, 0, 0, 0xCC});
  e.send(1, s);
  ASSERT_EQ(e.waitResults(4), 4u);
  std::vector<std::vector<uint8_t>> d;
  e.pumpUntil(
      [&] {
        for (auto& x : datagrams(peer.fd)) d.push_back(x);
        return !d.empty();
      },
      2000);
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(d[0].size(), 7u);
  const uint32_t v = uint32_t(d[0][2]) << 24 | uint32_t(d[0][3]) << 16 | uint32_t(d[0][4]) << 8 | d[0][5];
  EXPECT_GE(v, 5000u);
  EXPECT_LT(v, 6000u);
  EXPECT_EQ(d[0][0], 0xAA);
  EXPECT_EQ(d[0][6], 0xCC);
}

TEST(Send, PacingFollowsTheConfiguredRate) {
  Engine e;
  e.open(1);
  Fd peer = udpSender(e, 1);
  // 8000 bit/s, 1000 bytes in sends of 100: one second.
  setConfig(e, 1, dataRate(8000, 1000, 100));
  Command s(CMD_SEND);
  addData(s, std::vector<uint8_t>(100, 0x5A));
  s->send.sendSize = 100;
  s->send.repeatCount = 9;
  e.send(1, s);
  ASSERT_EQ(e.waitResults(4, 5000), 4u);
  const Res& r = e.results[3]->res;
  ASSERT_EQ(r.status, E_OK);
  const double ms = double(r.endTime - r.startTime) / 1000.0;
  EXPECT_GT(ms, 900);
  EXPECT_LT(ms, 1600);  // late only by what a loaded machine or an emulator adds
  EXPECT_EQ(datagrams(peer.fd).size(), 10u);
  // The total reached: further sends are not paced.
  Command more(CMD_SEND);
  addData(more, std::vector<uint8_t>(100, 1));
  more->send.sendSize = 100;
  more->send.repeatCount = 19;
  e.send(1, more);
  ASSERT_EQ(e.waitResults(5, 5000), 5u);
  EXPECT_LT(e.results[4]->res.endTime - e.results[4]->res.startTime, 100000u);
}

TEST(Send, EightMegabitsForOneSecond) {
  Engine e;
  e.open(1);
  Fd peer = udpSender(e, 1);
  int big = 4 << 20;
  setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setConfig(e, 1, dataRate(8000000, 1000000, 1000));
  Command s(CMD_SEND);
  addPayload(s, 1000, 1, 0);
  s->send.sendSize = 1000;
  s->send.repeatCount = 999;
  e.send(1, s);
  size_t got = 0;
  e.pumpUntil(
      [&] {
        got += datagrams(peer.fd).size();
        return e.results.size() >= 4;
      },
      5000);
  ASSERT_EQ(e.results.size(), 4u);
  const Res& r = e.results[3]->res;
  ASSERT_EQ(r.status, E_OK);
  const double ms = double(r.endTime - r.startTime) / 1000.0;
  EXPECT_GT(ms, 950);
  EXPECT_LT(ms, 1600);
  got += datagrams(peer.fd).size();
  EXPECT_EQ(got, 1000u);
}

TEST(Send, SendSilentSleepsWithoutSending) {
  Engine e;
  e.open(1);
  Fd peer = udpSender(e, 1);
  setConfig(e, 1, dataRate(8000, 2000, 1000));
  Command s(CMD_SEND_SILENT);
  s->sendSilent.stepSize = 1000;
  s->sendSilent.stepCount = 1;
  e.send(1, s);
  ASSERT_EQ(e.waitResults(4, 5000), 4u);
  const Res& r = e.results[3]->res;
  EXPECT_EQ(r.status, E_OK);
  const double ms = double(r.endTime - r.startTime) / 1000.0;
  EXPECT_GT(ms, 1900);
  EXPECT_LT(ms, 2800);
  EXPECT_TRUE(datagrams(peer.fd).empty());
}

// A controller may end a record after any field: the fields it leaves out
// take their absent values and the command runs.
TEST(Send, RecordsEndingEarlyStillRun) {
  using B = std::vector<uint8_t>;
  auto S = [](uint8_t tag, const B& content) {
    const uint32_t n = uint32_t(content.size());
    B out{tag, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  auto cat = [](B a, const B& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Engine e;
  e.open(1);
  Fd peer = udpSender(e, 1);
  // SetConfig: one data-rate value carrying only its rate.
  e.sendRaw(1, S(CMD_SET_CONFIG, cat({0x89, 1, 0x8D, 0, 0, 0, 1}, S(CFG_DATA_RATE, {0x86, 0, 0x0F, 0x42, 0x40}))));
  // Send: no address, one payload part without its step; the record ends
  // after the parts.
  e.sendRaw(1, S(CMD_SEND, cat({0x89, 1, 0x80, 0x8D, 0, 0, 0, 1},
                               S(SEND_PART_PAYLOAD, {0x86, 0, 0, 0, 100, 0x82, 1, 0x86, 0, 0, 0, 0}))));
  e.sendRaw(1, S(CMD_GET_TIME, {}));  // reportResult absent: false
  ASSERT_EQ(e.waitResults(4), 4u);
  e.pump(20);
  ASSERT_EQ(e.results.size(), 4u) << "the GetTime that does not ask for its result";
  EXPECT_EQ(e.results[2]->type(), uint32_t(CMD_SET_CONFIG));
  EXPECT_EQ(e.results[2]->status(), E_OK);
  EXPECT_EQ(e.results[3]->type(), uint32_t(CMD_SEND));
  EXPECT_EQ(e.results[3]->status(), E_OK);
  ASSERT_NE(e.context(1), nullptr);
  EXPECT_EQ(e.context(1)->dataRate.rate, 1000000u);
  EXPECT_EQ(e.context(1)->dataRate.totalBytes, 0u);
  auto got = datagrams(peer.fd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<uint8_t>(100, 0));
  EXPECT_TRUE(e.idInUse(1));
}

// Whether another socket id gets a GetTime answered within ms while a
// command of the first keeps running.
bool otherIdAnswered(Engine& e, uint32_t other, uint32_t ms) {
  Command t(CMD_GET_TIME);
  const size_t before = e.resultsFor(other).size();
  e.send(other, t);
  return e.pumpUntil([&] { return e.resultsFor(other).size() > before; }, ms);
}

// Transfers that never wait on their own (a datagram socket that always
// takes the next datagram, pacing too fine ever to sleep) yield after a
// turn: another socket id is served, and the link's loss ends them.
TEST(Send, EndlessTransfersYieldAndEndWithTheLink) {
  struct Case {
    const char* what;
    std::function<void(Engine&, Fd&)> start;
  } cases[] = {
      {"datagrams repeated 2^32 times on the only socket",
       [](Engine& e, Fd& peer) {
         peer = udpSender(e, 1);
         Command s(CMD_SEND);
         addData(s, std::vector<uint8_t>(64, 0x5A));
         s->send.repeatCount = 0xFFFFFFFF;
         e.send(1, s);
       }},
      {"SendSilent whose steps are too small to sleep",
       [](Engine& e, Fd&) {
         setConfig(e, 1, dataRate(0xFFFFFFFF, 0xFFFFFFFF, 1));
         Command s(CMD_SEND_SILENT);
         s->sendSilent.stepSize = 1;
         s->sendSilent.stepCount = 0xFFFFFFFF;
         e.send(1, s);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Engine e;
    e.open(1);
    e.open(2);
    Fd peer;
    k.start(e, peer);
    Command queued(CMD_GET_TIME);
    e.send(1, queued);  // waits behind the transfer
    e.pump(50);
    const size_t before = e.resultsFor(1).size();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(otherIdAnswered(e, 2, 1000));
    EXPECT_EQ(e.resultsFor(1).size(), before) << "still running";
    testing::internal::CaptureStdout();
    e.abortAll();
    fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("E_INTR. socketId = 1 [0x1]"), std::string::npos);
    EXPECT_EQ(e.flowCount(), 0u);
  }
}

// Every 32-bit step count: steps after the 2^32nd are not taken again (the
// count of steps done does not wrap); unpaced steps do nothing and end at once.
TEST(Send, SendSilentOverEveryStepCountEnds) {
  Engine e;
  e.open(1);
  Command s(CMD_SEND_SILENT);
  s->sendSilent.stepSize = 1000;
  s->sendSilent.stepCount = 0xFFFFFFFF;
  e.send(1, s);
  ASSERT_EQ(e.waitResults(1, 2000), 1u);
  EXPECT_EQ(e.results[0]->status(), E_OK);
  // Paced until the total is reached, then the rest at once.
  setConfig(e, 1, dataRate(8000, 1000, 1000));
  e.send(1, s);
  ASSERT_EQ(e.waitResults(3, 5000), 3u);
  const Res& r = e.results[2]->res;
  EXPECT_EQ(r.status, E_OK);
  EXPECT_GT(r.endTime - r.startTime, 900000u);
  EXPECT_LT(r.endTime - r.startTime, 2000000u);
}

TEST(Send, BuffersTooLargeOrBrokenAreRefused) {
  Engine e;
  e.open(1);
  Fd peer = udpSender(e, 1);
  Command huge(CMD_SEND);
  for (int i = 0; i < 3; ++i) addPayload(huge, 30u << 20, 1, 0);  // 90 MiB
  Command badType(CMD_SEND);
  addPayload(badType, 10, 4, 0);
  Command empty2(CMD_SEND);
  addPayload(empty2, 10, 2, 0);  // type 2 has no payload yet
  e.send(1, huge);
  e.send(1, badType);
  e.send(1, empty2);
  ASSERT_EQ(e.waitResults(5), 5u);
  EXPECT_EQ(e.results[2]->status(), E_NORESOURCES);
  EXPECT_EQ(e.results[3]->status(), E_NOTSUPPORTED);
  EXPECT_EQ(e.results[4]->status(), E_INVAL);
  EXPECT_TRUE(datagrams(peer.fd).empty());
}

TEST(Receive, StreamReceivesExactlyThePartsLength) {
  Engine e;
  e.open(1);
  Fd peer = tcpPeer(e, 1);
  auto data = pattern(200, 3);
  send(peer.fd, data.data(), data.size(), 0);
  Command r(CMD_RECV);
  addRecv(r, RECV_PART_DATA, 100);
  addRecv(r, RECV_PART_DATA, 50);
  Command rest(CMD_RECV);
  addRecv(rest, RECV_PART_DATA, 50);
  e.send(1, r);
  e.send(1, rest);
  ASSERT_EQ(e.waitResults(4), 4u);
  const ResRecv& a = e.results[2]->res.recv;
  EXPECT_EQ(e.results[2]->status(), E_OK);
  EXPECT_EQ(a.received, 150u);
  ASSERT_EQ(a.parts.count, 2u);
  EXPECT_EQ(bytesOf(a.parts.items[0].data), std::vector<uint8_t>(data.begin(), data.begin() + 100));
  EXPECT_EQ(bytesOf(a.parts.items[1].data), std::vector<uint8_t>(data.begin() + 100, data.begin() + 150));
  EXPECT_EQ(bytesOf(e.results[3]->res.recv.parts.items[0].data), std::vector<uint8_t>(data.begin() + 150, data.end()));
}

TEST(Receive, DatagramsAreCutToTheParts) {
  Engine e;
  e.open(1);
  const uint16_t port = udpReceiver(e, 1);
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  Command r(CMD_RECV);
  addRecv(r, RECV_PART_DATA, 1000);
  r->recv.recvFrom = 1;
  e.send(1, r);
  e.send(1, r);
  sendTo(s.fd, port, pattern(200));
  sendTo(s.fd, port, pattern(1200));
  ASSERT_EQ(e.waitResults(4), 4u);
  const ResRecv& a = e.results[2]->res.recv;
  EXPECT_EQ(a.received, 200u);
  ASSERT_EQ(a.parts.count, 1u);
  EXPECT_EQ(bufGetLength(&a.parts.items[0].data), 200u);
  EXPECT_STREQ(addressGetAddrStr(a.remoteAddress), "127.0.0.1");
  EXPECT_EQ(e.results[3]->res.recv.received, 1000u);
}

TEST(Receive, TimeOutAndPeerClose) {
  Engine e;
  e.open(1);
  Fd peer = tcpPeer(e, 1);
  Command r(CMD_RECV, false);
  addRecv(r, RECV_PART_DATA, 10);
  r->recv.timeout = 300;
  e.send(1, r);
  const int64_t t0 = nowMs();
  ASSERT_EQ(e.waitResults(3), 3u);  // reported although unreported on success: it timed out
  EXPECT_GE(nowMs() - t0, 280);
  const Res& a = e.results[2]->res;
  EXPECT_EQ(a.status, E_OK);
  EXPECT_EQ(a.recv.timedOut, 1u);
  EXPECT_EQ(a.recv.received, 0u);
  ASSERT_EQ(a.recv.parts.count, 1u);
  EXPECT_EQ(bufGetLength(&a.recv.parts.items[0].data), 0u);
  // Bytes and then the end of stream in one receive: E_OK with what came;
  // the end of stream alone: E_CONNRESET.
  send(peer.fd, "abc", 3, 0);
  shutdown(peer.fd, SHUT_WR);
  e.pump(20);
  Command r2(CMD_RECV);
  addRecv(r2, RECV_PART_DATA, 10);
  e.send(1, r2);
  e.send(1, r2);
  ASSERT_EQ(e.waitResults(5), 5u);
  EXPECT_EQ(e.results[3]->status(), E_OK);
  EXPECT_EQ(e.results[3]->res.recv.received, 3u);
  EXPECT_EQ(e.results[4]->status(), E_CONNRESET);
}

TEST(Receive, ValidationMarksPartsAndDecidesSuppression) {
  Engine e;
  e.open(1);
  auto pat = pattern(4000, 11);
  setPayload(e, 1, 2, pat);
  e.waitResults(1);
  Fd peer = tcpPeer(e, 1);
  CfgVal off;
  cfgValInit(&off, CFG_VALIDATION_OFFSET);
  off.validationOffset.payloadType = 2;
  off.validationOffset.offset = 100;
  setConfig(e, 1, off);
  // A matching window, unreported: suppressed. A damaged one: reported, E_OK.
  std::vector<uint8_t> good(pat.begin() + 100, pat.begin() + 400);
  std::vector<uint8_t> bad(pat.begin() + 400, pat.begin() + 700);
  bad[299] ^= 1;
  Command r(CMD_RECV, false);
  addRecv(r, RECV_PART_VALIDATE, 300, 2, 4);
  send(peer.fd, good.data(), good.size(), 0);
  e.send(1, r);
  e.pump(50);
  send(peer.fd, bad.data(), bad.size(), 0);
  e.send(1, r);
  ASSERT_EQ(e.waitResults(5), 5u);
  const Result& rep = *e.results[4];
  EXPECT_EQ(rep.status(), E_OK);
  EXPECT_EQ(rep.res.skippedResults, 1u);
  ASSERT_EQ(rep.res.recv.parts.count, 1u);
  EXPECT_EQ(rep.res.recv.parts.items[0].valid, 0u);
  EXPECT_EQ(bytesOf(rep.res.recv.parts.items[0].data), std::vector<uint8_t>(bad.begin(), bad.begin() + 4));
  // Type 3 is never validated.
  setPayload(e, 1, 3, {1, 2, 3});
  Command r3(CMD_RECV);
  addRecv(r3, RECV_PART_VALIDATE, 5, 3, 2);
  send(peer.fd, "zzzzz", 5, 0);
  e.send(1, r3);
  ASSERT_EQ(e.waitResults(7), 7u);
  EXPECT_EQ(e.results[6]->res.recv.parts.items[0].valid, 1u);
  EXPECT_EQ(bytesOf(e.results[6]->res.recv.parts.items[0].data), (std::vector<uint8_t>{'z', 'z'}));
}

TEST(Receive, KeptBytesRunFromThePartOnAsFarAsTheyCame) {
  Engine e;
  e.open(1);
  Fd peer = tcpPeer(e, 1);
  setPayload(e, 1, 3, {9});
  e.waitResults(3);
  // A validated part of 4 bytes keeping 6: the two bytes after it come too.
  // Then only 5 bytes arrive before the time-out: at most those are kept.
  Command whole(CMD_RECV);
  addRecv(whole, RECV_PART_VALIDATE, 4, 3, 6);
  addRecv(whole, RECV_PART_DATA, 4);
  Command cut(CMD_RECV);
  addRecv(cut, RECV_PART_VALIDATE, 4, 3, 100);
  addRecv(cut, RECV_PART_DATA, 4);
  cut->recv.timeout = 100;
  send(peer.fd, "abcdefghABCDE", 13, 0);
  e.send(1, whole);
  e.send(1, cut);
  ASSERT_EQ(e.waitResults(5), 5u);
  auto str = [](const Buf& b) { return std::string(bufGetData(&b), bufGetData(&b) + bufGetLength(&b)); };
  const ResRecv& a = e.results[3]->res.recv;
  ASSERT_EQ(a.parts.count, 2u);
  EXPECT_EQ(str(a.parts.items[0].data), "abcdef");
  EXPECT_EQ(str(a.parts.items[1].data), "efgh");
  const ResRecv& b = e.results[4]->res.recv;
  EXPECT_EQ(b.timedOut, 1u);
  EXPECT_EQ(b.received, 5u);
  ASSERT_EQ(b.parts.count, 2u);
  EXPECT_EQ(str(b.parts.items[0].data), "ABCDE");
  EXPECT_EQ(str(b.parts.items[1].data), "E");
}

TEST(Receive, RunningOffsetsCarryOverReceives) {
  Engine e;
  e.open(1);
  auto pat = pattern(49152, 5);
  setPayload(e, 1, 2, pat);
  CfgVal period;
  cfgValInit(&period, CFG_PAYLOAD_SIZE);
  period.payloadSize.period = 1000;
  setConfig(e, 1, period);
  e.waitResults(2);
  Fd peer = tcpPeer(e, 1);
  // The sender's stream: the period's pattern repeated, 1800 bytes.
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 1800; ++i) stream.push_back(pat[i % 1000]);
  send(peer.fd, stream.data(), stream.size(), 0);
  Command two(CMD_RECV);
  addRecv(two, RECV_PART_VALIDATE, 600, 2);
  addRecv(two, RECV_PART_VALIDATE, 600, 2);
  Command one(CMD_RECV);
  addRecv(one, RECV_PART_VALIDATE, 600, 2);
  e.send(1, two);
  e.send(1, one);
  ASSERT_EQ(e.waitResults(6), 6u);
  const ResRecv& a = e.results[4]->res.recv;
  ASSERT_EQ(a.parts.count, 2u);
  EXPECT_EQ(a.parts.items[0].valid, 1u);                       // offset 0
  EXPECT_EQ(a.parts.items[1].valid, 1u);                       // offset 600
  EXPECT_EQ(e.results[5]->res.recv.parts.items[0].valid, 1u);  // offset 200
  EXPECT_EQ(e.context(1)->validation.running[1], 800u);
}

TEST(Receive, PersistentReceiveQueuesResultsForFetches) {
  Engine e;
  e.open(1);
  const uint16_t port = udpReceiver(e, 1);
  Command fetchFirst(CMD_RECV_FETCH);
  e.send(1, fetchFirst);
  Command rp(CMD_RECV_PERSISTENT);
  addRecv(rp, RECV_PART_DATA, 100);
  e.send(1, rp);
  ASSERT_EQ(e.waitResults(4), 4u);
  EXPECT_EQ(e.results[2]->status(), E_INVAL);  // no persistent receive yet
  EXPECT_EQ(e.results[3]->type(), uint32_t(CMD_RECV_PERSISTENT));
  EXPECT_EQ(e.results[3]->status(), E_OK);
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  for (uint8_t k = 1; k <= 3; ++k) sendTo(s.fd, port, std::vector<uint8_t>(10 * k, k));
  e.pump(100);
  EXPECT_EQ(e.results.size(), 4u);  // held until fetched
  Command recv(CMD_RECV);
  addRecv(recv, RECV_PART_DATA, 10);
  e.send(1, recv);
  Command fetch(CMD_RECV_FETCH);
  for (int i = 0; i < 3; ++i) e.send(1, fetch);
  Command last(CMD_RECV_FETCH);
  last->recvFetch.timeout = 100;
  e.send(1, last);
  ASSERT_EQ(e.waitResults(9), 9u);
  EXPECT_EQ(e.results[4]->status(), E_INVAL);  // Receive refused meanwhile
  for (int k = 1; k <= 3; ++k) {
    const Result& f = *e.results[4 + k];
    EXPECT_EQ(f.type(), uint32_t(CMD_RECV_FETCH));
    EXPECT_EQ(f.status(), E_OK);
    EXPECT_EQ(f.res.recv.received, uint32_t(10 * k));
    EXPECT_EQ(bytesOf(f.res.recv.parts.items[0].data), std::vector<uint8_t>(10 * k, uint8_t(k)));
  }
  EXPECT_EQ(e.results[8]->res.recv.timedOut, 1u);
  EXPECT_EQ(e.results[8]->res.recv.received, 0u);
  // A fetch waiting when the datagram comes.
  e.send(1, fetch);
  e.pump(30);
  sendTo(s.fd, port, {42});
  ASSERT_EQ(e.waitResults(10), 10u);
  EXPECT_EQ(e.results[9]->res.recv.received, 1u);
}

TEST(Receive, BackgroundReceiveStartsWhenTheIdIsIdleAgain) {
  Engine e;
  e.open(1);
  const uint16_t port = persistentReceiver(e, 1, 100);
  ASSERT_EQ(e.results.size(), 3u);
  e.pump(30);
  // A command runs meanwhile; the background receive armed after it starts
  // after it, not when the first one was armed.
  Command t(CMD_GET_TIME);
  e.send(1, t);
  ASSERT_EQ(e.waitResults(4), 4u);
  const uint64_t getTimeEnd = e.results[3]->res.endTime;
  e.pump(30);
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  sendTo(s.fd, port, {7, 7});
  e.pump(30);
  Command fetch(CMD_RECV_FETCH);
  e.send(1, fetch);
  ASSERT_EQ(e.waitResults(5), 5u);
  const Res& f = e.results[4]->res;
  EXPECT_EQ(f.recv.received, 2u);
  EXPECT_GE(f.startTime, getTimeEnd);
  EXPECT_LE(f.startTime, f.endTime);
}

TEST(Receive, PersistentReceiveInALoopLeavesAnEmptyElement) {
  Engine e;
  e.open(1);
  udpReceiver(e, 1);
  Command loop(CMD_LOOP);
  loop->loop.repeatCount = 2;
  Cmd* rp = pushLoopCommand(loop, CMD_RECV_PERSISTENT);
  RecvPart* p = cmdRecvPushPart(rp, RECV_PART_DATA);
  p->length = 10;
  pushLoopCommand(loop, CMD_GET_TIME);
  e.send(1, loop);
  ASSERT_EQ(e.waitResults(7), 7u);
  EXPECT_EQ(e.results[2]->type(), uint32_t(CMD_LOOP));
  EXPECT_EQ(e.results[3]->type(), uint32_t(CMD_RECV_PERSISTENT));
  EXPECT_EQ(e.results[3]->status(), E_OK);
  EXPECT_EQ(e.results[4]->type(), uint32_t(CMD_GET_TIME));
  EXPECT_EQ(e.results[5]->type(), uint32_t(CMD_RECV_PERSISTENT));
  EXPECT_EQ(e.results[5]->status(), E_NOTSUPPORTED);
  EXPECT_EQ(e.results[6]->type(), uint32_t(CMD_GET_TIME));
}

TEST(Receive, LayoutRefusals) {
  Engine e;
  e.open(1);
  Fd peer = tcpPeer(e, 1);
  Command huge(CMD_RECV);
  addRecv(huge, RECV_PART_DATA, 40u << 20);
  addRecv(huge, RECV_PART_DATA, 40u << 20);
  Command badType(CMD_RECV);
  addRecv(badType, RECV_PART_VALIDATE, 10, 7);
  e.send(1, huge);
  e.send(1, badType);
  ASSERT_EQ(e.waitResults(4), 4u);
  EXPECT_EQ(e.results[2]->status(), E_NORESOURCES);
  EXPECT_EQ(e.results[3]->status(), E_NOTSUPPORTED);
}

// A result carries at most VXE_MAX_RESULT_BYTES: a Receive whose data parts
// and kept bytes (each reaching from its part to the buffer's end) could
// give more is refused before anything is received.
TEST(Receive, ResultsThatCouldCarryTooMuchAreRefused) {
  Engine e;
  e.open(1);
  Fd peer = tcpPeer(e, 1);
  struct Case {
    const char* what;
    std::function<void(Command&)> parts;
    Status want;
  } cases[] = {
      {"data up to the bound", [](Command& r) { addRecv(r, RECV_PART_DATA, VXE_MAX_RESULT_BYTES); }, E_OK},
      {"data beyond it", [](Command& r) { addRecv(r, RECV_PART_DATA, VXE_MAX_RESULT_BYTES + 1); }, E_MSGSIZE},
      {"validated parts keeping nothing", [](Command& r) { addRecv(r, RECV_PART_VALIDATE, 8u << 20, 3); }, E_OK},
      {"many parts each keeping all after it",
       [](Command& r) {
         for (int i = 0; i < 4096; ++i) addRecv(r, RECV_PART_VALIDATE, 1024, 3, 0xFFFFFFFF);
       },
       E_MSGSIZE},
      {"kept bytes that fit",
       [](Command& r) {
         for (int i = 0; i < 63; ++i) addRecv(r, RECV_PART_VALIDATE, 1024, 3, 0xFFFFFFFF);
       },
       E_OK},
  };
  size_t n = e.results.size();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Command r(CMD_RECV);
    k.parts(r);
    r->recv.timeout = 10;
    e.send(1, r);
    ASSERT_EQ(e.waitResults(++n), n);
    EXPECT_EQ(e.results.back()->status(), k.want);
    if (k.want == E_OK) {
      EXPECT_EQ(e.results.back()->res.recv.timedOut, 1u);
    }
  }
}

// Receive buffers, unfetched background results and send tables of all
// socket ids share one pool: what would take it past its bound is refused.
TEST(Receive, TransferPoolIsSharedByAllIds) {
  Engine e;
  e.open(1);
  e.open(2);
  Fd p1 = tcpPeer(e, 1);
  Fd p2 = tcpPeer(e, 2);
  setPayload(e, 2, 1, std::vector<uint8_t>(4096, 1));
  ASSERT_EQ(e.waitResults(5), 5u);
  // Id 1 holds most of the pool with a receive buffer (kept after the
  // receive, for the next one of that size).
  Command big(CMD_RECV);
  addRecv(big, RECV_PART_VALIDATE, VXE_MAX_TRANSFER_POOL - (1u << 20), 3);
  big->recv.timeout = 10;
  e.send(1, big);
  ASSERT_EQ(e.waitResults(6), 6u);
  EXPECT_EQ(e.results[5]->status(), E_OK);
  Command other(CMD_RECV);
  addRecv(other, RECV_PART_VALIDATE, 2u << 20, 3);
  other->recv.timeout = 10;
  Command send(CMD_SEND);
  addPayload(send, 64u << 20, 1, 0);  // its tables: 2 MiB of the pool
  e.send(2, other);
  e.send(2, send);
  ASSERT_EQ(e.waitResults(8), 8u);
  EXPECT_EQ(e.resultsFor(2)[3]->status(), E_NORESOURCES);
  EXPECT_EQ(e.resultsFor(2)[4]->status(), E_NORESOURCES);
  // Id 1 lets go of its buffer (a small receive): the others fit again.
  Command small(CMD_RECV);
  addRecv(small, RECV_PART_DATA, 10);
  small->recv.timeout = 10;
  e.send(1, small);
  ASSERT_EQ(e.waitResults(9), 9u);
  e.send(2, other);
  ASSERT_EQ(e.waitResults(10), 10u);
  EXPECT_EQ(e.resultsFor(2)[5]->status(), E_OK);
  EXPECT_EQ(vxePoolGetBytes(), (2u << 20) + 10u);
  e.abortAll();
  EXPECT_EQ(vxePoolGetBytes(), 0u) << "every share is given back";
}

// Unfetched background results are bounded by bytes as well as by count:
// once they fill the pool, no background receive is armed (the socket
// holds or drops what comes) until they are fetched.
TEST(Receive, UnfetchedBackgroundResultsAreBoundedByBytes) {
  Engine e;
  e.open(1);
  const uint16_t port = persistentReceiver(e, 1, 60000);
  ASSERT_EQ(e.results.size(), 3u);
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  const uint32_t sent = VXE_MAX_TRANSFER_POOL / 60000 + 20;
  for (uint32_t i = 0; i < sent; ++i) {
    sendTo(s.fd, port, std::vector<uint8_t>(60000, uint8_t(i)));
    e.pump(2);
  }
  e.pump(50);
  EXPECT_LE(vxePoolGetBytes(), VXE_MAX_TRANSFER_POOL);
  // Fetch what is there: fewer than were sent, all complete and in order.
  Command fetch(CMD_RECV_FETCH);
  fetch->recvFetch.timeout = 50;
  uint32_t got = 0;
  for (;;) {
    e.send(1, fetch);
    ASSERT_EQ(e.waitResults(3 + got + 1), 3 + got + 1);
    const Res& r = e.results.back()->res;
    if (r.recv.timedOut) break;
    EXPECT_EQ(r.recv.received, 60000u);
    ++got;
  }
  EXPECT_GT(got, 100u);
  EXPECT_LT(got, sent);
  // Fetched, they make room: background receives go on.
  sendTo(s.fd, port, std::vector<uint8_t>(60000, 7));
  e.pump(30);
  e.send(1, fetch);
  ASSERT_EQ(e.waitResults(3 + got + 2), 3 + got + 2);
  EXPECT_EQ(e.results.back()->res.recv.received, 60000u);
}

namespace {
// A datagram of `size` bytes (at least 4) carrying the sequence number seq
// in its first four bytes, then bytes derived from it.
std::vector<uint8_t> seqDatagram(uint32_t seq, uint32_t size) {
  std::vector<uint8_t> d(size);
  for (uint32_t i = 0; i < size; ++i) d[i] = uint8_t(seq * 31 + i);
  d[0] = uint8_t(seq >> 24);
  d[1] = uint8_t(seq >> 16);
  d[2] = uint8_t(seq >> 8);
  d[3] = uint8_t(seq);
  return d;
}
uint32_t seqOf(const Res& r) {
  const Buf& b = r.recv.parts.items[0].data;
  if (bufGetLength(&b) < 4) return 0;
  const uint8_t* p = bufGetData(&b);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

// Datagrams that wait in a burst are taken several per turn; every one
// gives exactly one result, fetched in arrival order, whether it was queued
// before its fetch came or a fetch was waiting for it; each result holds
// exactly its own datagram's bytes. A controller's accounting over the
// sequence numbers is therefore exact: the datagrams left out, repeated or
// swapped on the way are what it sees missing, repeated or out of order.
TEST(Receive, BurstsAreAnsweredInOrderWithNothingLost) {
  Engine e;
  e.open(1);
  const uint16_t port = persistentReceiver(e, 1, 1500);
  Command opt(CMD_SET_SOCK_OPT);
  SockOpt* o = cmdSetSockOptPush(opt.get(), SOCK_OPT_RCVBUF);
  o->value = 4u << 20;
  e.send(1, opt);
  ASSERT_EQ(e.waitResults(4), 4u);
  ASSERT_EQ(e.results[3]->status(), E_OK);
  // What goes on the wire: 1..700 with 5 left out, 2 sent twice and one
  // pair swapped; sizes vary, so each result must hold only its own bytes.
  std::vector<uint32_t> wire;
  for (uint32_t seq = 1; seq <= 700; ++seq) {
    if (seq % 131 == 0) continue;
    wire.push_back(seq);
    if (seq == 200 || seq == 555) wire.push_back(seq);
  }
  std::swap(wire[300], wire[301]);
  auto sizeOf = [](uint32_t seq) { return 4 + (seq * 37) % 1400; };
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  Command fetch(CMD_RECV_FETCH);
  fetch->recvFetch.timeout = 200;
  size_t fetches = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    sendTo(s.fd, port, seqDatagram(wire[i], sizeOf(wire[i])));
    // Fetches go out in bunches, behind the datagrams and ahead of them.
    if (i % 50 == 49) {
      for (int k = 0; k < 40; ++k, ++fetches) e.send(1, fetch);
      e.pump(2);
    }
  }
  while (fetches < wire.size()) {
    e.send(1, fetch);
    ++fetches;
  }
  ASSERT_EQ(e.waitResults(4 + wire.size(), 10000), 4 + wire.size());
  for (size_t i = 0; i < wire.size(); ++i) {
    const Res& r = e.results[4 + i]->res;
    ASSERT_EQ(r.type, uint32_t(CMD_RECV_FETCH)) << i;
    ASSERT_EQ(r.status, E_OK) << i;
    ASSERT_EQ(r.recv.timedOut, 0u) << i;
    ASSERT_EQ(r.recv.parts.count, 1u) << i;
    EXPECT_EQ(seqOf(r), wire[i]) << i;
    EXPECT_EQ(r.recv.received, sizeOf(wire[i])) << i;
    EXPECT_EQ(bytesOf(r.recv.parts.items[0].data), seqDatagram(wire[i], sizeOf(wire[i]))) << i;
  }
  // Nothing more waits: the next fetch times out.
  e.send(1, fetch);
  ASSERT_EQ(e.waitResults(5 + wire.size()), 5 + wire.size());
  EXPECT_EQ(e.results.back()->res.recv.timedOut, 1u);
  EXPECT_EQ(e.results.back()->res.recv.received, 0u);
}

// A command that comes while datagrams wait is not held back behind all of
// them: background receives take a bounded batch per turn, and none once a
// command is queued.
TEST(Receive, BackgroundReceivesGiveWayToCommands) {
  Engine e;
  e.open(1);
  const uint16_t port = persistentReceiver(e, 1, 100);
  Command opt(CMD_SET_SOCK_OPT);
  cmdSetSockOptPush(opt.get(), SOCK_OPT_RCVBUF)->value = 4u << 20;
  e.send(1, opt);
  ASSERT_EQ(e.waitResults(4), 4u);
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  const uint32_t sent = 4 * VXE_MAX_RECV_BATCH;
  for (uint32_t seq = 1; seq <= sent; ++seq) sendTo(s.fd, port, seqDatagram(seq, 8));
  e.pumpUntil([&] { return !listIsEmpty(&e.context(1)->pendingResults); }, 2000);
  EXPECT_LE(listGetCount(&e.context(1)->pendingResults), VXE_MAX_RECV_BATCH);
  Command t(CMD_GET_TIME);
  e.send(1, t);
  ASSERT_EQ(e.waitResults(5), 5u);
  EXPECT_EQ(e.results[4]->type(), uint32_t(CMD_GET_TIME));
  EXPECT_LE(listGetCount(&e.context(1)->pendingResults), 2 * VXE_MAX_RECV_BATCH);
  // The rest is taken afterwards, every datagram once, in order.
  e.pumpUntil([&] { return listGetCount(&e.context(1)->pendingResults) == sent; }, 2000);
  Command fetch(CMD_RECV_FETCH);
  for (uint32_t i = 0; i < sent; ++i) e.send(1, fetch);
  ASSERT_EQ(e.waitResults(5 + sent), 5 + sent);
  for (uint32_t i = 0; i < sent; ++i) EXPECT_EQ(seqOf(e.results[5 + i]->res), i + 1) << i;
}
