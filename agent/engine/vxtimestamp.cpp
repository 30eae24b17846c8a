/*
 * Holds the configuration of the time stamp written into sent payloads. vxTimestampSetCfg fills it
 * from a configuration value, and vxTimestampEncode writes a 4-byte tick count or the raw 8-byte
 * time, big-endian.
 */
#include "engine/vxtimestamp.h"

#include <cmath>

#include "codec/cfgval.h"

void vxTimestampInit(VxTimestamp* ts) { *ts = VxTimestamp{}; }

void vxTimestampCleanup(VxTimestamp* ts) { vxTimestampInit(ts); }

Status vxTimestampSetCfg(VxTimestamp* ts, const CfgVal* value, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxTimestampSetCfg");
  if (!ts || !value) return es.ret(E_FAULT);
  if (value->kind == CFG_TIMESTAMP32) {
    ts->kind = VX_TIMESTAMP_32;
    ts->position = value->timestamp32.position;
    ts->clockRate = value->timestamp32.clockRate;
    ts->baseTime = value->timestamp32.baseTime;
  } else if (value->kind == CFG_TIMESTAMP64) {
    // The 64-bit kind keeps the clock rate and base time already stored; encoding this kind never
    // reads them.
    ts->kind = VX_TIMESTAMP_64;
    ts->position = value->timestamp64.position;
  }
  return es.ret(E_OK);
}

uint32_t vxTimestampValue32(const VxTimestamp* ts, uint64_t t) {
  // For 2,345,600 µs after the base and a rate of 90000, x is 2346 ms and the value is 90 * 2346 =
  // 211140.
  const uint64_t x = (t - ts->baseTime + 500) / 1000;  // ms since the base, rounded
  double v = double(ts->clockRate) / 1000.0 * double(x) + 0.5;
  v = std::fmod(v, 4294967296.0);
  return uint32_t(v);
}

uint32_t vxTimestampSize(const VxTimestamp* ts) {
  switch (ts->kind) {
    case VX_TIMESTAMP_32: return 4;
    case VX_TIMESTAMP_64: return 8;
    default: return 0;
  }
}

uint32_t vxTimestampEncode(const VxTimestamp* ts, uint64_t t, uint8_t out[8]) {
  uint64_t v;
  const uint32_t size = vxTimestampSize(ts);
  if (size == 4)
    v = vxTimestampValue32(ts, t);
  else if (size == 8)
    v = t;
  else
    return 0;
  // Most significant byte first: 0x01020304 becomes 01 02 03 04.
  for (uint32_t i = 0; i < size; ++i) out[i] = uint8_t(v >> (8 * (size - 1 - i)));
  return size;
}
