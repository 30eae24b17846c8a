// The C library's memory functions under the agent's names. Every agent
// allocation goes through memAlloc/memRealloc; a null result means E_NOMEM.
#pragma once
#include <cstddef>
#include <cstring>

void* memAlloc(size_t size);
void* memRealloc(void* ptr, size_t size);
void memFree(void* ptr);

// Inline, so that copies of a few bytes compile to a few instructions.
inline void* memSet(void* dst, int value, size_t count) { return std::memset(dst, value, count); }
inline void* memCopy(void* dst, const void* src, size_t count) { return count ? std::memcpy(dst, src, count) : dst; }
inline void* memMove(void* dst, const void* src, size_t count) { return count ? std::memmove(dst, src, count) : dst; }
inline int memCmp(const void* a, const void* b, size_t count) { return count ? std::memcmp(a, b, count) : 0; }
inline size_t memStrLen(const char* s) { return std::strlen(s); }
