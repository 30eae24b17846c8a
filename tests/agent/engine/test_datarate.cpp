// Send pacing arithmetic.
#include <gtest/gtest.h>

#include "engine/vxdatarate.h"

namespace {
// State after `sends` paced sends of `perSend` bytes that took `sendMs` in all.
VxDataRate afterSends(uint32_t rate, uint32_t total, uint32_t perSend, uint32_t sends, uint32_t sendMs) {
  VxDataRate dr;
  vxDataRateSetCfg(&dr, rate, total, perSend);
  dr.bytesSent = sends * perSend;
  dr.sendsCounted = sends;
  dr.sendTime = sendMs;
  return dr;
}
}  // namespace

TEST(DataRate, ConfigurationSetsDurationAndClearsState) {
  VxDataRate dr;
  vxDataRateInit(&dr);
  dr.carry = 3;
  dr.bytesSent = 77;
  dr.oversleepCount = 2;
  vxDataRateSetCfg(&dr, 8000, 1000, 100);
  EXPECT_EQ(dr.rate, 8000u);
  EXPECT_EQ(dr.totalBytes, 1000u);
  EXPECT_EQ(dr.bytesPerSend, 100u);
  EXPECT_FLOAT_EQ(dr.transferDuration, 1000.0f);
  EXPECT_EQ(dr.bytesSent, 0u);
  EXPECT_EQ(dr.oversleepCount, 0u);
  EXPECT_FLOAT_EQ(dr.carry, 0.0f);
  vxDataRateSetCfg(&dr, 0, 1000, 100);
  EXPECT_FLOAT_EQ(dr.transferDuration, 0.0f);
}

TEST(DataRate, FirstSendOfTheWorkedExample) {
  // 8000 bit/s, 1000 bytes, 100 per send: 1000 ms in all; the first send
  // took 1 ms and ended at e = 1: (999 - 9) / 10 = 99 ms.
  VxDataRate dr = afterSends(8000, 1000, 100, 1, 1);
  EXPECT_FLOAT_EQ(vxDataRateComputeSleepTime(&dr, 1), 99.0f);
  EXPECT_FLOAT_EQ(dr.carry, 0.0f);
}

TEST(DataRate, ShortSleepsAreCarriedToTheNext) {
  // 10 sends left, 33 ms left: 3 ms now, carried; then 3 + 3 = 6 ms taken.
  VxDataRate dr = afterSends(8000, 2000, 100, 10, 0);
  dr.transferDuration = 1033.0f;  // e = 1000: 33 ms left for 10 sends
  EXPECT_FLOAT_EQ(vxDataRateComputeSleepTime(&dr, 1000), 0.0f);
  EXPECT_FLOAT_EQ(dr.carry, 3.0f);
  EXPECT_FLOAT_EQ(vxDataRateComputeSleepTime(&dr, 1000), 6.0f);
  EXPECT_FLOAT_EQ(dr.carry, 0.0f);
}

TEST(DataRate, NoTimeLeftSleepsNothingAndKeepsTheCarry) {
  VxDataRate dr = afterSends(8000, 1000, 100, 5, 5);
  dr.carry = 2.5f;
  EXPECT_FLOAT_EQ(vxDataRateComputeSleepTime(&dr, 1000), 0.0f);
  EXPECT_FLOAT_EQ(vxDataRateComputeSleepTime(&dr, 1500), 0.0f);
  EXPECT_FLOAT_EQ(dr.carry, 2.5f);
}

TEST(DataRate, SendsSlowerThanTheRateDoNotSleep) {
  // 9 sends left at 200 ms each need 1800 ms, only 500 are left.
  VxDataRate dr = afterSends(8000, 1000, 100, 1, 200);
  EXPECT_FLOAT_EQ(vxDataRateComputeSleepTime(&dr, 500), 0.0f);
}

TEST(DataRate, AllBytesSentSleepsTheRestLessTheOversleep) {
  VxDataRate dr = afterSends(8000, 1000, 100, 10, 10);
  vxDataRateAddOversleep(&dr, 12, 10);
  vxDataRateAddOversleep(&dr, 11, 10);  // average 1.5 ms
  EXPECT_FLOAT_EQ(vxDataRateAvgOversleep(&dr), 1.5f);
  EXPECT_FLOAT_EQ(vxDataRateComputeSleepTime(&dr, 900), 98.5f);
}

TEST(DataRate, OversleepIsSubtractedOncePerSleepTaken) {
  VxDataRate dr = afterSends(8000, 1000, 100, 1, 1);
  vxDataRateAddOversleep(&dr, 104, 100);
  EXPECT_FLOAT_EQ(vxDataRateComputeSleepTime(&dr, 1), 95.0f);
  // An oversleep larger than the sleep: it is owed and taken later.
  VxDataRate big = afterSends(8000, 1000, 100, 1, 1);
  vxDataRateAddOversleep(&big, 300, 100);
  EXPECT_FLOAT_EQ(vxDataRateComputeSleepTime(&big, 1), 0.0f);
  EXPECT_FLOAT_EQ(big.carry, 99.0f);
  // Shares smaller than the oversleep are owed, not dropped: with 0.5 ms
  // per send and 1 ms oversleep, the 13th send sleeps 6.5 - 1 ms.
  VxDataRate fast;
  vxDataRateSetCfg(&fast, 20000000, 1000000, 1000);
  vxDataRateAddOversleep(&fast, 1, 0);
  float taken = 0;
  int sends = 0;
  while (taken == 0.0f && sends < 100) {
    taken = vxDataRateApplyCarry(&fast, 0.5f);
    ++sends;
  }
  EXPECT_EQ(sends, 13);
  EXPECT_FLOAT_EQ(taken, 5.5f);
  EXPECT_FLOAT_EQ(fast.carry, 0.0f);
}

TEST(DataRate, ZeroBytesPerSendEstimatesFromTheSendsSoFar) {
  // Nominal send size 0: the 100-byte average of the sends so far stands in.
  VxDataRate dr = afterSends(8000, 1000, 100, 1, 1);
  dr.bytesPerSend = 0;
  EXPECT_FLOAT_EQ(vxDataRateComputeSleepTime(&dr, 1), 99.0f);
}

TEST(DataRate, RoundingToWholeMilliseconds) {
  struct Row {
    float in;
    uint32_t ms;
  };
  const Row rows[] = {{0.0f, 0}, {-3.0f, 0}, {5.49f, 5}, {5.5f, 6}, {99.0f, 99}, {99.999f, 100}, {1e12f, UINT32_MAX}};
  for (const Row& r : rows) EXPECT_EQ(vxDataRateRoundMs(r.in), r.ms) << r.in;
}
