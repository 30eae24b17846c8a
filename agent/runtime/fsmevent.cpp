/*
 * Creates and frees the per-flow transition records and reads their typed fields. Each accessor
 * checks the type tag before touching the union, so a record of another kind reads as 0 or null
 * rather than through the wrong member.
 */
#include "runtime/fsmevent.h"

#include "runtime/memop.h"

Status fsmEventNew(FsmEvent** out, Flow* flow, ErrorContext* ctx) {
  ErrorScope es(ctx, "fsmEventNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  if (!flow) return es.ret(E_FAULT);
  FsmEvent* e = static_cast<FsmEvent*>(memAlloc(sizeof(FsmEvent)));
  if (!e) return es.ret(E_NOMEM);
  *e = FsmEvent{};
  e->type = FSM_EVENT_NONE;
  maxHeapDataInit(&e->heapNode);
  fsmLinkReset(&e->readyLink);
  fsmLinkReset(&e->flowLink);
  e->flow = flow;
  *out = e;
  return es.ret(E_OK);
}

void fsmEventDelete(FsmEvent* event) { memFree(event); }

uint32_t fsmEventGetType(const FsmEvent* event) { return event ? event->type : FSM_EVENT_NONE; }

Socket* fsmEventSocketGetSocket(const FsmEvent* event) {
  return event && event->type == FSM_EVENT_SOCKET ? event->u.sock.socket : nullptr;
}

uint32_t fsmEventSocketGetOutEvents(const FsmEvent* event) {
  return event && event->type == FSM_EVENT_SOCKET ? event->u.sock.outEvents : 0;
}

uint32_t fsmEventTimerGetRequestedDuration(const FsmEvent* event) {
  return event && event->type == FSM_EVENT_TIMER ? event->u.timer.duration : 0;
}

uint32_t fsmEventTimerGetActualDuration(FsmEvent* event) {
  if (!event || event->type != FSM_EVENT_TIMER) return 0;
  if (!event->u.timer.actualKnown) {
    TimeValue now;
    timeValueInitFromSysTime(&now);
    // dispatchTime was set to registration time plus duration, so adding the duration back gives
    // the time elapsed since registration: 100 ms requested and checked 30 ms after it was due
    // gives 100 + 30 = 130.
    int64_t actual = static_cast<int64_t>(event->u.timer.duration) + timeValueDiffMilli(&now, &event->dispatchTime);
    if (actual < 0) actual = 0;
    // Clamped to what a uint32_t holds before it is stored.
    if (actual > 0xFFFFFFFFll) actual = 0xFFFFFFFFll;
    event->u.timer.actual = static_cast<uint32_t>(actual);
    event->u.timer.actualKnown = 1;
  }
  return event->u.timer.actual;
}

FsmFlag* fsmEventFlagGetFlag(const FsmEvent* event) {
  return event && event->type == FSM_EVENT_FLAG ? event->u.flag.flag : nullptr;
}
