// Mutex layer of a single-threaded build: no mutex is ever created, and
// locking does nothing.
#pragma once
#include "runtime/error.h"

struct ThMutex {
  uint32_t unused;
};

// Sets *out to null and returns E_OK; E_FAULT for a null output.
Status thMutexNew(ThMutex** out, ErrorContext* ctx);
// Do nothing, return E_OK and clear the context.
Status thMutexDelete(ThMutex* mutex, ErrorContext* ctx);
Status thMutexLockSafe(ThMutex* mutex, ErrorContext* ctx);
Status thMutexUnlockSafe(ThMutex* mutex, ErrorContext* ctx);
