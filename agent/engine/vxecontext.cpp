#include "engine/vxecontext.h"

#include <initializer_list>

#include "link/linkmgr.h"
#include "runtime/buf.h"
#include "runtime/file.h"
#include "runtime/flow.h"
#include "runtime/memop.h"
#include "runtime/socket.h"

namespace {
void deletePendingResult(void* element) { bufDelete(static_cast<Buf*>(element)); }

// The transfer pool of the agent's command flows (vxePoolSet).
uint32_t g_transferBytes = 0;
}  // namespace

Status vxeContextNew(VxeContext** out, VxLm* adapter, uint32_t socketId, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeContextNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  if (!adapter) return es.ret(E_FAULT);
  auto* c = static_cast<VxeContext*>(memAlloc(sizeof(VxeContext)));
  if (!c) return es.ret(E_NOMEM);
  memSet(c, 0, sizeof *c);
  c->adapter = adapter;
  c->socketId = socketId;
  cmdInit(&c->cmd, 0);
  cmdInit(&c->persistentCmd, 0);
  resInit(&c->result, 0);
  resInit(&c->persistentResult, 0);
  timeValueInitFromSysTime(&c->fairnessClock);
  c->fairnessArmed = 1;
  for (uint32_t& p : c->payloadPeriods) p = VX_PERIOD_WHOLE;
  vxValidationInit(&c->validation);
  vxTimestampInit(&c->timestamp);
  vxDataRateInit(&c->dataRate);
  bufListInit(&c->sendList);
  c->sendPos = BufListPos{&c->sendList, 0};
  listInit(&c->pendingResults);
  bufListInit(&c->recvList);
  c->recvPos = BufListPos{&c->recvList, 0};
  c->recvTimeout = VXE_TIMEOUT_NONE;
  c->current = &c->cmd;
  vxPrivatePagesInit(&c->sendPrivate);
  c->turnStart = c->fairnessClock;
  *out = c;
  return es.ret(E_OK);
}

void vxeContextDelete(VxeContext* c, ErrorContext* ctx) {
  (void)ctx;
  if (!c) return;
  vxLmDeleteSocketId(c->adapter, c->socketId);
  c->socketId = 0xFFFFFFFF;
  // The scheduler's pair count follows the sockets this id created.
  for (; c->pairRaised > 0 && c->flow; --c->pairRaised) flowDecPairCount(c->flow);
  socketDelete(c->socket);
  c->socket = nullptr;
  c->loopDepth = 0;
  c->current = &c->cmd;
  vxeCleanupCmdSlot(c);
  cmdCleanup(&c->persistentCmd);
  vxeCmdRelease(c, &c->persistentHeld);
  resCleanup(&c->result);
  resCleanup(&c->persistentResult);
  vxValidationCleanup(&c->validation);
  vxTimestampCleanup(&c->timestamp);
  vxDataRateInit(&c->dataRate);
  memFree(c->variants.values);
  bufListCleanup(&c->sendList);
  bufListCleanup(&c->recvList);
  listCleanup(&c->pendingResults, deletePendingResult);
  for (uint32_t* charge : {&c->recvCharge, &c->sendCharge, &c->pendingCharge, &c->reserveCharge})
    vxePoolSet(c, charge, 0);
  vxPrivatePagesCleanup(&c->sendPrivate);
  memFree(c);
}

void vxeContextDeleteFlow(void* context, ErrorContext* ctx) {
  vxeContextDelete(static_cast<VxeContext*>(context), ctx);
}

void vxeSetSocket(VxeContext* c, Socket* socket) {
  if (c->socket && c->socket != socket) socketDelete(c->socket);
  c->socket = socket;
}

uint64_t vxeNowPeTime(VxeContext* c) {
  TimeValue now;
  timeValueInitFromSysTime(&now);
  return vxLmTimeValueToPeTime(c->adapter, &now);
}

namespace {
// Registers the requested waits: the socket first, then the timer, which
// lasts timeoutMs. When either cannot be registered, nothing is left
// registered and the failure is returned with its account in the context,
// so the caller ends the command at once.
Status registerWait(VxeContext* c, uint32_t timeoutMs, bool* waits, ErrorContext* ctx) {
  *waits = false;
  Status st = E_OK;
  const VxeWait& w = c->wait;
  if (w.socketState) st = flowTransitionOnSocket(c->flow, w.socketState, c->socket, w.events, ctx);
  if (st == E_OK && w.timerState) st = flowTransitionOnTimer(c->flow, w.timerState, timeoutMs, ctx);
  if (st != E_OK) {
    // Also the refused registration: it would never fire, yet keep a
    // closed socket id's flow from ending.
    flowRemTransitions(c->flow);
    return st;
  }
  *waits = w.socketState || w.timerState;
  // The abort of the link puts a marker into the id's command queue: with
  // nothing queued, waiting on the queue notices it at once (a command
  // arriving instead wakes the watch, which then polls). Without either
  // the wait still works; only an abort is noticed late. An abort already
  // made is answered at once: a flow whose socket is ready at every turn
  // would never see its poll timer fire.
  Status watch = vxLmIsAborted(c->adapter) ? E_INTR : E_AGAIN;
  if (watch == E_AGAIN && vxLmGetCmdCount(c->adapter, c->socketId) == 0)
    watch = vxLmTransitionOnGetCmd(c->adapter, c->socketId, c->flow, vxeWatchState, ctx);
  if (watch != E_OK)
    watch = flowTransitionOnTimer(c->flow, vxeWatchState, watch == E_INTR ? 0 : VXE_ABORT_POLL_MS, ctx);
  if (watch != E_OK) errorClear(ctx);
  return st;
}
}  // namespace

Status vxeWait(VxeContext* c, FsmState socketState, uint32_t events, uint32_t timeoutMs, FsmState timerState,
               bool* waits, ErrorContext* ctx) {
  VxeWait& w = c->wait;
  w.socketState = socketState;
  w.events = events;
  w.timerState = timerState;
  timeValueInitFromSysTime(&w.due);
  if (w.timerState) {
    // Exact for any 32-bit duration: whole seconds first, then the rest,
    // which the clamped millisecond addition takes unchanged.
    w.due.seconds += timeoutMs / 1000;
    timeValueAddMilli(&w.due, timeoutMs % 1000);
  }
  return registerWait(c, timeoutMs, waits, ctx);
}

Status vxeWatchState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  auto* c = static_cast<VxeContext*>(flowGetContext(flow));
  if (!c) return errorExit(ctx, E_FAULT, "vxeWatchState");
  if (vxLmIsAborted(c->adapter)) {
    // The link is gone: the flow ends, its socket is reset and its id released.
    fileWriteOut("Execution: Unreported error %s. socketId = %d [0x%x]\n", errorStr(E_INTR), int(c->socketId),
                 unsigned(c->socketId));
    return errorExit(ctx, E_INTR, "vxeWatchState");
  }
  bool waits = false;
  const Status st = registerWait(c, c->wait.timerState ? vxeWaitTimeLeft(c) : 0, &waits, ctx);
  if (st != E_OK) {
    // Nothing is registered: the flow ends without the command's result.
    fileWriteOut("Execution: Unreported error %s. socketId = %d [0x%x]\n", errorStr(st), int(c->socketId),
                 unsigned(c->socketId));
  }
  return st;
}

uint32_t vxeWaitTimeLeft(const VxeContext* c) {
  TimeValue now;
  timeValueInitFromSysTime(&now);
  // Rounded up: a timer re-armed with the whole milliseconds alone would
  // end early by the fraction, once per re-arm.
  const uint64_t due = timeValueToMicro(&c->wait.due), at = timeValueToMicro(&now);
  return due > at ? uint32_t((due - at + 999) / 1000) : 0;
}

void vxeTurnStart(VxeContext* c) {
  timeValueInitFromSysTime(&c->turnStart);
  c->turnAsks = 0;
}

bool vxeTurnOver(VxeContext* c) {
  if (++c->turnAsks % VXE_TURN_CHECK_EVERY != 0) return false;
  TimeValue now;
  timeValueInitFromSysTime(&now);
  return timeValueDiffMilli(&now, &c->turnStart) >= int32_t(VXE_TURN_MS);
}

void vxeCmdHold(VxeContext* c, uint32_t* held, const Cmd* cmd) {
  vxeCmdRelease(c, held);
  *held = cmdGetHeapSize(cmd);
  vxLmHoldCmdBytes(c->adapter, *held);
}

void vxeCmdRelease(VxeContext* c, uint32_t* held) {
  vxLmReleaseCmdBytes(c->adapter, *held);
  *held = 0;
}

Status vxePoolSet(VxeContext* c, uint32_t* charged, uint32_t bytes, bool force) {
  (void)c;
  uint32_t& pool = g_transferBytes;
  const uint32_t others = pool > *charged ? pool - *charged : 0;
  if (!force && bytes > *charged && uint64_t(others) + bytes > VXE_MAX_TRANSFER_POOL) return E_NORESOURCES;
  pool = bytes > UINT32_MAX - others ? UINT32_MAX : others + bytes;
  *charged = bytes;
  return E_OK;
}

void vxeCleanupCmdSlot(VxeContext* c) {
  cmdCleanup(&c->cmd);
  vxeCmdRelease(c, &c->cmdHeld);
}

uint32_t vxePoolGetBytes() { return g_transferBytes; }
