#include "runtime/memop.h"

#include <cstdlib>

// Test builds link a definition that can make the N-th allocation fail
// (tests/support/memfault); in the shipped program the hook is absent.
extern "C" bool vxMemFaultHit(void) __attribute__((weak));

static inline bool injectedFailure() { return vxMemFaultHit != nullptr && vxMemFaultHit(); }

void* memAlloc(size_t size) {
  if (injectedFailure()) return nullptr;
  return std::malloc(size);
}

void* memRealloc(void* ptr, size_t size) {
  if (injectedFailure()) return nullptr;
  return std::realloc(ptr, size);
}

void memFree(void* ptr) { std::free(ptr); }
