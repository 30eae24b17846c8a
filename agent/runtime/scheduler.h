// The scheduler: the agent's only loop. It owns the flows, the event
// demultiplexer over their sockets and a heap of pending timers. Each
// iteration collects what became ready - flag wake-ups (sync ring), socket
// readiness, due timers - and dispatches the ready events one by one, each
// running one state function to completion. 0 ms timers registered while
// dispatching run in the same dispatch step, after the events already
// waiting.
#pragma once
#include <cstdint>

#include "runtime/error.h"
#include "runtime/flow.h"
#include "runtime/fsmevent.h"
#include "runtime/list.h"

struct Dmplexer;
struct FsmFlag;
struct MaxHeap;
struct Socket;

struct Scheduler {
  Dmplexer* dmplexer;
  List flows;          // live flows (Flow*), in creation order
  uint32_t pairCount;  // kept through the flows' pair operations
  FsmLink readyRing;   // events to dispatch, in order
  MaxHeap* timers;     // timers with a non-zero duration, earliest on top
  FsmLink syncRing;    // events made ready by flags since the iteration began
};

// Empty scheduler with its demultiplexer and timer heap. *out stays null on
// failure (E_NOMEM or the demultiplexer's status).
Status schedulerNew(Scheduler** out, ErrorContext* ctx = nullptr);
// Deletes every remaining flow (each context delete runs once), then the
// demultiplexer, the flow list and the heap. Null ignored.
void schedulerDelete(Scheduler* scheduler, ErrorContext* ctx = nullptr);

// New flow with the context and a 0 ms timer to the initial state. On
// failure nothing is left behind and the context is not deleted.
Status schedulerNewFlow(Scheduler* scheduler, FsmState initial, void* context, FlowContextDelete contextDelete,
                        ErrorContext* ctx = nullptr);
// Removes and deletes the flow when it is one of this scheduler's.
Status schedulerDeleteFlow(Scheduler* scheduler, Flow* flow, ErrorContext* ctx = nullptr);
// schedulerNewFlow, then schedulerMainLoop.
Status schedulerStart(Scheduler* scheduler, FsmState initial, void* context, FlowContextDelete contextDelete,
                      ErrorContext* ctx = nullptr);
// Runs iterations while flows exist: E_OK when the last one ended, else the
// failure of a collection step (a failing demultiplexer wait, E_BUG for an
// unknown demultiplexer event).
Status schedulerMainLoop(Scheduler* scheduler, ErrorContext* ctx = nullptr);

// Registration of a flow's FSM event (called by the flow layer). On a
// refusal the event's type is 0 and the status is returned.
Status schedulerAddSocketEvent(Scheduler* scheduler, FsmEvent* event, Socket* sock, uint32_t events,
                               ErrorContext* ctx = nullptr);
Status schedulerAddTimerEvent(Scheduler* scheduler, FsmEvent* event, uint32_t durationMs, ErrorContext* ctx = nullptr);
Status schedulerAddFlagWaitEvent(Scheduler* scheduler, FsmEvent* event, FsmFlag* flag, ErrorContext* ctx = nullptr);
// Appends to the sync ring (flags).
Status schedulerAddReadySyncEvent(Scheduler* scheduler, FsmEvent* event, ErrorContext* ctx = nullptr);
// Withdraws a registered event from the heap, the demultiplexer or the
// flag, and from the sync/ready ring. A failing removal is dumped, not
// returned.
Status schedulerRemEvent(Scheduler* scheduler, FsmEvent* event, ErrorContext* ctx = nullptr);

// The collection steps of one iteration.
Status schedulerGetSyncEvents(Scheduler* scheduler, ErrorContext* ctx = nullptr);
Status schedulerGetSocketEvents(Scheduler* scheduler, uint32_t waitMs, ErrorContext* ctx = nullptr);
Status schedulerGetTimerEvents(Scheduler* scheduler, ErrorContext* ctx = nullptr);
// How long the next demultiplexer wait may last: 0 while events are ready,
// DPX_WAIT_FOREVER without timers, else until the earliest timer is due.
uint32_t schedulerGetWaitTime(Scheduler* scheduler);

// Timer order for the heap: dispatch time of b - dispatch time of a, in ms
// (the earliest on top; times less than about 0.5 ms apart compare equal).
int32_t schedulerCmpDispatchTime(void* a, void* b);
