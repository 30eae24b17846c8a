// Seconds-and-microseconds time values and their millisecond arithmetic.
// Differences are signed 32-bit; a value never goes below time zero.
#pragma once
#include <cstdint>

struct TimeValue {
  uint32_t seconds;
  uint32_t microseconds;  // 0..999999 after every normalising operation
};

void timeValueInit(TimeValue* t);                               // 0 s 0 us
void timeValueInitTimeValue(TimeValue* t, const TimeValue* u);  // t = u
void timeValueInitFromSysTime(TimeValue* t);                    // gettimeofday
void timeValueInitSecMicro(TimeValue* t, uint32_t seconds, uint32_t microseconds);

// a - b in milliseconds, microsecond part rounded half up (truncated toward zero).
int32_t timeValueDiffMilli(const TimeValue* a, const TimeValue* b);
// a - b in microseconds, wrapping on overflow.
int32_t timeValueDiffMicro(const TimeValue* a, const TimeValue* b);
// Adds d microseconds; a result before time zero becomes 0 s 0 us.
void timeValueAddMicro(TimeValue* t, int32_t d);
// Adds ms milliseconds; the microsecond count is clamped to the signed
// 32-bit range (about +-35.8 minutes) instead of overflowing.
void timeValueAddMilli(TimeValue* t, int64_t ms);
uint64_t timeValueToMicro(const TimeValue* t);  // seconds * 1000000 + microseconds
