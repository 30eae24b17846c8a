/*
 * Runs each finite-state machine as a Flow that owns two rings of event records: those registered
 * with the scheduler and those kept for reuse. Registering a transition takes a record through
 * takeRecord and hands it to the scheduler. Dispatching first withdraws every registered record
 * back to the free ring, then runs the winning target state, and ends the flow if that state
 * registered nothing. The context and its delete operation live on the flow and are deleted at
 * most once: at the flow's end, on replacement, or in flowDelete. Records are freed only in
 * flowDelete.
 */
#include "runtime/flow.h"

#include "runtime/memop.h"
#include "runtime/scheduler.h"
#include "runtime/trace.h"

namespace {

uint32_t g_flowLog = 0;

// Moves every registered record, in order, to the free ring and withdraws
// it from the scheduler.
void unregisterAll(Flow* flow, ErrorContext* ctx) {
  // Each record is moved to the free ring before the scheduler withdraws it, so after the loop
  // every record the flow holds sits on the free ring for reuse or deletion.
  while (!fsmRingIsEmpty(&flow->registered)) {
    FsmLink* l = flow->registered.next;
    fsmLinkUnlink(l);
    fsmRingAppend(&flow->free, l);
    schedulerRemEvent(flow->scheduler, fsmEventFromFlowLink(l), ctx);
  }
}

// Deletes the context once: the slot is emptied before the operation runs.
void deleteContext(Flow* flow, ErrorContext* ctx) {
  // Copies are taken and the slot is emptied first, so if the delete operation reaches this flow
  // again (through flowSetContext or the flow's end) it finds no context and does not delete it
  // twice.
  void* context = flow->context;
  FlowContextDelete del = flow->contextDelete;
  flow->context = nullptr;
  flow->contextDelete = nullptr;
  if (context && del) del(context, ctx);
}

// Takes a recycled record (or a new one) and registers it with the flow.
Status takeRecord(Flow* flow, FsmState target, FsmEvent** out) {
  FsmEvent* e = nullptr;
  // A free record is reused before a new one is allocated; its target is overwritten below.
  if (!fsmRingIsEmpty(&flow->free)) {
    FsmLink* l = flow->free.next;
    fsmLinkUnlink(l);
    e = fsmEventFromFlowLink(l);
  } else if (fsmEventNew(&e, flow, nullptr) != E_OK) {
    return E_NOMEM;
  }
  e->target = target;
  // Appending at the tail keeps the registered ring in registration order.
  fsmRingAppend(&flow->registered, &e->flowLink);
  *out = e;
  return E_OK;
}

}  // namespace

void flowEnableLog(uint32_t enable) { g_flowLog = enable; }

Status flowNew(Flow** out, Scheduler* scheduler, ErrorContext* ctx) {
  ErrorScope es(ctx, "flowNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  if (!scheduler) return es.ret(E_FAULT);
  // memAlloc gives raw memory, so every field is set here and both rings start empty.
  Flow* f = static_cast<Flow*>(memAlloc(sizeof(Flow)));
  if (!f) return es.ret(E_NOMEM);
  f->scheduler = scheduler;
  fsmRingInit(&f->registered);
  fsmRingInit(&f->free);
  f->context = nullptr;
  f->contextDelete = nullptr;
  f->pair = 0;
  *out = f;
  return es.ret(E_OK);
}

void flowDelete(Flow* flow, ErrorContext* ctx) {
  if (!flow) return;
  // Transitions go first: the context may own the sockets they watch.
  unregisterAll(flow, ctx);
  deleteContext(flow, ctx);
  unregisterAll(flow, ctx);  // whatever the delete operation registered
  // After the second unregisterAll every record is on the free ring, so this loop frees them all.
  while (!fsmRingIsEmpty(&flow->free)) {
    FsmLink* l = flow->free.next;
    fsmLinkUnlink(l);
    fsmEventDelete(fsmEventFromFlowLink(l));
  }
  memFree(flow);
}

Status flowInitFsm(Flow* flow, FsmState initial, void* context, FlowContextDelete contextDelete, ErrorContext* ctx) {
  ErrorScope es(ctx, "flowInitFsm");
  if (!flow || !initial) return es.ret(E_FAULT);
  // The context is installed before the timer is registered; if that registration fails, the
  // context stays on the flow and is deleted with it.
  flow->context = context;
  flow->contextDelete = contextDelete;
  return es.ret(flowTransitionOnTimer(flow, initial, 0, ctx));
}

Status flowDispatchEvent(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  ErrorScope es(ctx, "flowDispatchEvent");
  if (!flow || !event || !event->target) return es.ret(E_FAULT);
  // The winning event's record also goes back to the free ring. The target state therefore starts
  // with an empty registered ring, and only what it registers decides whether the flow goes on.
  unregisterAll(flow, ctx);
  event->target(flow, event, ctx);
  // The state's last error is dumped here. Returning E_OK through the scope then resets the
  // context, because errorExit clears it on E_OK.
  traceDumpLastError(ctx);
  if (fsmRingIsEmpty(&flow->registered)) {
    deleteContext(flow, ctx);
    schedulerDeleteFlow(flow->scheduler, flow, ctx);
  }
  return es.ret(E_OK);
}

Status flowTransitionOnSocket(Flow* flow, FsmState target, Socket* sock, uint32_t events, ErrorContext* ctx) {
  ErrorScope es(ctx, "flowTransitionOnSocket");
  if (!flow || !target || !sock) return es.ret(E_FAULT);
  FsmEvent* e = nullptr;
  // A failed take registers nothing; when the scheduler refuses, its status is what the caller
  // gets.
  if (takeRecord(flow, target, &e) != E_OK) return es.ret(E_NOMEM);
  return es.ret(schedulerAddSocketEvent(flow->scheduler, e, sock, events, ctx));
}

Status flowTransitionOnTimer(Flow* flow, FsmState target, uint32_t durationMs, ErrorContext* ctx) {
  ErrorScope es(ctx, "flowTransitionOnTimer");
  if (!flow || !target) return es.ret(E_FAULT);
  FsmEvent* e = nullptr;
  if (takeRecord(flow, target, &e) != E_OK) return es.ret(E_NOMEM);
  return es.ret(schedulerAddTimerEvent(flow->scheduler, e, durationMs, ctx));
}

void flowRemTransitions(Flow* flow) {
  // A null ctx is passed so that the withdrawals record nothing.
  if (flow) unregisterAll(flow, nullptr);
}

Status flowTransitionOnFlagWait(Flow* flow, FsmState target, FsmFlag* flag, ErrorContext* ctx) {
  ErrorScope es(ctx, "flowTransitionOnFlagWait");
  if (!flow || !target || !flag) return es.ret(E_FAULT);
  FsmEvent* e = nullptr;
  if (takeRecord(flow, target, &e) != E_OK) return es.ret(E_NOMEM);
  return es.ret(schedulerAddFlagWaitEvent(flow->scheduler, e, flag, ctx));
}

Status flowParallelFsm(Flow* flow, FsmState initial, void* context, FlowContextDelete contextDelete,
                       ErrorContext* ctx) {
  ErrorScope es(ctx, "flowParallelFsm");
  if (!flow || !initial) return es.ret(E_FAULT);
  // Only the scheduler is taken from this flow; the new flow gets its own context and delete
  // operation.
  return es.ret(schedulerNewFlow(flow->scheduler, initial, context, contextDelete, ctx));
}

void* flowGetContext(const Flow* flow) { return flow ? flow->context : nullptr; }

Status flowSetContext(Flow* flow, void* context, FlowContextDelete contextDelete, ErrorContext* ctx) {
  ErrorScope es(ctx, "flowSetContext");
  if (!flow) return es.ret(E_FAULT);
  // Passing the current context again deletes nothing and only replaces the delete operation.
  if (flow->context != context) deleteContext(flow, ctx);
  flow->context = context;
  flow->contextDelete = contextDelete;
  return es.ret(E_OK);
}

Status flowSetPair(Flow* flow, uint32_t pair, ErrorContext* ctx) {
  ErrorScope es(ctx, "flowSetPair");
  if (!flow) return es.ret(E_FAULT);
  // Any non-zero value is stored as 1, e.g. 5 becomes 1.
  flow->pair = pair ? 1 : 0;
  return es.ret(E_OK);
}

uint32_t flowIsPair(const Flow* flow) { return flow ? flow->pair : 0; }

Status flowIncPairCount(Flow* flow, ErrorContext* ctx) {
  ErrorScope es(ctx, "flowIncPairCount");
  if (!flow || !flow->scheduler) return es.ret(E_FAULT);
  // The counter lives on the scheduler, so every flow of that scheduler sees the same count.
  ++flow->scheduler->pairCount;
  return es.ret(E_OK);
}

Status flowDecPairCount(Flow* flow, ErrorContext* ctx) {
  ErrorScope es(ctx, "flowDecPairCount");
  if (!flow || !flow->scheduler) return es.ret(E_FAULT);
  // At 0 the count stays 0 and E_OK is still returned.
  if (flow->scheduler->pairCount > 0) --flow->scheduler->pairCount;
  return es.ret(E_OK);
}

uint32_t flowGetPairCount(const Flow* flow) { return flow && flow->scheduler ? flow->scheduler->pairCount : 0; }
