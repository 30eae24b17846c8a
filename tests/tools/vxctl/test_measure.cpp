// A flow's accounting on its own: loss, reordering and duplicates per
// interval under reordered and repeated arrivals, one-way delay figures,
// RFC 3550 jitter, command spans spread over intervals, bounded samples.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "measure.h"

using namespace ctl;

namespace {

constexpr uint64_t T0 = 1000000000;  // the test's start, us
constexpr uint64_t S = 1000000;      // one second, us

}  // namespace

TEST(DelayStats, ExactFiguresAndNearestRankQuantiles) {
  DelayStats d;
  EXPECT_TRUE(d.empty());
  for (int us = 100; us >= 1; --us) d.add(us * 10);  // 10 .. 1000 us, in any order
  EXPECT_EQ(d.count(), 100u);
  EXPECT_DOUBLE_EQ(d.minMs(), 0.010);
  EXPECT_DOUBLE_EQ(d.maxMs(), 1.0);
  EXPECT_DOUBLE_EQ(d.meanMs(), 0.505);
  EXPECT_DOUBLE_EQ(d.quantileMs(0.5), 0.5);    // the 50th of 100
  EXPECT_DOUBLE_EQ(d.quantileMs(0.99), 0.99);  // the 99th
  EXPECT_DOUBLE_EQ(d.quantileMs(1), 1.0);
  // Negative delays (a sender's clock ahead) are figures like any other.
  DelayStats n;
  n.add(-300);
  n.add(100);
  n.merge(d);
  EXPECT_DOUBLE_EQ(n.minMs(), -0.3);
  EXPECT_EQ(n.count(), 102u);
  // Samples not kept still count in the exact figures.
  DelayStats k;
  k.add(5, true);
  k.add(1000000, false);
  EXPECT_EQ(k.kept(), 1u);
  EXPECT_DOUBLE_EQ(k.maxMs(), 1000.0);
  EXPECT_DOUBLE_EQ(k.quantileMs(0.99), 0.005);
}

TEST(Jitter, FollowsRfc3550) {
  // Transit times 10, 12, 11, 15 ms: |D| = 2, 1, 4 ms, and J += (|D| - J) / 16:
  // 0.125, then 0.1796875, then 0.41845703125 ms.
  Jitter j;
  j.add(10000);
  EXPECT_EQ(j.ms(), 0) << "one transit time has no difference";
  j.add(12000);
  EXPECT_DOUBLE_EQ(j.ms(), 0.125);
  j.add(11000);
  EXPECT_DOUBLE_EQ(j.ms(), 0.1796875);
  j.add(15000);
  EXPECT_DOUBLE_EQ(j.ms(), 0.41845703125);
  // A constant delay has no jitter, whatever its size.
  Jitter c;
  for (int i = 0; i < 100; ++i) c.add(20000);
  EXPECT_EQ(c.ms(), 0);
}

TEST(EvenSamples, KeepsAnEvenSpreadWithinItsCap) {
  EvenSamples s(100);
  for (int i = 0; i < 1000; ++i) s.offer(i, i);
  auto all = s.take(1000);
  ASSERT_LE(all.size(), 100u);
  ASSERT_GE(all.size(), 50u);
  for (size_t k = 1; k < all.size(); ++k) EXPECT_EQ(all[k].first - all[k - 1].first, all[1].first - all[0].first);
  auto ten = s.take(10);
  EXPECT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front().first, 0);
  EXPECT_GT(ten.back().first, 800);
}

// Datagrams 1..10 over three one-second intervals: 3 and 7 never come, 5
// comes late (after 6), 8 comes twice.
TEST(FlowAccount, LossReorderingAndDuplicatesPerInterval) {
  FlowAccount a(T0, 1.0);
  a.committed(10);
  auto at = [&](uint64_t seq, double s) { EXPECT_TRUE(a.datagram(seq, 100, T0 + uint64_t(s * S), std::nullopt)); };
  at(1, 0.1);
  at(2, 0.2);
  at(4, 0.9);  // 3 is missing from here on
  at(6, 1.1);
  at(5, 1.2);  // late
  at(8, 1.5);
  at(8, 1.6);  // again
  at(9, 2.1);
  at(10, 2.2);
  EXPECT_FALSE(a.datagram(11, 100, T0 + 2 * S, std::nullopt)) << "never sent";
  EXPECT_FALSE(a.datagram(0, 100, T0 + 2 * S, std::nullopt));
  a.finish(2);
  EXPECT_EQ(a.received(), 8u);
  EXPECT_EQ(a.lost(), 2u);
  EXPECT_EQ(a.outOfOrder(), 1u);
  EXPECT_EQ(a.duplicates(), 1u);
  EXPECT_EQ(a.bytesReceived(), 800u);
  const auto& b = a.bins();
  ASSERT_EQ(b.size(), 3u);
  // Each interval answers for the numbers up to the highest seen by its end.
  EXPECT_EQ(b[0].expected, 4u);  // 1-4: 3 lost
  EXPECT_EQ(b[0].lost, 1u);
  EXPECT_EQ(b[1].expected, 4u);  // 5-8: 7 lost (5 arrived late, still in this range)
  EXPECT_EQ(b[1].lost, 1u);
  EXPECT_EQ(b[1].outOfOrder, 1u);
  EXPECT_EQ(b[1].duplicates, 1u);
  EXPECT_EQ(b[1].bytes, 300u);
  EXPECT_EQ(b[2].expected, 2u);
  EXPECT_EQ(b[2].lost, 0u);
  uint64_t expected = 0, lost = 0;
  for (const Bin& x : b) expected += x.expected, lost += x.lost;
  EXPECT_EQ(expected, 10u);
  EXPECT_EQ(lost, a.lost());
}

TEST(FlowAccount, LateOnesAndTheTail) {
  // A datagram that comes after a later interval has begun is counted where
  // it comes; those after the last arrival fall to the last interval.
  FlowAccount a(T0, 1.0);
  a.committed(6);
  EXPECT_TRUE(a.datagram(2, 10, T0 + S / 2, std::nullopt));
  EXPECT_TRUE(a.datagram(1, 10, T0 + 3 * S / 2, std::nullopt));
  a.finish(3);
  const auto& b = a.bins();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].expected, 2u);
  EXPECT_EQ(b[0].lost, 0u);  // 1 came, in the next interval
  EXPECT_EQ(b[1].arrived, 1u);
  EXPECT_EQ(b[1].outOfOrder, 1u);
  EXPECT_EQ(b[3].expected, 4u);  // 3-6: never came
  EXPECT_EQ(b[3].lost, 4u);
  // An arrival stamped a little earlier than the one before it (the
  // agent's clock stepped) stays in the later interval.
  FlowAccount c(T0, 1.0);
  c.committed(2);
  EXPECT_TRUE(c.datagram(1, 10, T0 + S + 10, std::nullopt));
  EXPECT_TRUE(c.datagram(2, 10, T0 + S - 10, std::nullopt));
  c.finish(1);
  EXPECT_EQ(c.bins()[1].arrived, 2u);
}

TEST(FlowAccount, DelayAndJitterFromStamps) {
  FlowAccount a(T0, 1.0);
  a.committed(4);
  // Delays 20, 22, 21 ms; a duplicate counts once.
  EXPECT_TRUE(a.datagram(1, 100, T0 + 100000, T0 + 80000));
  EXPECT_TRUE(a.datagram(2, 100, T0 + 122000, T0 + 100000));
  EXPECT_TRUE(a.datagram(2, 100, T0 + 130000, T0 + 100000));
  EXPECT_TRUE(a.datagram(3, 100, T0 + 1141000, T0 + 1120000));
  a.finish(1);
  EXPECT_EQ(a.owd().count(), 3u);
  EXPECT_DOUBLE_EQ(a.owd().minMs(), 20);
  EXPECT_DOUBLE_EQ(a.owd().maxMs(), 22);
  EXPECT_DOUBLE_EQ(a.owd().quantileMs(0.5), 21);
  Jitter j;
  for (int64_t t : {20000, 22000, 21000}) j.add(t);
  EXPECT_DOUBLE_EQ(a.jitterMs(), j.ms());
  EXPECT_EQ(a.bins()[0].owd.count(), 2u);
  EXPECT_EQ(a.bins()[1].owd.count(), 1u);
  // Samples for plots: time from the start and delay.
  auto pts = a.owdSamples().take(10);
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_DOUBLE_EQ(pts[0].first, 0.1);
  EXPECT_DOUBLE_EQ(pts[0].second, 20);
  // Keeping fewer samples halves what the quantiles see, not the figures.
  a.decimate();
  EXPECT_LE(a.samplesKept(), 2u);
}

TEST(FlowAccount, SpansSpreadOverIntervals) {
  FlowAccount a(T0, 1.0);
  a.sendSpan({T0 + S / 2, T0 + 5 * S / 2, 2000, 20});  // 0.5 s to 2.5 s
  a.recvSpan({T0 + 3 * S, T0 + 3 * S, 500, 0});        // an instant
  a.finish(3);
  const auto& b = a.bins();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_DOUBLE_EQ(b[0].sentBytes, 500);
  EXPECT_DOUBLE_EQ(b[1].sentBytes, 1000);
  EXPECT_DOUBLE_EQ(b[2].sentBytes, 500);
  EXPECT_DOUBLE_EQ(b[1].sentPackets, 10);
  EXPECT_DOUBLE_EQ(b[3].recvSpanBytes, 500);
  // Without intervals, everything is one.
  FlowAccount one(T0, 0);
  one.committed(1);
  EXPECT_TRUE(one.datagram(1, 10, T0 + 100 * S, std::nullopt));
  one.sendSpan({T0, T0 + 100 * S, 10, 1});
  one.finish(0);
  ASSERT_EQ(one.bins().size(), 1u);
  EXPECT_DOUBLE_EQ(one.bins()[0].sentBytes, 10);
}
