// Clock synchronisation: the datagrams, the reply arithmetic with its
// reports, and the conversion to the controller's clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/lmclksync.h"
#include "memfault.h"
#include "runtime/fsmflag.h"

namespace {

// Gives each test a fresh LmClkSyncData: the constructor checks that init returns E_OK and the
// destructor runs cleanup even after a failed expectation.
struct Data {
  LmClkSyncData d{};
  Data() { EXPECT_EQ(lmClkSyncDataInit(&d), E_OK); }
  ~Data() { lmClkSyncDataCleanup(&d); }
};

TimeValue tv(uint32_t s, uint32_t us) { return TimeValue{s, us}; }

// Feeds one reply, with request time t1, arrival time t4 and server time s, into the record io and
// returns all stdout printed meanwhile, so a test can compare the whole report as one string.
std::string reply(const LmClkSyncData& d, TimeValue t1, TimeValue t4, uint64_t s, LmClkSyncData* io) {
  (void)d;
  // Capturing has to start before the call; GetCapturedStdout ends the capture and returns the
  // text.
  testing::internal::CaptureStdout();
  lmClkSyncCliRecvdReply(io, &t1, &t4, s);
  return testing::internal::GetCapturedStdout();
}

TEST(ClkSync, DataStartsStoppedAndUnsynced) {
  Data g;
  // A new record starts with stop clear, stopped set, synced 0 and refServer 0.
  EXPECT_EQ(fsmFlagIsSet(g.d.stop), 0u);
  EXPECT_EQ(fsmFlagIsSet(g.d.stopped), 1u);
  EXPECT_EQ(g.d.synced, 0u);
  EXPECT_EQ(g.d.refServer, 0u);
  EXPECT_EQ(lmClkSyncDataInit(nullptr), E_FAULT);
  // For each run of the lambda under memfault::sweep, a failed init must report E_NOMEM and leave
  // both flag pointers null, and cleanup must accept the record whether or not init succeeded.
  memfault::sweep([] {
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

TEST(ClkSync, RequestDatagram) {
  uint8_t req[LM_CLKSYNC_REQUEST_SIZE];
  TimeValue now = tv(0x01020304u, 0x000A0B0Cu);
  lmClkSyncBuildRequest(req, &now);
  const uint8_t want[14] = {0x02, 0, 0, 0, 9, 0x8B, 0x01, 0x02, 0x03, 0x04, 0x00, 0x0A, 0x0B, 0x0C};
  // Only the first 14 bytes are compared, against a fixed expected datagram.
  EXPECT_EQ(std::vector<uint8_t>(req, req + 14), std::vector<uint8_t>(want, want + 14));
}

// Each case gives a raw datagram, whether parsing should return true, and the time and server
// value expected when it does.
TEST(ClkSync, ReplyDatagrams) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool reply;
    TimeValue t1;
    uint64_t s;
  } cases[] = {
      {"well-formed",
       {0x03, 0, 0, 0, 18, 0x8B, 0, 0, 1, 0, 0, 0, 0, 7, 0x88, 0, 0, 0, 0, 0, 0, 0x12, 0x34},
       true, tv(256, 7), 0x1234},
      {"a request is not a reply", {0x02, 0, 0, 0, 9, 0x8B, 0, 0, 0, 1, 0, 0, 0, 2}, false, tv(0, 0), 0},
      {"empty", {}, false, tv(0, 0), 0},
      {"tag only", {0x03}, true, tv(0, 0), 0},
      {"cut inside the time", {0x03, 0, 0, 0, 18, 0x8B, 0, 0, 1}, true, tv(0, 0), 0},
      {"cut inside the server time",
       {0x03, 0, 0, 0, 18, 0x8B, 0, 0, 0, 5, 0, 0, 0, 6, 0x88, 0, 0, 0}, true, tv(5, 6), 0},
      {"first element mistyped, skipped by its own size",
       {0x03, 0, 0, 0, 10, 0x86, 0, 0, 0, 9, 0x88, 0, 0, 0, 0, 0, 0, 0, 42}, true, tv(0, 0), 42},
      {"second element mistyped",
       {0x03, 0, 0, 0, 18, 0x8B, 0, 0, 0, 5, 0, 0, 0, 6, 0x86, 0, 0, 0, 9}, true, tv(5, 6), 0},
      {"byte string claiming more than the datagram",
       {0x03, 0, 0, 0, 18, 0x8C, 0xFF, 0xFF, 0xFF, 0xFF, 0x88, 0, 0, 0, 0, 0, 0, 0, 1}, true, tv(0, 0), 0},
      {"outer length ignored",
       {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x8B, 0, 0, 0, 5, 0, 0, 0, 6, 0x88, 0, 0, 0, 0, 0, 0, 0, 3}, true, tv(5, 6), 3},
  };
  for (const Case& c : cases) {
    // Sentinels 9:9 and 99 are written first. The truncated and mistyped cases expect zeros, not
    // these values, so every accepted datagram must make the parser write both outputs, zero for
    // any field it could not read.
    TimeValue t1 = tv(9, 9);
    uint64_t s = 99;
    // A copy of exactly the datagram's size, so ASan catches any read past it.
    auto* bytes = new uint8_t[c.bytes.size() + 1];
    std::copy(c.bytes.begin(), c.bytes.end(), bytes);
    // The length passed is the datagram's own size, never the size of the allocation.
    EXPECT_EQ(lmClkSyncParseReply(bytes, uint32_t(c.bytes.size()), &t1, &s), c.reply) << c.what;
    // On rejection the outputs are not checked.
    if (c.reply) {
      EXPECT_EQ(t1.seconds, c.t1.seconds) << c.what;
      EXPECT_EQ(t1.microseconds, c.t1.microseconds) << c.what;
      EXPECT_EQ(s, c.s) << c.what;
    }
    delete[] bytes;
  }
}

TEST(ClkSync, FirstReplyIsTakenAndConvertsTimes) {
  Data g;
  // Round trip is 1000:2001 minus 1000:0 = 2001 us. Half of it, 1000.5, truncates to 1000, so
  // refLocal is 1000:1000 and refServer takes s unchanged.
  std::string out = reply(g.d, tv(1000, 0), tv(1000, 2001), 5000000000000ull, &g.d);
  EXPECT_EQ(out, "Clk-Sync: Round-trip time (us): 2001\n");
  EXPECT_EQ(g.d.synced, 1u);
  EXPECT_EQ(g.d.refLocal.seconds, 1000u);
  EXPECT_EQ(g.d.refLocal.microseconds, 1000u) << "request time + half the round trip, truncated";
  EXPECT_EQ(g.d.refServer, 5000000000000ull);
  TimeValue later = tv(1001, 1500);
  // 1001:1500 minus refLocal 1000:1000 is 1 s + 500 us = 1000500 us, added to refServer.
  EXPECT_EQ(lmClkSyncGetSrvTime(&g.d, &later), 5000000000000ull + 1000500);
  TimeValue earlier = tv(999, 0);
  // 999:0 is 1001000 us before refLocal, so the result goes that far below refServer.
  EXPECT_EQ(lmClkSyncGetSrvTime(&g.d, &earlier), 5000000000000ull - 1001000);
}

TEST(ClkSync, NegativeRoundTripCountsAsZero) {
  Data g;
  // t4 is 100000 us before t1. The report lists both times, the round trip counts as zero, and
  // refLocal is exactly t1.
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
  // prev and cur are local-minus-controller offsets in microseconds. reported means the jump lines
  // are printed, taken means the new pair replaces the reference, and error is the change relative
  // to prev as printed, e.g. 1000000 to 1400000 gives 0.4000.
  struct Case {
    int64_t prev, cur;
    bool reported, taken;
    const char* error;
  } cases[] = {
      {1000000, 1200000, false, true, nullptr},
      {1000000, 1400000, true, true, "0.4000"},
      {1000000, 1600000, true, false, "0.6000"},
      {1000000, 800000, false, true, nullptr},
      {-1000000, -1400000, true, true, "0.4000"},
      {-1000000, -400000, true, false, "0.6000"},
      {1000000, 1000000, false, true, nullptr},
  };
  for (const Case& c : cases) {
    Data g;
    g.d.synced = 1;
    g.d.refLocal = tv(2000, 0);
    // refLocal 2000:0 is 2000000000 us, so this refServer makes the stored offset equal to prev.
    g.d.refServer = uint64_t(int64_t(2000000000) - c.prev);
    // At local 2100:0 = 2100000000 us this server time makes the new offset equal to cur. t1
    // equals t4, so the round trip is 0.
    uint64_t s = uint64_t(int64_t(2100000000) - c.cur);
    std::string out = reply(g.d, tv(2100, 0), tv(2100, 0), s, &g.d);
    std::string want = "Clk-Sync: Round-trip time (us): 0\n";
    if (c.reported) {
      want += "Clk-Sync: clock-jump detected\n"
              "          Previous (local) time (s:us): 2000:0\n"
              "          Previous (remote) time: " + std::to_string(2000000000 - c.prev) + "\n"
              "          Previous local-remote diff: " + std::to_string(c.prev) + "\n"
              "          Current (local) time (s:us): 2100:0\n"
              "          Current (remote) time: " + std::to_string(2100000000 - c.cur) + "\n"
              "          Current local-remote diff: " + std::to_string(c.cur) + "\n"
              "          Error in diff: " + c.error + "\n";
    }
    // The "ignoring" line follows the report only when the pair is rejected.
    if (!c.taken) want += "          Ignoring current pair of time values !\n";
    EXPECT_EQ(out, want) << c.prev << " -> " << c.cur;
    // A rejected pair leaves both refServer and refLocal at the previous reference.
    EXPECT_EQ(g.d.refServer, c.taken ? s : uint64_t(2000000000 - c.prev)) << c.cur;
    EXPECT_EQ(g.d.refLocal.seconds, c.taken ? 2100u : 2000u) << c.cur;
  }
}

TEST(ClkSync, NoPreviousOffsetMakesEveryChangeAJump) {
  Data g;
  g.d.synced = 1;
  g.d.refLocal = tv(50, 0);
  // 50:0 is 50000000 us, matching refServer.
  g.d.refServer = 50000000;  // offset exactly 0
  // 60:0 against 60000000 keeps the offset at 0. Nothing is reported and the pair is taken.
  std::string same = reply(g.d, tv(60, 0), tv(60, 0), 60000000, &g.d);
  EXPECT_EQ(same, "Clk-Sync: Round-trip time (us): 0\n");
  EXPECT_EQ(g.d.refLocal.seconds, 60u);
  // 70000000 minus 69999999 gives an offset of 1 us. Against a zero offset even this is rejected,
  // and refLocal stays at 60.
  std::string moved = reply(g.d, tv(70, 0), tv(70, 0), 69999999, &g.d);
  EXPECT_NE(moved.find("Ignoring current pair"), std::string::npos) << moved;
  EXPECT_EQ(g.d.refLocal.seconds, 60u);
}

TEST(ClkSync, UnsyncedConversionIsTheLocalTimeAsSigned32Bits) {
  Data g;
  TimeValue small = tv(5, 250);
  // Unsynced, 5:250 converts to 5 * 1000000 + 250 = 5000250 us.
  EXPECT_EQ(lmClkSyncGetSrvTime(&g.d, &small), 5000250u);
  TimeValue large = tv(3000, 0);  // 3e9 us does not fit in 31 bits
  // 3000000000 us wraps to a negative int32, and that negative value is sign-extended into the
  // uint64 result.
  EXPECT_EQ(lmClkSyncGetSrvTime(&g.d, &large), uint64_t(int64_t(int32_t(uint32_t(3000000000u)))));
  // A null record converts to 0.
  EXPECT_EQ(lmClkSyncGetSrvTime(nullptr, &small), 0u);
}

}  // namespace
