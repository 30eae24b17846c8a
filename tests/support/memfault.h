// Allocation-failure injection for tests. memAlloc/memRealloc (agent/runtime
// memop) and libquor's heap areas ask vxMemFaultHit() before each
// allocation; product binaries do not link this file, so the weak hook is
// absent there and nothing is checked.
#pragma once
#include <cstdint>

extern "C" bool vxMemFaultHit(void);

namespace memfault {
// Fail the n-th allocation from now on (1 = the very next one); 0 disarms.
void failAt(uint32_t n);
// Fail every allocation from the n-th on (for paths that retry).
void failFrom(uint32_t n);
void reset();
// Allocations seen since the last reset/failAt.
uint32_t calls();
// Whether an armed failure was actually delivered.
bool fired();

// Runs op() with the 1st, 2nd, ... allocation failing until a run completes
// without hitting an injected failure; check(i, failed) is called after each
// run. Returns the number of allocations of the clean run.
template <class Op, class Check>
uint32_t sweep(Op op, Check check, uint32_t limit = 100000) {
  for (uint32_t n = 1; n <= limit; ++n) {
    failAt(n);
    op();
    bool f = fired();
    check(n, f);
    if (!f) {
      reset();
      return n - 1;
    }
  }
  reset();
  return limit;
}
}  // namespace memfault
