// Flags: level-triggered conditions flows wait for. Setting a flag makes
// every waiting transition ready (through the scheduler's sync ring, so the
// waiters run in the next loop iteration); a transition that starts to wait
// while the flag is set is made ready at once. Resetting withdraws nothing.
#pragma once
#include <cstdint>

#include "runtime/error.h"
#include "runtime/fsmevent.h"

struct FsmFlag {
  uint32_t set;      // 0 or 1
  FsmLink waitRing;  // waiting FSM events, in the order they started to wait
};

// E_FAULT for a null output, E_NOMEM.
Status fsmFlagNew(FsmFlag** out, uint32_t initial, ErrorContext* ctx = nullptr);
// Null ignored. Transitions still waiting are detached (they are never
// woken by this flag).
void fsmFlagDelete(FsmFlag* flag);
Status fsmFlagSet(FsmFlag* flag, ErrorContext* ctx = nullptr);
Status fsmFlagReset(FsmFlag* flag, ErrorContext* ctx = nullptr);
uint32_t fsmFlagIsSet(const FsmFlag* flag);  // 0 for null

// Used by the scheduler only.
Status fsmFlagAddToWait(FsmFlag* flag, FsmEvent* event, ErrorContext* ctx = nullptr);
Status fsmFlagRemFromWait(FsmFlag* flag, FsmEvent* event, ErrorContext* ctx = nullptr);
