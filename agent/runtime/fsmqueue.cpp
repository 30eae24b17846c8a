/*
 * Wraps a List with a flag that tracks whether the queue holds items. Adding to an empty queue
 * sets the flag and taking the last item resets it. Flows wait for items by registering a flag
 * transition on that flag.
 */
#include "runtime/fsmqueue.h"

#include "runtime/flow.h"
#include "runtime/fsmflag.h"
#include "runtime/memop.h"

Status fsmQueueNew(FsmQueue** out, ErrorContext* ctx) {
  ErrorScope es(ctx, "fsmQueueNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  FsmQueue* q = static_cast<FsmQueue*>(memAlloc(sizeof(FsmQueue)));
  if (!q) return es.ret(E_NOMEM);
  listInit(&q->items);
  q->flag = nullptr;
  // If the flag cannot be created, the queue is freed and *out stays null.
  Status st = fsmFlagNew(&q->flag, 0, ctx);
  if (st != E_OK) {
    memFree(q);
    return es.ret(st);
  }
  *out = q;
  return es.ret(E_OK);
}

void fsmQueueDelete(FsmQueue* queue, ListCleanupFn cleanup) {
  if (!queue) return;
  fsmFlagDelete(queue->flag);
  listCleanup(&queue->items, cleanup);
  memFree(queue);
}

Status fsmQueueAdd(FsmQueue* queue, void* item, ErrorContext* ctx) {
  ErrorScope es(ctx, "fsmQueueAdd");
  if (!queue) return es.ret(E_FAULT);
  if (!item) return es.ret(E_INVAL);
  bool wasEmpty = listIsEmpty(&queue->items);
  Status st = listAppend(&queue->items, item);
  if (st != E_OK) return es.ret(st);
  // Only the step from empty to non-empty sets the flag. A failed append returns before this
  // point, so the flag is left as it was.
  if (wasEmpty) return es.ret(fsmFlagSet(queue->flag, ctx));
  return es.ret(E_OK);
}

Status fsmQueueRem(FsmQueue* queue, void** item, ErrorContext* ctx) {
  ErrorScope es(ctx, "fsmQueueRem");
  if (item) *item = nullptr;
  if (!queue || !item) return es.ret(E_FAULT);
  void* first = listRemoveFirst(&queue->items);
  if (!first) return es.ret(E_AGAIN);
  *item = first;
  // Resetting withdraws nothing, so a state already woken by the flag may still find the queue
  // empty and get E_AGAIN.
  if (listIsEmpty(&queue->items)) return es.ret(fsmFlagReset(queue->flag, ctx));
  return es.ret(E_OK);
}

uint32_t fsmQueueGetCount(const FsmQueue* queue) { return queue ? listGetCount(&queue->items) : 0; }
FsmFlag* fsmQueueGetFlag(const FsmQueue* queue) { return queue ? queue->flag : nullptr; }

Status fsmQueueTransitionOnRem(FsmQueue* queue, Flow* flow, FsmState target, ErrorContext* ctx) {
  ErrorScope es(ctx, "fsmQueueTransitionOnRem");
  if (!queue) return es.ret(E_FAULT);
  return es.ret(flowTransitionOnFlagWait(flow, target, queue->flag, ctx));
}
