// Timestamp configuration and stamp values.
#include <gtest/gtest.h>

#include "codec/cfgval.h"
#include "engine/vxtimestamp.h"

// A fresh timestamp has size 0, meaning no stamp is written. The 32-bit kind stamps 4 bytes.
TEST(Timestamp, ConfigurationKinds) {
  VxTimestamp ts;
  vxTimestampInit(&ts);
  EXPECT_EQ(vxTimestampSize(&ts), 0u);
  CfgVal c;
  cfgValInit(&c, CFG_TIMESTAMP32);
  c.timestamp32.position = 12;
  c.timestamp32.clockRate = 90000;
  c.timestamp32.baseTime = 5000000;
  ASSERT_EQ(vxTimestampSetCfg(&ts, &c), E_OK);
  EXPECT_EQ(ts.kind, uint32_t(VX_TIMESTAMP_32));
  EXPECT_EQ(vxTimestampSize(&ts), 4u);
  cfgValInit(&c, CFG_TIMESTAMP64);
  c.timestamp64.position = 20;
  ASSERT_EQ(vxTimestampSetCfg(&ts, &c), E_OK);
  EXPECT_EQ(ts.kind, uint32_t(VX_TIMESTAMP_64));
  EXPECT_EQ(ts.position, 20u);
  // Switching to the 64-bit kind replaces the kind and position but keeps the clock rate and base
  // time. A data-rate value is accepted and leaves the kind unchanged.
  EXPECT_EQ(ts.clockRate, 90000u);  // kept from the kind-6 value
  EXPECT_EQ(ts.baseTime, 5000000u);
  cfgValInit(&c, CFG_DATA_RATE);
  ASSERT_EQ(vxTimestampSetCfg(&ts, &c), E_OK);
  EXPECT_EQ(ts.kind, uint32_t(VX_TIMESTAMP_64));
}

TEST(Timestamp, Kind6Values) {
  // Times are in microseconds. The value is the ticks at clockRate elapsed since baseTime
  // (7000000), rounded half up, so 10499 us at 1000 Hz gives 10 and 10500 gives 11.
  VxTimestamp ts{VX_TIMESTAMP_32, 0, 0, 1000, 7000000};
  struct Row {
    uint32_t rate;
    uint64_t t;
    uint32_t value;
  };
  const Row rows[] = {
      {1000, 7000000, 0},  {1000, 7010000, 10},   // 10 ms later
      {1000, 7010499, 10},                        // rounded to the nearest ms
      {1000, 7010500, 11}, {90000, 7001000, 90},  // 90 kHz: 90 ticks per ms
      {8000, 7000125, 0},  {1000000000, 7000000 + 5000000000ull, uint32_t(5000000000000ull % 4294967296ull)},  // wraps
  };
  for (const Row& r : rows) {
    ts.clockRate = r.rate;
    EXPECT_EQ(vxTimestampValue32(&ts, r.t), r.value) << r.rate << " " << r.t;
  }
  // A time before the base still gives a value (wrapped), never a fault.
  ts.clockRate = 1000;
  (void)vxTimestampValue32(&ts, 0);
}

TEST(Timestamp, EncodingIsBigEndian) {
  VxTimestamp ts{VX_TIMESTAMP_64, 0, 0, 0, 0};
  uint8_t out[8] = {};
  // Encode returns the bytes written: 8 for the 64-bit kind, 4 for the 32-bit kind, and 0 when no
  // kind is set.
  ASSERT_EQ(vxTimestampEncode(&ts, 0x0102030405060708ull, out), 8u);
  const uint8_t want64[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(out, want64, 8), 0);
  ts = VxTimestamp{VX_TIMESTAMP_32, 0, 0, 1000000, 0};
  // At 1000000 Hz each microsecond is one tick, and the 4 bytes are the 32-bit value, most
  // significant first.
  ASSERT_EQ(vxTimestampEncode(&ts, 0x01020304ull * 1000, out), 4u);  // 1 tick per us, x in ms
  uint32_t v = vxTimestampValue32(&ts, 0x01020304ull * 1000);
  EXPECT_EQ(out[0], uint8_t(v >> 24));
  EXPECT_EQ(out[3], uint8_t(v));
  ts.kind = VX_TIMESTAMP_NONE;
  EXPECT_EQ(vxTimestampEncode(&ts, 1, out), 0u);
}
