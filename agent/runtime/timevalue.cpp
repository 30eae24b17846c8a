#include "runtime/timevalue.h"

#include <sys/time.h>

#include <cstdint>

namespace {
constexpr int64_t kMicroPerSec = 1000000;

// Sets t from a count of microseconds since time zero; counts below zero
// give time zero, seconds beyond 32 bits wrap as plain unsigned addition does.
void setFromMicro(TimeValue* t, int64_t total) {
  if (total < 0) total = 0;
  t->seconds = static_cast<uint32_t>(total / kMicroPerSec);
  t->microseconds = static_cast<uint32_t>(total % kMicroPerSec);
}
}  // namespace

void timeValueInit(TimeValue* t) {
  t->seconds = 0;
  t->microseconds = 0;
}

void timeValueInitTimeValue(TimeValue* t, const TimeValue* u) { *t = *u; }

void timeValueInitFromSysTime(TimeValue* t) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  t->seconds = static_cast<uint32_t>(tv.tv_sec);
  t->microseconds = static_cast<uint32_t>(tv.tv_usec);
}

void timeValueInitSecMicro(TimeValue* t, uint32_t seconds, uint32_t microseconds) {
  t->seconds = seconds + microseconds / kMicroPerSec;
  t->microseconds = microseconds % kMicroPerSec;
}

int32_t timeValueDiffMilli(const TimeValue* a, const TimeValue* b) {
  // Unsigned arithmetic wraps instead of overflowing; the conversion to the
  // signed result is modular.
  uint32_t secPart = (a->seconds - b->seconds) * 1000u;
  int64_t us = static_cast<int64_t>(a->microseconds) - static_cast<int64_t>(b->microseconds);
  int64_t msPart = (us + 500) / 1000;  // C++ division truncates toward zero
  return static_cast<int32_t>(secPart + static_cast<uint32_t>(msPart));
}

int32_t timeValueDiffMicro(const TimeValue* a, const TimeValue* b) {
  uint32_t secPart = (a->seconds - b->seconds) * 1000000u;
  return static_cast<int32_t>(secPart + (a->microseconds - b->microseconds));
}

void timeValueAddMicro(TimeValue* t, int32_t d) {
  int64_t total = static_cast<int64_t>(t->seconds) * kMicroPerSec + t->microseconds + d;
  setFromMicro(t, total);
}

void timeValueAddMilli(TimeValue* t, int64_t ms) {
  constexpr int64_t kMaxMs = INT32_MAX / 1000;  // 2147483 ms still fits in 32-bit microseconds
  int32_t us;
  if (ms > kMaxMs)
    us = INT32_MAX;
  else if (ms < -kMaxMs)
    us = INT32_MIN;
  else
    us = static_cast<int32_t>(ms * 1000);
  timeValueAddMicro(t, us);
}

uint64_t timeValueToMicro(const TimeValue* t) {
  return static_cast<uint64_t>(t->seconds) * kMicroPerSec + t->microseconds;
}
