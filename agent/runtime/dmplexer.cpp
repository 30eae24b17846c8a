/*
 * Front end of the demultiplexer: dmplexerNewType gives a new object its variant's operation table
 * and runs that variant's create, and each later call checks its arguments and the needed
 * operation, then forwards to the table. Only the select type gets a table, so a poll object finds
 * no create and is freed again with E_NOTSUPPORTED. dmplexerDelete runs the variant's destroy
 * before freeing, which is also how a failed create is undone. The state accessors return a
 * variant's private state only when the stored type matches.
 */
#include "runtime/dmplexer.h"

#include "runtime/dmplexer_selectnix.h"
#include "runtime/memop.h"
#include "runtime/socketconsts.h"

namespace {
uint32_t g_dmplexerLog = 0;
}  // namespace

void dmplexerEnableLog(uint32_t enable) { g_dmplexerLog = enable; }

Status dmplexerNewType(Dmplexer** out, uint32_t type, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerNewType");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  if (type != DPX_TYPE_SELECT && type != DPX_TYPE_POLL) return es.ret(E_INVAL);
  Dmplexer* d = static_cast<Dmplexer*>(memAlloc(sizeof(Dmplexer)));
  if (!d) return es.ret(E_NOMEM);
  *d = Dmplexer{};
  d->type = type;
  if (type == DPX_TYPE_SELECT) d->ops = g_dmplexerSelectOps;
  if (!d->ops.create) {
    dmplexerDelete(d);
    return es.ret(E_NOTSUPPORTED);
  }
  Status st = d->ops.create(d, ctx);
  if (st != E_OK) {
    dmplexerDelete(d);
    return es.ret(st);
  }
  *out = d;
  return es.ret(E_OK);
}

Status dmplexerNew(Dmplexer** out, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerNew");
  return es.ret(dmplexerNewType(out, DPX_TYPE_SELECT, ctx));
}

void dmplexerDelete(Dmplexer* dpx) {
  if (!dpx) return;
  if (dpx->ops.destroy) dpx->ops.destroy(dpx);
  memFree(dpx);
}

uint32_t dmplexerGetType(const Dmplexer* dpx) { return dpx ? dpx->type : 0; }

Status dmplexerAddSocketEvent(Dmplexer* dpx, Socket* sock, uint32_t events, void* data, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerAddSocketEvent");
  if (!dpx || !sock) return es.ret(E_FAULT);
  if (!dpx->ops.addSocketEvent) return es.ret(E_INVAL);
  // Every registered socket is therefore also placed in the select variant's except set, whatever
  // the caller asked for.
  return es.ret(dpx->ops.addSocketEvent(dpx, sock, events | SOCK_EV_EXCEPT, data, ctx));
}

Status dmplexerRemoveSocket(Dmplexer* dpx, Socket* sock, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerRemoveSocket");
  if (!dpx || !sock || !dpx->ops.removeSocket) return es.ret(E_FAULT);
  return es.ret(dpx->ops.removeSocket(dpx, sock, ctx));
}

Status dmplexerWaitEvents(Dmplexer* dpx, uint32_t timeoutMs, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerWaitEvents");
  if (!dpx || !dpx->ops.waitEvents) return es.ret(E_FAULT);
  return es.ret(dpx->ops.waitEvents(dpx, timeoutMs, ctx));
}

uint32_t dmplexerGetEventCount(Dmplexer* dpx) {
  // A variant without this operation reports zero events rather than failing.
  return dpx && dpx->ops.getEventCount ? dpx->ops.getEventCount(dpx) : 0;
}

DpxEvent* dmplexerGetNextEvent(Dmplexer* dpx) {
  return dpx && dpx->ops.getNextEvent ? dpx->ops.getNextEvent(dpx) : nullptr;
}

Status dmplexerSignal(Dmplexer* dpx, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerSignal");
  if (!dpx || !dpx->ops.signal) return es.ret(E_FAULT);
  return es.ret(dpx->ops.signal(dpx, ctx));
}

DmplexerSelect* dmplexer_selectnix(Dmplexer* dpx) {
  // The type check guards the cast: state holds a DmplexerSelect only for the select type.
  return dpx && dpx->type == DPX_TYPE_SELECT ? static_cast<DmplexerSelect*>(dpx->state) : nullptr;
}

void* dmplexer_poll(Dmplexer* dpx) { return dpx && dpx->type == DPX_TYPE_POLL ? dpx->state : nullptr; }

void* dmplexer_selectwin(Dmplexer*) { return nullptr; }
