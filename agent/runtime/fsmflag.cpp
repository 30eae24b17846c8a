/*
 * Each flag keeps a ring of waiting transition records. Setting the flag drains that ring into
 * each waiter's scheduler sync ring. Waiting on a flag that is already set skips the ring and
 * queues the record at once.
 */
#include "runtime/fsmflag.h"

#include "runtime/flow.h"
#include "runtime/memop.h"
#include "runtime/scheduler.h"

namespace {
Status makeReady(FsmEvent* event, ErrorContext* ctx) {
  // A record with no flow yields a null scheduler, which schedulerAddReadySyncEvent reports as
  // E_FAULT.
  return schedulerAddReadySyncEvent(event->flow ? event->flow->scheduler : nullptr, event, ctx);
}
}  // namespace

Status fsmFlagNew(FsmFlag** out, uint32_t initial, ErrorContext* ctx) {
  ErrorScope es(ctx, "fsmFlagNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  FsmFlag* f = static_cast<FsmFlag*>(memAlloc(sizeof(FsmFlag)));
  if (!f) return es.ret(E_NOMEM);
  f->set = initial ? 1 : 0;
  fsmRingInit(&f->waitRing);
  *out = f;
  return es.ret(E_OK);
}

void fsmFlagDelete(FsmFlag* flag) {
  if (!flag) return;
  while (!fsmRingIsEmpty(&flag->waitRing)) fsmLinkUnlink(flag->waitRing.next);
  memFree(flag);
}

Status fsmFlagSet(FsmFlag* flag, ErrorContext* ctx) {
  ErrorScope es(ctx, "fsmFlagSet");
  if (!flag) return es.ret(E_FAULT);
  flag->set = 1;
  Status st = E_OK;
  while (!fsmRingIsEmpty(&flag->waitRing)) {
    FsmLink* l = flag->waitRing.next;
    // The link is unlinked before the record is made ready, so the loop always advances. The first
    // failure is kept, but every waiter is still drained.
    fsmLinkUnlink(l);
    Status s = makeReady(fsmEventFromWaitLink(l), ctx);
    if (st == E_OK) st = s;
  }
  return es.ret(st);
}

Status fsmFlagReset(FsmFlag* flag, ErrorContext* ctx) {
  ErrorScope es(ctx, "fsmFlagReset");
  if (!flag) return es.ret(E_FAULT);
  flag->set = 0;
  return es.ret(E_OK);
}

uint32_t fsmFlagIsSet(const FsmFlag* flag) { return flag ? flag->set : 0; }

Status fsmFlagAddToWait(FsmFlag* flag, FsmEvent* event, ErrorContext* ctx) {
  ErrorScope es(ctx, "fsmFlagAddToWait");
  if (!flag || !event) return es.ret(E_FAULT);
  // A set flag never holds the record in its ring; the record goes to the sync ring immediately.
  if (flag->set) return es.ret(makeReady(event, ctx));
  fsmRingAppend(&flag->waitRing, &event->u.flag.waitLink);
  return es.ret(E_OK);
}

Status fsmFlagRemFromWait(FsmFlag* flag, FsmEvent* event, ErrorContext* ctx) {
  ErrorScope es(ctx, "fsmFlagRemFromWait");
  if (!flag || !event) return es.ret(E_FAULT);
  fsmLinkUnlink(&event->u.flag.waitLink);
  return es.ret(E_OK);
}
