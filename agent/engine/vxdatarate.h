// Send pacing: spreads a number of bytes over the time a bit rate allows.
#pragma once
#include <cstdint>

#include "runtime/timevalue.h"

// Pacing state of one socket id, kept across commands until reconfigured.
struct VxDataRate {
  uint32_t rate;            // bit/s; 0 = no pacing
  uint32_t totalBytes;      // bytes to pace in all
  uint32_t bytesPerSend;    // nominal size of one send
  TimeValue sendStart;      // when the current send buffer was built
  uint32_t sendBytes;       // bytes the current send counts (0 = not paced)
  TimeValue transferStart;  // when the first paced send was built
  uint32_t bytesSent;       // paced bytes sent so far
  uint32_t sendsCounted;    // paced sends completed
  uint32_t sendTime;        // ms, sum of the paced sends' durations
  float transferDuration;   // ms, totalBytes * 8000 / rate
  float carry;              // ms of sleep owed but not yet slept
  float oversleepSum;       // ms, sum of (actual - requested) timer durations
  uint32_t oversleepCount;  // timers measured
};

inline constexpr float VX_DATARATE_BITMS = 8000.0f;   // bits per byte x ms per second
inline constexpr float VX_DATARATE_MIN_SLEEP = 5.0f;  // shorter sleeps are carried
inline constexpr uint32_t VX_FAIRNESS_SLICE_MS = 6;
inline constexpr uint32_t VX_FAIRNESS_MIN_PAIRS = 2;

// Everything zero: no pacing.
void vxDataRateInit(VxDataRate* dr);
// A data-rate configuration: clears the whole state, stores the three fields
// and, for a non-zero rate, the transfer duration.
void vxDataRateSetCfg(VxDataRate* dr, uint32_t rate, uint32_t totalBytes, uint32_t bytesPerSend);

// Average timer oversleep in ms (0 before any timer was measured).
float vxDataRateAvgOversleep(const VxDataRate* dr);
// Records one measured timer: actual - requested, taken as unsigned 32-bit.
void vxDataRateAddOversleep(VxDataRate* dr, uint32_t actualMs, uint32_t requestedMs);
// Carry rule: the sleep owed so far plus this one is taken, less the
// average oversleep, once that exceeds 5 ms; otherwise it is carried to the
// next send. Returns the timer duration to ask for now (0 = none).
float vxDataRateApplyCarry(VxDataRate* dr, float sleep);
// The sleep to take after a paced send, elapsedMs after the transfer start.
float vxDataRateComputeSleepTime(VxDataRate* dr, int32_t elapsedMs);
// Whole milliseconds of a sleep: truncated, plus 1 for a fraction of 0.5 or more.
uint32_t vxDataRateRoundMs(float sleep);

// Pacing trace entry point; logs nothing in this system.
void traceLogDataRate(const VxDataRate* dr);
