// Timestamp configuration: which time stamp the send path writes into each
// send buffer, and where.
#pragma once
#include <cstdint>

#include "runtime/error.h"

struct CfgVal;

enum : uint32_t {
  VX_TIMESTAMP_NONE = 0,
  VX_TIMESTAMP_32 = 6,  // clock-rate ticks since a base time, 32-bit
  VX_TIMESTAMP_64 = 7,  // controller time in microseconds, 64-bit
};

struct VxTimestamp {
  uint32_t kind;
  uint32_t reserved;
  uint32_t position;   // byte offset in the sent payload
  uint32_t clockRate;  // ticks per second
  uint64_t baseTime;   // controller time, microseconds
};

void vxTimestampInit(VxTimestamp* ts);
void vxTimestampCleanup(VxTimestamp* ts);
// Applies kinds 6 and 7; other kinds leave the configuration unchanged.
Status vxTimestampSetCfg(VxTimestamp* ts, const CfgVal* value, ErrorContext* ctx = nullptr);
// Kind-6 value for controller time t: ticks since the base, wrapping modulo 2^32.
uint32_t vxTimestampValue32(const VxTimestamp* ts, uint64_t t);
// The stamp for time t, big-endian, into out (8 bytes of room); returns its
// size (4, 8, or 0 for no stamp).
uint32_t vxTimestampEncode(const VxTimestamp* ts, uint64_t t, uint8_t out[8]);
// Size of the stamp the configuration writes.
uint32_t vxTimestampSize(const VxTimestamp* ts);
