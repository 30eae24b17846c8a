// Drives every allocation of one operation to fail in turn.
#pragma once
#include <cstdint>

#include "memfault.h"

// Calls run(n) for n = 1, 2, ...; run prepares its fixture, arms
// memfault::failAt(n) right before the operation under test and returns
// memfault::fired() after it. Stops after the first run in which nothing was
// injected; returns how many runs had a failure injected.
template <class Run>
uint32_t failEachAllocation(Run run) {
  for (uint32_t n = 1; n < 100000; ++n) {
    bool fired = run(n);
    memfault::reset();
    if (!fired) return n - 1;
  }
  return 100000;
}
