// Flows: finite-state machines on the scheduler. A state function does its
// work and registers the transitions that lead on; the first registered
// transition whose event occurs wins, all the flow's other transitions are
// withdrawn, and the winner's target state runs. A state that registers
// nothing ends its flow, and the flow's context delete operation runs.
#pragma once
#include <cstdint>

#include "runtime/error.h"
#include "runtime/fsmevent.h"

struct FsmFlag;
struct Scheduler;
struct Socket;

// Deletes a flow's context object when the flow ends (or the scheduler is
// deleted); also the owner's hook for the flow's end.
typedef void (*FlowContextDelete)(void* context, ErrorContext* ctx);

struct Flow {
  Scheduler* scheduler;
  FsmLink registered;  // currently registered FSM events
  FsmLink free;        // records held for reuse
  void* context;
  FlowContextDelete contextDelete;
  uint32_t pair;  // pair mark, 0 or 1
};

// Registering transitions. A record is taken from the free ring (or
// allocated: E_NOMEM, nothing registered) and handed to the scheduler. When
// the scheduler refuses (e.g. a socket the demultiplexer cannot watch), the
// error is returned and the record stays registered with type 0: it never
// fires, but the flow does not end on its own. Null flow, target, socket or
// flag: E_FAULT, nothing registered.
Status flowTransitionOnSocket(Flow* flow, FsmState target, Socket* sock, uint32_t events, ErrorContext* ctx = nullptr);
// Duration 0: as soon as possible, in the current dispatch step.
Status flowTransitionOnTimer(Flow* flow, FsmState target, uint32_t durationMs, ErrorContext* ctx = nullptr);
// Woken when the flag is set (at once - next iteration - if it already is).
Status flowTransitionOnFlagWait(Flow* flow, FsmState target, FsmFlag* flag, ErrorContext* ctx = nullptr);
// Withdraws every transition registered since the running state began,
// those whose registration failed included, as dispatching does: a state
// that finds it cannot wait as it meant to can go on without them (and its
// flow ends if it registers nothing else). The error context is left as it
// is. Null ignored.
void flowRemTransitions(Flow* flow);

// Starts an independent flow on the same scheduler. On failure the context
// is not deleted: it stays the caller's.
Status flowParallelFsm(Flow* flow, FsmState initial, void* context, FlowContextDelete contextDelete,
                       ErrorContext* ctx = nullptr);

void* flowGetContext(const Flow* flow);  // null for null
// Deletes the current context (when it and its delete operation are set and
// it is not the new one) and installs the new pair. Null flow: E_FAULT.
Status flowSetContext(Flow* flow, void* context, FlowContextDelete contextDelete, ErrorContext* ctx = nullptr);

Status flowSetPair(Flow* flow, uint32_t pair, ErrorContext* ctx = nullptr);
uint32_t flowIsPair(const Flow* flow);  // 0 for null
// The pair count kept in the flow's scheduler (one for all its flows).
Status flowIncPairCount(Flow* flow, ErrorContext* ctx = nullptr);
Status flowDecPairCount(Flow* flow, ErrorContext* ctx = nullptr);  // not below 0
uint32_t flowGetPairCount(const Flow* flow);                       // 0 for null

// Stores the module's log switch; nothing is logged.
void flowEnableLog(uint32_t enable);

// ---- Used by the scheduler ----
// A flow with no context and no transitions. E_FAULT, E_NOMEM.
Status flowNew(Flow** out, Scheduler* scheduler, ErrorContext* ctx = nullptr);
// Installs the context and a 0 ms timer transition to the initial state.
Status flowInitFsm(Flow* flow, FsmState initial, void* context, FlowContextDelete contextDelete,
                   ErrorContext* ctx = nullptr);
// Withdraws every registered transition, runs the event's target state,
// dumps the last error, and ends the flow when the state registered
// nothing. Always E_OK for a valid flow and event.
Status flowDispatchEvent(Flow* flow, FsmEvent* event, ErrorContext* ctx = nullptr);
// Withdraws every transition, deletes the context (exactly once), frees the
// records and the flow. Null ignored. Does not touch the scheduler's list.
void flowDelete(Flow* flow, ErrorContext* ctx = nullptr);
