#include "runtime/memop.h"

#include <cstdlib>
#include <cstring>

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
void* memSet(void* dst, int value, size_t count) { return std::memset(dst, value, count); }
void* memCopy(void* dst, const void* src, size_t count) { return count ? std::memcpy(dst, src, count) : dst; }
void* memMove(void* dst, const void* src, size_t count) { return count ? std::memmove(dst, src, count) : dst; }
int memCmp(const void* a, const void* b, size_t count) { return count ? std::memcmp(a, b, count) : 0; }
size_t memStrLen(const char* s) { return std::strlen(s); }
