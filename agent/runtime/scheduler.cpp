/*
 * Runs flows as state machines on one thread. Each loop iteration moves sync events into the ready
 * ring and waits for socket events for as long as the nearest timer allows. It then collects due
 * timers from a heap ordered by dispatch time and dispatches every ready record to its flow.
 * Socket, timer and flag registrations set a record's type and hand it to the demultiplexer, the
 * timer heap or the flag, and schedulerRemEvent undoes whichever one applies. The loop runs until
 * the flow list is empty.
 */
#include "runtime/scheduler.h"

#include "runtime/dmplexer.h"
#include "runtime/fsmflag.h"
#include "runtime/maxheap.h"
#include "runtime/memop.h"
#include "runtime/trace.h"

namespace {

// timeValueDiffMilli's rounding, in 64 bits, so that timers days away
// neither overflow the wait time nor look due.
int64_t diffMilli64(const TimeValue* a, const TimeValue* b) {
  int64_t ds = static_cast<int64_t>(a->seconds) - static_cast<int64_t>(b->seconds);
  int64_t dus = static_cast<int64_t>(a->microseconds) - static_cast<int64_t>(b->microseconds);
  // Example: a at 5 s 700000 us and b at 3 s 200000 us gives 2000 + 500500 / 1000 = 2500 ms.
  return ds * 1000 + (dus + 500) / 1000;
}

void appendReady(Scheduler* s, FsmEvent* e) {
  // Unlinking first means a record already in the sync or ready ring moves to the tail of the
  // ready ring instead of being linked twice.
  fsmLinkUnlink(&e->readyLink);
  fsmRingAppend(&s->readyRing, &e->readyLink);
}

// Dispatches until the ready ring is empty, including events appended on
// the way (0 ms timers, new flows).
void dispatchReady(Scheduler* s, ErrorContext* ctx) {
  while (!fsmRingIsEmpty(&s->readyRing)) {
    FsmLink* l = s->readyRing.next;
    // The record is unlinked before dispatch so the state function may register the same record
    // again.
    fsmLinkUnlink(l);
    FsmEvent* e = fsmEventFromReadyLink(l);
    flowDispatchEvent(e->flow, e, ctx);
  }
}

}  // namespace

int32_t schedulerCmpDispatchTime(void* a, void* b) {
  const FsmEvent* ea = static_cast<const FsmEvent*>(a);
  const FsmEvent* eb = static_cast<const FsmEvent*>(b);
  // The result is positive when a is due earlier, so the max-heap keeps the earliest timer on top:
  // a due at 10.000 s and b at 10.250 s gives 250. It is clamped because the heap compares in 32
  // bits.
  int64_t d = diffMilli64(&eb->dispatchTime, &ea->dispatchTime);
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(d);
}

Status schedulerNew(Scheduler** out, ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  Scheduler* s = static_cast<Scheduler*>(memAlloc(sizeof(Scheduler)));
  if (!s) return es.ret(E_NOMEM);
  s->dmplexer = nullptr;
  listInit(&s->flows);
  s->pairCount = 0;
  fsmRingInit(&s->readyRing);
  s->timers = nullptr;
  fsmRingInit(&s->syncRing);
  Status st = dmplexerNew(&s->dmplexer, ctx);
  if (st == E_OK) st = maxHeapNew(&s->timers, 0, schedulerCmpDispatchTime, ctx);
  if (st != E_OK) {
    dmplexerDelete(s->dmplexer);
    memFree(s);
    return es.ret(st);
  }
  *out = s;
  return es.ret(E_OK);
}

void schedulerDelete(Scheduler* scheduler, ErrorContext* ctx) {
  if (!scheduler) return;
  // A context delete operation may start flows; they go too.
  while (Flow* f = static_cast<Flow*>(listRemoveFirst(&scheduler->flows))) flowDelete(f, ctx);
  dmplexerDelete(scheduler->dmplexer);
  listCleanup(&scheduler->flows, nullptr);
  maxHeapDelete(scheduler->timers, nullptr);
  memFree(scheduler);
}

Status schedulerNewFlow(Scheduler* scheduler, FsmState initial, void* context, FlowContextDelete contextDelete,
                        ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerNewFlow");
  if (!scheduler || !initial) return es.ret(E_FAULT);
  Flow* f = nullptr;
  if (flowNew(&f, scheduler, nullptr) != E_OK) return es.ret(E_NOMEM);
  if (listAppend(&scheduler->flows, f) != E_OK) {
    flowDelete(f, ctx);
    return es.ret(E_NOMEM);
  }
  Status st = flowInitFsm(f, initial, context, contextDelete, ctx);
  if (st != E_OK) {
    // The context stays the caller's.
    f->context = nullptr;
    f->contextDelete = nullptr;
    schedulerDeleteFlow(scheduler, f, nullptr);
    return es.ret(st);
  }
  return es.ret(E_OK);
}

Status schedulerDeleteFlow(Scheduler* scheduler, Flow* flow, ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerDeleteFlow");
  if (!scheduler || !flow) return es.ret(E_FAULT);
  ListPos pos;
  // A flow that is not in the list is not deleted, and the call still gives E_OK.
  if (listFindFirst(&scheduler->flows, flow, &pos)) {
    listRemove(&pos);
    flowDelete(flow, ctx);
  }
  return es.ret(E_OK);
}

Status schedulerStart(Scheduler* scheduler, FsmState initial, void* context, FlowContextDelete contextDelete,
                      ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerStart");
  Status st = schedulerNewFlow(scheduler, initial, context, contextDelete, ctx);
  if (st != E_OK) return es.ret(st);
  return es.ret(schedulerMainLoop(scheduler, ctx));
}

uint32_t schedulerGetWaitTime(Scheduler* scheduler) {
  // A non-empty ready ring, including sync events just spliced in, turns the socket wait into a
  // poll that does not block.
  if (!scheduler || !fsmRingIsEmpty(&scheduler->readyRing)) return 0;
  const FsmEvent* top = static_cast<const FsmEvent*>(maxHeapTop(scheduler->timers));
  if (!top) return DPX_WAIT_FOREVER;
  TimeValue now;
  timeValueInitFromSysTime(&now);
  int64_t d = diffMilli64(&top->dispatchTime, &now);
  if (d <= 0) return 0;
  // Capped one below DPX_WAIT_FOREVER so that a far timer is not read as a wait without limit.
  if (d >= DPX_WAIT_FOREVER) return DPX_WAIT_FOREVER - 1;
  return static_cast<uint32_t>(d);
}

Status schedulerMainLoop(Scheduler* scheduler, ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerMainLoop");
  if (!scheduler) return es.ret(E_FAULT);
  while (!listIsEmpty(&scheduler->flows)) {
    Status st = schedulerGetSyncEvents(scheduler, ctx);
    // Order matters here. Sync events are spliced in before the wait time is computed, so they
    // prevent blocking. Timers are read after the wait, so those that fell due during it run in
    // this iteration.
    if (st == E_OK) st = schedulerGetSocketEvents(scheduler, schedulerGetWaitTime(scheduler), ctx);
    if (st == E_OK) st = schedulerGetTimerEvents(scheduler, ctx);
    if (st != E_OK) return es.ret(st);
    dispatchReady(scheduler, ctx);
  }
  return es.ret(E_OK);
}

Status schedulerGetSyncEvents(Scheduler* scheduler, ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerGetSyncEvents");
  if (!scheduler) return es.ret(E_FAULT);
  fsmRingSpliceTail(&scheduler->readyRing, &scheduler->syncRing);
  return es.ret(E_OK);
}

Status schedulerGetSocketEvents(Scheduler* scheduler, uint32_t waitMs, ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerGetSocketEvents");
  if (!scheduler) return es.ret(E_FAULT);
  Status st = dmplexerWaitEvents(scheduler->dmplexer, waitMs, ctx);
  // A timeout only means no socket became ready, so it is not treated as an error.
  if (st == E_TIMEDOUT) st = E_OK;
  if (st != E_OK) return es.ret(st);
  while (DpxEvent* d = dmplexerGetNextEvent(scheduler->dmplexer)) {
    switch (dpxEventGetType(d)) {
      case DPX_EVENT_SOCKET: {
        FsmEvent* e = static_cast<FsmEvent*>(dpxEventGetData(d));
        // A socket event whose data is null stops the collection with E_BUG. Signal events carry
        // no record and are skipped.
        if (!e) return es.ret(E_BUG);
        e->u.sock.outEvents = dpxEventSocketGetOutEvents(d);
        appendReady(scheduler, e);
        break;
      }
      case DPX_EVENT_SIGNAL: break;
      default: return es.ret(E_BUG);
    }
  }
  return es.ret(E_OK);
}

Status schedulerGetTimerEvents(Scheduler* scheduler, ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerGetTimerEvents");
  if (!scheduler) return es.ret(E_FAULT);
  TimeValue now;
  timeValueInitFromSysTime(&now);
  while (FsmEvent* top = static_cast<FsmEvent*>(maxHeapTop(scheduler->timers))) {
    if (diffMilli64(&top->dispatchTime, &now) > 0) break;
    Status st = maxHeapRemoveTop(scheduler->timers, nullptr, nullptr, ctx);
    if (st != E_OK) return es.ret(st);
    appendReady(scheduler, top);
  }
  return es.ret(E_OK);
}

Status schedulerAddSocketEvent(Scheduler* scheduler, FsmEvent* event, Socket* sock, uint32_t events,
                               ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerAddSocketEvent");
  if (!scheduler || !event) return es.ret(E_FAULT);
  event->type = FSM_EVENT_SOCKET;
  event->u.sock.socket = sock;
  event->u.sock.inEvents = events;
  event->u.sock.outEvents = 0;
  Status st = dmplexerAddSocketEvent(scheduler->dmplexer, sock, events, event, ctx);
  // On a failed registration the type goes back to FSM_EVENT_NONE, so schedulerRemEvent later
  // treats the record as not registered.
  if (st != E_OK) event->type = FSM_EVENT_NONE;
  return es.ret(st);
}

Status schedulerAddTimerEvent(Scheduler* scheduler, FsmEvent* event, uint32_t durationMs, ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerAddTimerEvent");
  if (!scheduler || !event) return es.ret(E_FAULT);
  event->type = FSM_EVENT_TIMER;
  event->u.timer.duration = durationMs;
  event->u.timer.actual = 0;
  event->u.timer.actualKnown = 0;
  timeValueInitFromSysTime(&event->dispatchTime);
  // Whole seconds go straight to the seconds field: any 32-bit duration fits.
  event->dispatchTime.seconds += durationMs / 1000;
  timeValueAddMilli(&event->dispatchTime, durationMs % 1000);
  // A zero duration skips the heap and goes straight to the ready ring. This is why
  // schedulerRemEvent touches the heap only for non-zero durations.
  if (durationMs == 0) {
    appendReady(scheduler, event);
    return es.ret(E_OK);
  }
  Status st = maxHeapAdd(scheduler->timers, event, &event->heapNode, ctx);
  if (st != E_OK) event->type = FSM_EVENT_NONE;
  return es.ret(st);
}

Status schedulerAddFlagWaitEvent(Scheduler* scheduler, FsmEvent* event, FsmFlag* flag, ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerAddFlagWaitEvent");
  if (!scheduler || !event) return es.ret(E_FAULT);
  event->type = FSM_EVENT_FLAG;
  event->u.flag.flag = flag;
  fsmLinkReset(&event->u.flag.waitLink);
  Status st = fsmFlagAddToWait(flag, event, ctx);
  if (st != E_OK) event->type = FSM_EVENT_NONE;
  return es.ret(st);
}

Status schedulerAddReadySyncEvent(Scheduler* scheduler, FsmEvent* event, ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerAddReadySyncEvent");
  if (!scheduler || !event) return es.ret(E_FAULT);
  // A record already in the sync or ready ring is not added again.
  if (!fsmLinkIsLinked(&event->readyLink)) fsmRingAppend(&scheduler->syncRing, &event->readyLink);
  return es.ret(E_OK);
}

Status schedulerRemEvent(Scheduler* scheduler, FsmEvent* event, ErrorContext* ctx) {
  ErrorScope es(ctx, "schedulerRemEvent");
  if (!scheduler || !event) return es.ret(E_FAULT);
  Status st = E_OK;
  switch (event->type) {
    case FSM_EVENT_TIMER:
      if (event->u.timer.duration != 0) st = maxHeapRemove(scheduler->timers, &event->heapNode, ctx);
      break;
    case FSM_EVENT_SOCKET: st = dmplexerRemoveSocket(scheduler->dmplexer, event->u.sock.socket, ctx); break;
    case FSM_EVENT_FLAG: st = fsmFlagRemFromWait(event->u.flag.flag, event, ctx); break;
    // Records of type FSM_EVENT_NONE return here without touching the ready ring.
    default: return es.ret(E_OK);
  }
  // This also withdraws a record that fired but has not yet been dispatched.
  fsmLinkUnlink(&event->readyLink);
  // Removal errors are traced, and the call still returns E_OK.
  if (st != E_OK) traceDumpLastError(ctx);
  return es.ret(E_OK);
}
