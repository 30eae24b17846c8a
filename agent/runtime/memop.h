// The C library's memory functions under the agent's names. Every agent
// allocation goes through memAlloc/memRealloc; a null result means E_NOMEM.
#pragma once
#include <cstddef>

void* memAlloc(size_t size);
void* memRealloc(void* ptr, size_t size);
void memFree(void* ptr);
void* memSet(void* dst, int value, size_t count);
void* memCopy(void* dst, const void* src, size_t count);
void* memMove(void* dst, const void* src, size_t count);
int memCmp(const void* a, const void* b, size_t count);
size_t memStrLen(const char* s);
