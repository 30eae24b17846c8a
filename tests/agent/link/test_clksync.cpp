// Clock synchronisation: the datagrams, the reply arithmetic with its
// reports, and the conversion to the controller's clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link/lmclksync.h"
#include "memfault.h"
#include "peers.h"
#include "runtime/address.h"
#include "runtime/flow.h"
#include "runtime/fsmflag.h"
#include "runtime/memop.h"
#include "runtime/scheduler.h"
#include "runtime/socket.h"
#include "runtime/socketopt.h"

namespace {

// Initialises the sync data on construction and cleans it up on destruction, so each test starts
// from fresh data.
struct Data {
  LmClkSyncData d{};
  Data() { EXPECT_EQ(lmClkSyncDataInit(&d), E_OK); }
  ~Data() { lmClkSyncDataCleanup(&d); }
};

// Builds a TimeValue of s seconds and us microseconds.
TimeValue tv(uint32_t s, uint32_t us) { return TimeValue{s, us}; }

// Feeds one reply to the exchange and returns everything it printed. t1 is the request's sent
// time, t4 the local receive time and s the server time; *io is updated in place.
std::string reply(const LmClkSyncData& d, TimeValue t1, TimeValue t4, uint64_t s, LmClkSyncData* io) {
  (void)d;
  testing::internal::CaptureStdout();
  lmClkSyncCliRecvdReply(io, &t1, &t4, s);
  return testing::internal::GetCapturedStdout();
}

// Fresh data must have stop clear, stopped set, no sync and refServer 0. Under memfault::sweep, a
// failed init may only report E_NOMEM with both flag pointers null. Cleanup is called in every
// run, so it must accept data whose flags were never made.
TEST(ClkSync, DataStartsStoppedAndUnsynced) {
  Data g;
  EXPECT_EQ(fsmFlagIsSet(g.d.stop), 0u);
  EXPECT_EQ(fsmFlagIsSet(g.d.stopped), 1u);
  EXPECT_EQ(g.d.synced, 0u);
  EXPECT_EQ(g.d.refServer, 0u);
  EXPECT_EQ(lmClkSyncDataInit(nullptr), E_FAULT);
  memfault::sweep(
      [] {
        LmClkSyncData d{};
        Status st = lmClkSyncDataInit(&d);
        if (st != E_OK) {
          EXPECT_EQ(st, E_NOMEM);
          EXPECT_EQ(d.stop, nullptr);
          EXPECT_EQ(d.stopped, nullptr);
        }
        lmClkSyncDataCleanup(&d);
      },
      [](uint32_t, bool) {});
}

// After six header bytes, the 14-byte request holds the seconds and then the microseconds, each as
// four big-endian bytes: 0x01020304 and 0x000A0B0C here.
TEST(ClkSync, RequestDatagram) {
  uint8_t req[LM_CLKSYNC_REQUEST_SIZE];
  TimeValue now = tv(0x01020304u, 0x000A0B0Cu);
  lmClkSyncBuildRequest(req, &now);
  const uint8_t want[14] = {0x02, 0, 0, 0, 9, 0x8B, 0x01, 0x02, 0x03, 0x04, 0x00, 0x0A, 0x0B, 0x0C};
  EXPECT_EQ(std::vector<uint8_t>(req, req + 14), std::vector<uint8_t>(want, want + 14));
}

// Only a complete, well-formed 23-byte reply is taken; every other datagram
// is no reply, whatever its first byte.
TEST(ClkSync, ReplyDatagrams) {
  // A 23-byte reply carrying the echoed time 256 s 7 µs and the server time 0x1234, both
  // big-endian.
  const std::vector<uint8_t> good = {0x03, 0, 0,    0, 18, 0x8B, 0, 0, 1, 0,    0,   0,
                                     0,    7, 0x88, 0, 0,  0,    0, 0, 0, 0x12, 0x34};
  // Copies good and changes one byte, for cases that differ only in a type or length field.
  auto with = [&](size_t at, uint8_t b) {
    std::vector<uint8_t> v = good;
    v[at] = b;
    return v;
  };
  // t1 and s are the values expected after the parse; a rejected datagram expects 0:0 and 0.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool reply;
    TimeValue t1;
    uint64_t s;
  } cases[] = {
      {"well-formed", good, true, tv(256, 7), 0x1234},
      {"server time above 2^63",
       {0x03, 0, 0, 0, 18, 0x8B, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0x0F, 0x42, 0x3F, 0x88, 0x80, 0, 0, 0, 0, 0, 0, 1},
       true,
       tv(0x7FFFFFFF, 999999),
       0x8000000000000001ull},
      {"a request is not a reply", {0x02, 0, 0, 0, 9, 0x8B, 0, 0, 0, 1, 0, 0, 0, 2}, false, tv(0, 0), 0},
      {"empty", {}, false, tv(0, 0), 0},
      {"tag only", {0x03}, false, tv(0, 0), 0},
      {"cut inside the time", {0x03, 0, 0, 0, 18, 0x8B, 0, 0, 1}, false, tv(0, 0), 0},
      {"cut inside the server time",
       {0x03, 0, 0, 0, 18, 0x8B, 0, 0, 0, 5, 0, 0, 0, 6, 0x88, 0, 0, 0},
       false,
       tv(0, 0),
       0},
      {"cut by one byte", std::vector<uint8_t>(good.begin(), good.end() - 1), false, tv(0, 0), 0},
      {"one byte more",
       [&] {
         std::vector<uint8_t> v = good;
         v.push_back(0x90);
         return v;
       }(),
       false, tv(0, 0), 0},
      {"first element mistyped",
       {0x03, 0, 0, 0, 10, 0x86, 0, 0, 0, 9, 0x88, 0, 0, 0, 0, 0, 0, 0, 42},
       false,
       tv(0, 0),
       0},
      {"time mistyped at full size", with(5, 0x88), false, tv(0, 0), 0},
      {"server time mistyped", with(14, 0x87), false, tv(0, 0), 0},
      {"structure length not 18", with(4, 17), false, tv(0, 0), 0},
      {"outer length 0xFFFFFFFF",
       {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x8B, 0, 0, 0, 5, 0, 0, 0, 6, 0x88, 0, 0, 0, 0, 0, 0, 0, 3},
       false,
       tv(0, 0),
       0},
      {"byte string claiming more than the datagram",
       {0x03, 0, 0, 0, 18, 0x8C, 0xFF, 0xFF, 0xFF, 0xFF, 0x88, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
       false,
       tv(0, 0),
       0},
  };
  for (const Case& c : cases) {
    // The outputs start at 9:9 and 99, so the expectations show that a rejected datagram zeroes
    // them rather than leaving them untouched.
    TimeValue t1 = tv(9, 9);
    uint64_t s = 99;
    // A copy of exactly the datagram's size, so ASan catches any read past it.
    auto* bytes = new uint8_t[c.bytes.size() + 1];
    std::copy(c.bytes.begin(), c.bytes.end(), bytes);
    // Passes the true datagram length. The parse must decide from these bytes alone, including the
    // cases whose length fields claim more.
    EXPECT_EQ(lmClkSyncParseReply(bytes, uint32_t(c.bytes.size()), &t1, &s), c.reply) << c.what;
    EXPECT_EQ(t1.seconds, c.t1.seconds) << c.what;
    EXPECT_EQ(t1.microseconds, c.t1.microseconds) << c.what;
    EXPECT_EQ(s, c.s) << c.what;
    delete[] bytes;
  }
}

// The controller's reply: exact bytes, and what the agent reads back from it.
TEST(ClkSync, ReplyBuiltForARequest) {
  // A reply built from an echoed time and a server time must match the byte layout above, and
  // parsing it must return both values unchanged.
  uint8_t rep[LM_CLKSYNC_REPLY_SIZE];
  TimeValue echoed = tv(0x01020304u, 0x000A0B0Cu);
  EXPECT_EQ(lmClkSyncBuildReply(rep, &echoed, 0x1122334455667788ull), E_OK);
  const std::vector<uint8_t> want = {0x03, 0,    0,    0,    18,   0x8B, 0x01, 0x02, 0x03, 0x04, 0x00, 0x0A,
                                     0x0B, 0x0C, 0x88, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::vector<uint8_t>(rep, rep + sizeof rep), want);
  TimeValue t1;
  uint64_t s = 0;
  ASSERT_TRUE(lmClkSyncParseReply(rep, sizeof rep, &t1, &s));
  EXPECT_EQ(t1.seconds, echoed.seconds);
  EXPECT_EQ(t1.microseconds, echoed.microseconds);
  EXPECT_EQ(s, 0x1122334455667788ull);

  // An empty context; after the failure it must name lmClkSyncBuildReply.
  ErrorContext ctx{nullptr, E_OK, nullptr, 0, nullptr};
  EXPECT_EQ(lmClkSyncBuildReply(nullptr, &echoed, 1, &ctx), E_FAULT);
  EXPECT_STREQ(ctx.function, "lmClkSyncBuildReply");
  // The call without a context shows the context argument is optional; a null echoed time still
  // gives E_FAULT.
  EXPECT_EQ(lmClkSyncBuildReply(rep, nullptr, 1), E_FAULT);
}

// Parses requests as the controller side does. Bytes after the structure are ignored. Every
// failure is E_BADMSG, mirrored in ctx.status with the function named, and it zeroes the output
// time.
TEST(ClkSync, RequestDatagramsAsTheControllerReadsThem) {
  uint8_t built[LM_CLKSYNC_REQUEST_SIZE];
  TimeValue now = tv(1234, 567890);
  lmClkSyncBuildRequest(built, &now);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Status status;
    TimeValue t;
  } cases[] = {
      {"as the agent builds it", std::vector<uint8_t>(built, built + sizeof built), E_OK, now},
      {"bytes after the structure are not read",
       {0x02, 0, 0, 0, 9, 0x8B, 0, 0, 0, 5, 0, 0, 0, 6, 0xEE, 0xEE},
       E_OK,
       tv(5, 6)},
      {"a reply is not a request",
       {0x03, 0, 0, 0, 18, 0x8B, 0, 0, 0, 5, 0, 0, 0, 6, 0x88, 0, 0, 0, 0, 0, 0, 0, 1},
       E_BADMSG,
       tv(0, 0)},
      {"empty", {}, E_BADMSG, tv(0, 0)},
      {"tag only", {0x02}, E_BADMSG, tv(0, 0)},
      {"cut inside the time", {0x02, 0, 0, 0, 9, 0x8B, 0, 0, 0, 5, 0, 0, 0}, E_BADMSG, tv(0, 0)},
      {"length past the datagram", {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x8B, 0, 0, 0, 5, 0, 0, 0, 6}, E_BADMSG, tv(0, 0)},
      {"structure too short for the time", {0x02, 0, 0, 0, 4, 0x8B, 0, 0, 0, 5, 0, 0, 0, 6}, E_BADMSG, tv(0, 0)},
      {"first element mistyped", {0x02, 0, 0, 0, 9, 0x86, 0, 0, 0, 5, 0, 0, 0, 6}, E_BADMSG, tv(0, 0)},
  };
  for (const Case& c : cases) {
    TimeValue t = tv(9, 9);
    // A copy of exactly the datagram's size, so ASan catches any read past it.
    auto* bytes = new uint8_t[c.bytes.size() + 1];
    std::copy(c.bytes.begin(), c.bytes.end(), bytes);
    ErrorContext ctx{nullptr, E_OK, nullptr, 0, nullptr};
    EXPECT_EQ(lmClkSyncParseRequest(bytes, uint32_t(c.bytes.size()), &t, &ctx), c.status) << c.what;
    EXPECT_EQ(ctx.status, c.status) << c.what;
    if (c.status != E_OK) {
      EXPECT_STREQ(ctx.function, "lmClkSyncParseRequest") << c.what;
    }
    EXPECT_EQ(t.seconds, c.t.seconds) << c.what;
    EXPECT_EQ(t.microseconds, c.t.microseconds) << c.what;
    delete[] bytes;
  }
  TimeValue t;
  // A null output or null input gives E_FAULT, also when no context is passed.
  EXPECT_EQ(lmClkSyncParseRequest(built, sizeof built, nullptr), E_FAULT);
  EXPECT_EQ(lmClkSyncParseRequest(nullptr, 14, &t), E_FAULT);
  // Under memfault::sweep a failing run may only return E_NOMEM, and it leaves zero seconds. A
  // successful run reads the request's own seconds.
  memfault::sweep(
      [&] {
        t = tv(9, 9);
        Status st = lmClkSyncParseRequest(built, sizeof built, &t);
        if (st != E_OK) {
          EXPECT_EQ(st, E_NOMEM);
          EXPECT_EQ(t.seconds, 0u);
        } else {
          EXPECT_EQ(t.seconds, now.seconds);
        }
      },
      [](uint32_t, bool) {});
}

// The round trip is 2001 µs. The reference local time is t1 plus half of it, truncated: 1000 s 0
// µs + 1000 µs. Conversion then adds the local distance from that reference to refServer:
// 1001:1500 is 1,000,500 µs later, and 999:0 is 1,001,000 µs earlier.
TEST(ClkSync, FirstReplyIsTakenAndConvertsTimes) {
  Data g;
  std::string out = reply(g.d, tv(1000, 0), tv(1000, 2001), 5000000000000ull, &g.d);
  EXPECT_EQ(out, "Clk-Sync: Round-trip time (us): 2001\n");
  EXPECT_EQ(g.d.synced, 1u);
  EXPECT_EQ(g.d.refLocal.seconds, 1000u);
  EXPECT_EQ(g.d.refLocal.microseconds, 1000u) << "request time + half the round trip, truncated";
  EXPECT_EQ(g.d.refServer, 5000000000000ull);
  TimeValue later = tv(1001, 1500);
  EXPECT_EQ(lmClkSyncGetSrvTime(&g.d, &later), 5000000000000ull + 1000500);
  TimeValue earlier = tv(999, 0);
  EXPECT_EQ(lmClkSyncGetSrvTime(&g.d, &earlier), 5000000000000ull - 1001000);
}

// t4 lies 100000 µs before t1. The report prints both times and no round-trip line. With the round
// trip taken as zero, the reference local time is t1 itself.
TEST(ClkSync, NegativeRoundTripCountsAsZero) {
  Data g;
  std::string out = reply(g.d, tv(10, 500000), tv(10, 400000), 77, &g.d);
  EXPECT_EQ(out,
            "Clk-Sync: Negative round-trip time\n"
            "          Request sent (local) time (s:us): 10:500000\n"
            "          Reply received (local) time (s:us): 10:400000\n");
  EXPECT_EQ(g.d.refLocal.seconds, 10u);
  EXPECT_EQ(g.d.refLocal.microseconds, 500000u);
  EXPECT_EQ(g.d.refServer, 77u);
}

// With a previous offset of +-1 s (local minus controller), new offsets
// move by 20 %, 40 % and 60 % of it.
TEST(ClkSync, OffsetChangesAreReportedAndIgnoredByThreshold) {
  // prev and cur are local minus controller offsets in µs. The error is |cur − prev| / |prev|: 0.2
  // passes silently, 0.4 is reported and taken, and 0.6 is reported and the pair ignored, for
  // either sign.
  struct Case {
    int64_t prev, cur;
    bool reported, taken;
    const char* error;
  } cases[] = {
      {1000000, 1200000, false, true, nullptr},   {1000000, 1400000, true, true, "0.4000"},
      {1000000, 1600000, true, false, "0.6000"},  {1000000, 800000, false, true, nullptr},
      {-1000000, -1400000, true, true, "0.4000"}, {-1000000, -400000, true, false, "0.6000"},
      {1000000, 1000000, false, true, nullptr},
  };
  for (const Case& c : cases) {
    Data g;
    g.d.synced = 1;
    g.d.refLocal = tv(2000, 0);
    // The reference local time is 2000 s, i.e. 2e9 µs, so this refServer makes the previous offset
    // exactly prev. For prev 1e6 it is 1,999,000,000.
    g.d.refServer = uint64_t(int64_t(2000000000) - c.prev);
    uint64_t s = uint64_t(int64_t(2100000000) - c.cur);
    // t1 equals t4, so the round trip is 0 and the current local time is 2100 s.
    std::string out = reply(g.d, tv(2100, 0), tv(2100, 0), s, &g.d);
    std::string want = "Clk-Sync: Round-trip time (us): 0\n";
    if (c.reported) {
      want +=
          "Clk-Sync: clock-jump detected\n"
          "          Previous (local) time (s:us): 2000:0\n"
          "          Previous (remote) time: " +
          std::to_string(2000000000 - c.prev) +
          "\n"
          "          Previous local-remote diff: " +
          std::to_string(c.prev) +
          "\n"
          "          Current (local) time (s:us): 2100:0\n"
          "          Current (remote) time: " +
          std::to_string(2100000000 - c.cur) +
          "\n"
          "          Current local-remote diff: " +
          std::to_string(c.cur) +
          "\n"
          "          Error in diff: " +
          c.error + "\n";
    }
    if (!c.taken) want += "          Ignoring current pair of time values !\n";
    EXPECT_EQ(out, want) << c.prev << " -> " << c.cur;
    // An ignored pair leaves both refServer and refLocal at the previous reference.
    EXPECT_EQ(g.d.refServer, c.taken ? s : uint64_t(2000000000 - c.prev)) << c.cur;
    EXPECT_EQ(g.d.refLocal.seconds, c.taken ? 2100u : 2000u) << c.cur;
  }
}

// With a previous offset of 0, an unchanged offset is taken, which moves refLocal to 60. An offset
// of only 1 µs (70e6 − 69,999,999) is then ignored, so refLocal stays at 60.
TEST(ClkSync, NoPreviousOffsetMakesEveryChangeAJump) {
  Data g;
  g.d.synced = 1;
  g.d.refLocal = tv(50, 0);
  g.d.refServer = 50000000;  // offset exactly 0
  std::string same = reply(g.d, tv(60, 0), tv(60, 0), 60000000, &g.d);
  EXPECT_EQ(same, "Clk-Sync: Round-trip time (us): 0\n");
  EXPECT_EQ(g.d.refLocal.seconds, 60u);
  std::string moved = reply(g.d, tv(70, 0), tv(70, 0), 69999999, &g.d);
  EXPECT_NE(moved.find("Ignoring current pair"), std::string::npos) << moved;
  EXPECT_EQ(g.d.refLocal.seconds, 60u);
}

// Unsynced, conversion is the local time in µs truncated to signed 32 bits. 5:250 gives 5,000,250.
// 3000 s is 3e9 µs, above 2^31 − 1, so it comes back as 3e9 − 2^32 = −1,294,967,296, sign-extended
// into 64 bits. Null data gives 0.
TEST(ClkSync, UnsyncedConversionIsTheLocalTimeAsSigned32Bits) {
  Data g;
  TimeValue small = tv(5, 250);
  EXPECT_EQ(lmClkSyncGetSrvTime(&g.d, &small), 5000250u);
  TimeValue large = tv(3000, 0);  // 3e9 us does not fit in 31 bits
  EXPECT_EQ(lmClkSyncGetSrvTime(&g.d, &large), uint64_t(int64_t(int32_t(uint32_t(3000000000u)))));
  EXPECT_EQ(lmClkSyncGetSrvTime(nullptr, &small), 0u);
}

// ---- The exchange as a flow ----

// A run of the exchange whose socket has no destination at first, so that
// its first request cannot be sent; a second flow gives it one 200 ms later
// and watches the controller's side for the request.
struct RetryRun {
  // The exchange under test; its data is the test's Data and it is freed by
  // lmClkSyncContextDelete.
  LmClkSyncContext* exchange;
  int receiver;  // the controller's UDP socket
  uint16_t port;
  double t0;
  // −1 until the receiver reads a datagram, then seconds since t0.
  double arrivedAt = -1;
  // Counts pollReceiver runs, to show that this flow kept running while the exchange waited.
  uint32_t polls = 0;
  std::vector<uint8_t> request;
};
// Shared with the flow functions, which get no context of their own.
RetryRun* g_run = nullptr;

// Monotonic seconds, for measuring spacing unaffected by wall-clock changes.
double monoNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Polls without blocking every 10 ms until a datagram arrives or 5 s have passed. Either way it
// then sets the exchange's stop flag and returns without a transition.
Status pollReceiver(Flow* flow, FsmEvent*, ErrorContext*) {
  RetryRun& r = *g_run;
  ++r.polls;
  uint8_t b[64];
  ssize_t n = recv(r.receiver, b, sizeof b, MSG_DONTWAIT);
  double t = monoNow() - r.t0;
  if (n <= 0 && t < 5.0) return flowTransitionOnTimer(flow, pollReceiver, 10);
  if (n > 0) {
    r.arrivedAt = t;
    r.request.assign(b, b + n);
  }
  fsmFlagSet(r.exchange->data->stop);  // ends the exchange; this flow ends too
  return E_OK;
}

// Connects the exchange's unconnected datagram socket to the receiver on loopback, so the
// exchange's next send can succeed.
Status giveDestination(Flow* flow, FsmEvent*, ErrorContext*) {
  Address a{};
  addressReset(&a, SOCK_DOMAIN_INET);
  addressIp4SetAddrUInt32(&a, INADDR_LOOPBACK);
  addressSetPortUInt16(&a, g_run->port);
  EXPECT_EQ(socketConnect(g_run->exchange->sock, &a), E_OK);
  return flowTransitionOnTimer(flow, pollReceiver, 10);
}

// The 200 ms delay lets the exchange's first send happen, and fail, while there is still no
// destination.
Status giveDestinationLater(Flow* flow, FsmEvent*, ErrorContext*) {
  return flowTransitionOnTimer(flow, giveDestination, 200);
}

// A request that cannot be sent is tried again after a second, not at once,
// and the other flows keep running meanwhile.
TEST(ClkSync, UnsentRequestIsRetriedAfterASecond) {
  Data g;
  uint16_t port = 0;
  // udpBound writes the chosen port into port.
  peers::Fd receiver = peers::udpBound(&port);
  ASSERT_GE(receiver.fd, 0);

  // The exchange's context (freed by lmClkSyncContextDelete when the flow
  // ends), with a socket that is not connected: its sends fail.
  auto* c = static_cast<LmClkSyncContext*>(memAlloc(sizeof(LmClkSyncContext)));
  ASSERT_NE(c, nullptr);
  c->data = &g.d;
  c->sock = nullptr;
  EXPECT_EQ(socketNew(&c->sock, SOCK_DOMAIN_INET, SOCK_TYPE_DGRAM, SOCK_PROTO_DEFAULT), E_OK);
  EXPECT_EQ(socketSetNonblocking(c->sock, 1), E_OK);
  // Confirms the precondition: with no destination, a send fails.
  uint8_t probe = 0;
  uint32_t sent = 0;
  EXPECT_NE(socketSend(c->sock, &probe, 1, &sent), E_OK) << "no destination, no send";

  RetryRun run{c, receiver.fd, port, monoNow(), -1, 0, {}};
  g_run = &run;
  Scheduler* s = nullptr;
  ASSERT_EQ(schedulerNew(&s), E_OK);
  testing::internal::CaptureStdout();
  // The exchange flow and the destination flow share one scheduler, so the retry's wait must not
  // block the other flow.
  EXPECT_EQ(schedulerNewFlow(s, lmClkSyncInitState, c, lmClkSyncContextDelete), E_OK);
  EXPECT_EQ(schedulerNewFlow(s, giveDestinationLater, nullptr, nullptr), E_OK);
  EXPECT_EQ(schedulerMainLoop(s), E_OK);
  std::string out = testing::internal::GetCapturedStdout();
  schedulerDelete(s);
  receiver.reset();
  g_run = nullptr;

  // The first send fails at about 0 s and the destination arrives at 0.2 s. A retry after a full
  // second therefore lands between 0.9 s and 2.5 s, while an immediate retry would arrive much
  // earlier.
  ASSERT_GT(run.arrivedAt, 0.0) << "no request arrived\n" << out;
  EXPECT_GE(run.arrivedAt, 0.9) << "the failed send was retried before its second was up";
  EXPECT_LT(run.arrivedAt, 2.5);
  // Polling from 0.2 s to about 1 s at 10 ms intervals gives roughly 80 runs; 20 leaves room for a
  // slow machine.
  EXPECT_GE(run.polls, 20u) << "the other flow ran while the retry waited";
  ASSERT_EQ(run.request.size(), size_t(LM_CLKSYNC_REQUEST_SIZE));
  EXPECT_EQ(std::vector<uint8_t>(run.request.begin(), run.request.begin() + 6),
            (std::vector<uint8_t>{0x02, 0, 0, 0, 9, 0x8B}));
  // No reply ever comes, so the only lines printed are Start and End; no round-trip report
  // appears.
  EXPECT_EQ(out, "Clk-Sync: Start\nClk-Sync: End\n");
  // Setting stop must end with stopped set again.
  EXPECT_EQ(fsmFlagIsSet(g.d.stopped), 1u);
}

}  // namespace
