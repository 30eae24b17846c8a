// Time value arithmetic.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <initializer_list>

#include "runtime/timevalue.h"

namespace {
// Builds the value field by field with no carry, so rows can state exact inputs such as 999999
// microseconds.
TimeValue tv(uint32_t s, uint32_t us) { return TimeValue{s, us}; }
}  // namespace

TEST(TimeValue, Init) {
  TimeValue t = tv(9, 9);
  timeValueInit(&t);
  EXPECT_EQ(t.seconds, 0u);
  EXPECT_EQ(t.microseconds, 0u);
  TimeValue u = tv(3, 4);
  timeValueInitTimeValue(&t, &u);
  EXPECT_EQ(t.seconds, 3u);
  EXPECT_EQ(t.microseconds, 4u);
  // Excess microseconds carry into seconds: 1 s plus 2500000 us becomes 3 s and 500000 us.
  timeValueInitSecMicro(&t, 1, 2500000);
  EXPECT_EQ(t.seconds, 3u);
  EXPECT_EQ(t.microseconds, 500000u);
}

TEST(TimeValue, FromSystemClock) {
  timeval before{}, after{};
  gettimeofday(&before, nullptr);
  TimeValue t;
  timeValueInitFromSysTime(&t);
  gettimeofday(&after, nullptr);
  // The result must lie between two clock readings taken around the call; only seconds are
  // compared, since microseconds alone are not ordered across a second boundary.
  EXPECT_GE(t.seconds, static_cast<uint32_t>(before.tv_sec));
  EXPECT_LE(t.seconds, static_cast<uint32_t>(after.tv_sec));
  EXPECT_LT(t.microseconds, 1000000u);
}

TEST(TimeValue, DiffMilliRoundsHalfUpTowardZero) {
  struct Row {
    TimeValue a, b;
    int32_t ms;
  };
  // The expected value is the whole-second difference in milliseconds plus the microsecond
  // difference with 500 added, truncated toward zero: 12.000000 minus 10.999999 gives 2000 +
  // (-999999 + 500) / 1000 = 2000 - 999 = 1001, and -1600 us gives (-1600 + 500) / 1000 = -1.
  const Row rows[] = {
      {tv(10, 1499), tv(10, 0), 1},
      {tv(10, 1500), tv(10, 0), 2},
      {tv(10, 0), tv(10, 600), 0},
      {tv(10, 0), tv(10, 1600), -1},
      {tv(10, 0), tv(10, 0), 0},
      {tv(12, 0), tv(10, 999999), 1001},
      {tv(10, 999999), tv(12, 0), -1000},  // -2000 ms + (999999 + 500) / 1000
      {tv(0, 0), tv(3000000, 0), static_cast<int32_t>(-3000000000LL + 4294967296LL)},  // wraps
  };
  for (const Row& r : rows)
    EXPECT_EQ(timeValueDiffMilli(&r.a, &r.b), r.ms)
        << r.a.seconds << "." << r.a.microseconds << " - " << r.b.seconds << "." << r.b.microseconds;
}

TEST(TimeValue, DiffMicroWraps) {
  struct Row {
    TimeValue a, b;
    int32_t us;
  };
  // 2000 s is 2000000000 us, which still fits an int32; 2200 s is 2200000000 us, which does not,
  // and is expected reduced modulo 2^32 to -2094967296.
  const Row rows[] = {
      {tv(10, 5), tv(10, 0), 5},
      {tv(10, 0), tv(11, 1), -1000001},
      {tv(2000, 0), tv(0, 0), static_cast<int32_t>(2000000000LL)},
      {tv(2200, 0), tv(0, 0), static_cast<int32_t>(2200000000LL - 4294967296LL)},
  };
  for (const Row& r : rows) EXPECT_EQ(timeValueDiffMicro(&r.a, &r.b), r.us);
}

TEST(TimeValue, AddMicro) {
  struct Row {
    TimeValue t;
    int32_t d;
    TimeValue want;
  };
  // A sum below zero clamps to 0.000000, as with 5 s minus 6000000 us, while 5.5 s minus 5 s lands
  // exactly on 0.500000. INT32_MIN from 3000 s leaves 3000000000 - 2147483648 = 852516352 us,
  // which is 852 s and 516352 us.
  const Row rows[] = {
      {tv(5, 0), -1, tv(4, 999999)},
      {tv(5, 0), -6000000, tv(0, 0)},
      {tv(5, 0), -5000001, tv(0, 0)},
      {tv(5, 0), -5000000, tv(0, 0)},
      {tv(5, 500000), -5000000, tv(0, 500000)},  // exactly representable: not clamped
      {tv(5, 999999), 1, tv(6, 0)},
      {tv(1, 600000), 2500000, tv(4, 100000)},
      {tv(7, 0), 0, tv(7, 0)},
      {tv(3000, 0), INT32_MIN, tv(852, 516352)},
      {tv(0, 0), INT32_MAX, tv(2147, 483647)},
  };
  for (const Row& r : rows) {
    TimeValue t = r.t;
    timeValueAddMicro(&t, r.d);
    EXPECT_EQ(t.seconds, r.want.seconds) << r.d;
    EXPECT_EQ(t.microseconds, r.want.microseconds) << r.d;
  }
}

TEST(TimeValue, AddMilli) {
  TimeValue t = tv(1, 600000);
  timeValueAddMilli(&t, 1500);
  EXPECT_EQ(t.seconds, 3u);
  EXPECT_EQ(t.microseconds, 100000u);

  t = tv(10, 0);
  timeValueAddMilli(&t, -2500);
  EXPECT_EQ(t.seconds, 7u);
  EXPECT_EQ(t.microseconds, 500000u);

  // Largest duration whose microseconds fit in 32 bits is exact.
  t = tv(100, 0);
  // 2147483 ms is 2147483000 us, just under INT32_MAX (2147483647), so the step is exact.
  timeValueAddMilli(&t, 2147483);
  EXPECT_EQ(t.seconds, 2247u);
  EXPECT_EQ(t.microseconds, 483000u);
}

TEST(TimeValue, AddMilliClampsLongDurations) {
  // Beyond 2^31 microseconds the sum is clamped to the largest 32-bit step
  // instead of wrapping into the past.
  for (int64_t ms : std::initializer_list<int64_t>{2147484, 3000000, 4294967295, INT64_MAX}) {
    // From 2147484 ms on, the step exceeds INT32_MAX us and is held at 2147483647 us, which is
    // 2147 s and 483647 us.
    TimeValue t = tv(1000, 0);
    timeValueAddMilli(&t, ms);
    EXPECT_EQ(t.seconds, 1000u + 2147u) << ms;
    EXPECT_EQ(t.microseconds, 483647u) << ms;
  }
  for (int64_t ms : std::initializer_list<int64_t>{-2147484, INT64_MIN}) {
    // Negative steps are held at INT32_MIN, -2147483648 us, so 5000 s drops to 2852.516352.
    TimeValue t = tv(5000, 0);
    timeValueAddMilli(&t, ms);
    EXPECT_EQ(t.seconds, 5000u - 2148u) << ms;
    EXPECT_EQ(t.microseconds, 516352u) << ms;
  }
}

TEST(TimeValue, ToMicro) {
  // The largest value times a million is about 4.3e15, well inside 64 bits, so the result is
  // exact.
  TimeValue t = tv(4294967295u, 999999);
  EXPECT_EQ(timeValueToMicro(&t), 4294967295ull * 1000000ull + 999999ull);
  t = tv(0, 0);
  EXPECT_EQ(timeValueToMicro(&t), 0ull);
}
