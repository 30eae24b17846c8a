/*
 * Mutex layer of a single-threaded build: creation returns a null mutex, and deleting, locking and
 * unlocking ignore the mutex, clear the context and report E_OK.
 */
#include "runtime/thmutex.h"

Status thMutexNew(ThMutex** out, ErrorContext* ctx) {
  ErrorScope es(ctx, "thMutexNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  return es.ret(E_OK);
}

Status thMutexDelete(ThMutex*, ErrorContext* ctx) { return errorExit(ctx, E_OK, "thMutexDelete"); }
Status thMutexLockSafe(ThMutex*, ErrorContext* ctx) { return errorExit(ctx, E_OK, "thMutexLockSafe"); }
Status thMutexUnlockSafe(ThMutex*, ErrorContext* ctx) { return errorExit(ctx, E_OK, "thMutexUnlockSafe"); }
