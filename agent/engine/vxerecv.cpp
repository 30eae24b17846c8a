// Receive commands: Receive, ReceivePersistent (background receives between
// commands) and ReceiveFetch.
#include "codec/cmd.h"
#include "codec/result.h"
#include "engine/vxe.h"
#include "engine/vxecontext.h"
#include "link/linkmgr.h"
#include "runtime/flow.h"
#include "runtime/socket.h"
#include "runtime/socketopt.h"

namespace {
constexpr uint32_t kDatagramRecvBuf = 65535;
// Bytes an encoded receive result takes beyond its parts' bytes, as a
// whole and per part.
constexpr uint32_t kResultOverhead = 256;
constexpr uint32_t kPartOverhead = 16;

VxeContext* contextOf(Flow* flow) { return static_cast<VxeContext*>(flowGetContext(flow)); }
uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool persistentActive(const VxeContext* c) { return c->persistentCmd.type == CMD_RECV_PERSISTENT; }
// The records a receive step works on.
Cmd* recvCmd(VxeContext* c) { return persistentActive(c) ? &c->persistentCmd : c->current; }
Res* recvRes(VxeContext* c) { return persistentActive(c) ? &c->persistentResult : &c->result; }

bool fairnessDue(const VxeContext* c) {
  if (!c->fairnessArmed || c->failureReported || flowGetPairCount(c->flow) < VX_FAIRNESS_MIN_PAIRS) return false;
  TimeValue now;
  timeValueInitFromSysTime(&now);
  return timeValueDiffMilli(&now, &c->fairnessClock) >= int32_t(VX_FAIRNESS_SLICE_MS);
}

// The persistent result as a ReceiveFetch result whose receive starts now.
Status initPersistentResult(VxeContext* c) {
  if (c->persistentArmed) return E_OK;
  Status st = resReuse(&c->persistentResult, CMD_RECV_FETCH);
  if (st != E_OK) {
    resCleanup(&c->persistentResult);
    return st;
  }
  c->persistentResult.startTime = vxeNowPeTime(c);
  c->persistentArmed = 1;
  return E_OK;
}

// Copies `len` bytes at the cursor into a result part's (empty) buffer.
Status copyOut(Buf* dst, BufListPos at, uint32_t len) {
  Status st = bufReserve(dst, len);
  BufList* l = at.list;
  while (st == E_OK && len > 0 && at.pos < l->totalLength) {
    const BufListPiece& piece = l->pieces[at.pos >> BUFLIST_PAGE_SHIFT];
    const uint32_t o = at.pos & BUFLIST_PAGE_MASK;
    const uint32_t chunk = min32(min32(piece.length - o, len), l->totalLength - at.pos);
    st = bufAppendMem(dst, piece.data + o, chunk);
    at.pos += chunk;
    len -= chunk;
  }
  return st;
}

// What an unfetched result holds: its bytes, its buffer and list node.
uint32_t pendingCost(const Buf* encoded) { return bufGetCapacity(encoded) + 64; }

// Whether a background receive may be armed: results nobody fetches are not
// piled up without bound, by count and by bytes (room for the result this
// receive may give is kept in the pool).
bool backgroundMayArm(VxeContext* c) {
  return persistentActive(c) && !c->persistentFailed && listGetCount(&c->pendingResults) < VXE_MAX_PENDING_RESULTS &&
         (c->reserveCharge >= c->recvResultBytes || vxePoolSet(c, &c->reserveCharge, c->recvResultBytes) == E_OK);
}

// A background receive starts now (also when its result was set up at an
// earlier idle moment and commands have run since).
Status armBackground(VxeContext* c) {
  Status st = initPersistentResult(c);
  if (st == E_OK) c->persistentResult.startTime = vxeNowPeTime(c);
  c->recvPos = BufListPos{&c->recvList, 0};
  return st;
}

// One receive call into the receive cursor; *n the bytes it took.
Status recvOnce(VxeContext* c, uint32_t* n, ErrorContext* ctx) {
  if (recvCmd(c)->recv.recvFrom)
    return socketRecvBufFrom(c->socket, &c->recvPos, n, recvRes(c)->recv.remoteAddress, ctx);
  return socketRecvBuf(c->socket, &c->recvPos, n, ctx);
}

// A receive call that did not block: its bytes counted and the parts
// processed, or its failure (an empty receive is the peer's end).
Status completeRecv(VxeContext* c, Status st, uint32_t n, ErrorContext* ctx) {
  if (st == E_OK) {
    c->lastWasRecv = 1;
    if (n == 0) st = errorExit(ctx, E_CONNRESET, "vxeCmdReceiveDo");
  }
  if (st == E_OK) {
    recvRes(c)->recv.received += n;
    st = vxeCmdReceiveProcess(c, ctx);
  }
  return st;
}

// Queues the result of a completed background receive, encoded, for a
// ReceiveFetch. A failed one (a peer that closed its stream stays readable)
// stops the background receives until that result has been fetched.
void queueBackgroundResult(VxeContext* c, Status status, ErrorContext* ctx) {
  if (status != E_OK) c->persistentFailed = 1;
  Buf* encoded = nullptr;
  Status st = bufNew(&encoded);
  if (st == E_OK)
    st = vxePrepareResult(encoded, c, &c->persistentResult, status, 0, ctx);
  else
    resCleanup(&c->persistentResult);
  if (st == E_OK) st = listAppend(&c->pendingResults, encoded);
  if (st != E_OK) {
    bufDelete(encoded);
  } else {
    // Its room was kept when the receive was armed.
    vxePoolSet(c, &c->reserveCharge, 0);
    vxePoolSet(c, &c->pendingCharge, c->pendingCharge + pendingCost(encoded), true);
  }
}

// Whether the next datagram is taken in the same turn: nothing else asks for
// the flow (no command queued, the link not aborted, the turn and the
// fairness slice not used up) and a background receive may be armed, which
// it then is.
bool nextDatagramNow(VxeContext* c, uint32_t taken) {
  if (taken >= VXE_MAX_RECV_BATCH || socketGetType(c->socket) != SOCK_TYPE_DGRAM) return false;
  if (vxLmGetCmdCount(c->adapter, c->socketId) != 0 || vxLmIsAborted(c->adapter)) return false;
  if (fairnessDue(c) || vxeTurnOver(c) || !backgroundMayArm(c)) return false;
  return armBackground(c) == E_OK;
}

// Registers the wait for the next command and arms the next background receive.
Status waitIdle(VxeContext* c, ErrorContext* ctx) {
  Status st = vxLmTransitionOnGetCmd(c->adapter, c->socketId, c->flow, vxeGetCmdState, ctx);
  if (st == E_OK) st = vxeCmdReceivePrepareAsyncRecv(c, ctx);
  return st;
}

Status processPe(VxeContext* c, Res* res, const RecvPart& part, BufListPos* cursor, uint32_t* remaining,
                 ErrorContext* ctx) {
  (void)c;
  ErrorScope es(ctx, "vxeCmdReceiveProcessProxy");
  const uint32_t len = min32(part.length, *remaining);
  ResRecvPart* out = resRecvPushPart(&res->recv, RES_RECV_PART_DATA);
  if (!out) return es.ret(E_NOMEM);
  if (len > 0) {
    Status st = copyOut(&out->data, *cursor, len);
    if (st != E_OK) return es.ret(st);
  }
  cursor->pos += len;
  *remaining -= len;
  return es.ret(E_OK);
}

Status processVx(VxeContext* c, Res* res, const RecvPart& part, BufListPos* cursor, uint32_t* remaining,
                 ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdReceiveProcessVx");
  const uint32_t len = min32(part.length, *remaining);
  // The kept bytes start at the part and may reach into the parts after it.
  const uint32_t keep = min32(part.keepLength, *remaining);
  ResRecvPart* out = resRecvPushPart(&res->recv, RES_RECV_PART_VALIDATED);
  if (!out) return es.ret(E_NOMEM);
  if (len > 0) {
    if (keep > 0) {
      Status st = copyOut(&out->data, *cursor, keep);
      if (st != E_OK) return es.ret(st);
    }
    if (part.payloadType != 3) {
      const uint32_t type = part.payloadType;
      const uint32_t period = c->payloadPeriods[type - 1];
      const uint32_t offset = vxValidationGetOffset(&c->validation, *cursor, type, ctx);
      uint32_t valid = 0, count = 0;
      Status st = vxTestBufValidate(*cursor, type, period, offset, len, &valid, &count, ctx);
      if (st != E_OK) return st;
      out->valid = valid;
      if (c->validation.mode == VX_VALIDATION_OFFSET)
        vxValidationAdvance(&c->validation, type, len, vxTestBufEffectivePeriod(type, period));
    }
  }
  cursor->pos += len;
  *remaining -= len;
  return es.ret(E_OK);
}
}  // namespace

Status vxeCmdReceiveSetBuffer(VxeContext* c, const Cmd* rc, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdReceiveSetBuffer");
  const MsgList<RecvPart>& parts = rc->recv.parts;
  uint64_t total = 0;
  for (uint32_t i = 0; i < parts.count; ++i)
    if (parts.items[i].kind == RECV_PART_DATA || parts.items[i].kind == RECV_PART_VALIDATE)
      total += parts.items[i].length;
  // Only the total length of the buffer matters (its bytes are undefined
  // until received): a buffer of that length is used again as it is, which
  // spares a large allocation per command of a long transfer.
  const bool reuse = total > 0 && total == bufListGetLength(&c->recvList);
  if (!reuse) {
    bufListCleanup(&c->recvList);
    vxePoolSet(c, &c->recvCharge, 0);
  }
  c->recvPos = BufListPos{&c->recvList, 0};
  if (total > VXE_MAX_TRANSFER_BYTES) return es.ret(E_NORESOURCES);
  // What a result can carry: the data parts, and the kept bytes of each
  // validated part, which reach from the part on as far as the buffer.
  uint64_t resultBytes = 0, start = 0;
  for (uint32_t i = 0; i < parts.count; ++i) {
    const RecvPart& part = parts.items[i];
    if (part.kind == RECV_PART_DATA) resultBytes += part.length;
    if (part.kind == RECV_PART_VALIDATE) resultBytes += min32(part.keepLength, uint32_t(total - start));
    if (part.kind == RECV_PART_DATA || part.kind == RECV_PART_VALIDATE) start += part.length;
  }
  if (resultBytes > VXE_MAX_RESULT_BYTES) return es.ret(E_MSGSIZE);
  c->recvResultBytes = uint32_t(resultBytes) + kResultOverhead + kPartOverhead * parts.count;
  if (!reuse && vxePoolSet(c, &c->recvCharge, uint32_t(total)) != E_OK) return es.ret(E_NORESOURCES);
  Status st = E_OK;
  for (uint32_t i = 0; i < parts.count && st == E_OK; ++i) {
    const RecvPart& part = parts.items[i];
    if (part.kind == RECV_PART_VALIDATE && (part.payloadType < 1 || part.payloadType > VX_PAYLOAD_TYPES)) {
      st = es.ret(E_NOTSUPPORTED);
      break;
    }
    if (!reuse && (part.kind == RECV_PART_DATA || part.kind == RECV_PART_VALIDATE))
      st = bufListAppendEmpty(&c->recvList, part.length);
  }
  c->recvPos = BufListPos{&c->recvList, 0};
  if (socketGetType(c->socket) == SOCK_TYPE_DGRAM) {
    Status s2 = socketSetRecvBufSize(c->socket, kDatagramRecvBuf, st == E_OK ? ctx : nullptr);
    if (st == E_OK) st = s2;
  }
  return st == E_OK ? es.ret(E_OK) : st;
}

Status vxeCmdReceive(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdReceive");
  if (persistentActive(c)) return vxeEndCmd(c, es.ret(E_INVAL), ctx);
  Status st = vxeCmdReceiveSetBuffer(c, cmd, ctx);
  c->recvTimeout = cmd->recv.timeout;
  if (st != E_OK) return vxeEndCmd(c, st, ctx);
  return vxeCmdReceiveDo(c, ctx);
}

Status vxeCmdReceiveDo(VxeContext* c, ErrorContext* ctx) {
  uint32_t n = 0;
  Status st;
  if (fairnessDue(c)) {
    c->fairnessArmed = 0;
    st = E_AGAIN;
  } else {
    st = recvOnce(c, &n, ctx);
  }
  if (st == E_AGAIN) {
    // Bytes of a stream that came before it ran dry count already.
    bool waits = false;
    st = vxeWait(c, vxeCmdReceiveContState, SOCK_EV_READ, c->recvTimeout,
                 c->recvTimeout != VXE_TIMEOUT_NONE ? vxeCmdReceiveTimeoutState : nullptr, &waits, ctx);
    if (st == E_OK) recvRes(c)->recv.received += n;
    if (waits) return E_OK;
  } else {
    st = completeRecv(c, st, n, ctx);
  }
  return vxeCmdReceiveEnd(c, st, ctx);
}

Status vxeCmdReceiveContState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdReceiveContState");
  vxeTurnStart(c);
  if (!c->failureReported && flowGetPairCount(flow) >= VX_FAIRNESS_MIN_PAIRS) {
    timeValueInitFromSysTime(&c->fairnessClock);
    c->fairnessArmed = 1;
  }
  return vxeCmdReceiveDo(c, ctx);
}

Status vxeCmdReceiveTimeoutState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdReceiveTimeoutState");
  recvRes(c)->recv.timedOut = 1;
  c->recvTimeout = VXE_TIMEOUT_NONE;
  return vxeCmdReceiveEnd(c, vxeCmdReceiveProcess(c, ctx), ctx);
}

Status vxeCmdReceiveProcess(VxeContext* c, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdReceiveProcess");
  const Cmd* rc = recvCmd(c);
  Res* res = recvRes(c);
  uint32_t remaining = res->recv.received;
  BufListPos cursor{&c->recvList, 0};
  Status st = E_OK;
  const MsgList<RecvPart>& parts = rc->recv.parts;
  for (uint32_t i = 0; i < parts.count && st == E_OK; ++i) {
    const RecvPart& part = parts.items[i];
    if (part.kind == RECV_PART_DATA)
      st = processPe(c, res, part, &cursor, &remaining, ctx);
    else if (part.kind == RECV_PART_VALIDATE)
      st = processVx(c, res, part, &cursor, &remaining, ctx);
  }
  if (st != E_OK) return st;
  if (remaining != 0) return es.ret(E_BUG);
  return es.ret(E_OK);
}

Status vxeCmdReceiveEnd(VxeContext* c, Status status, ErrorContext* ctx) {
  // A persistent receive ends here: its result goes out or is queued, and
  // the next one starts from a fresh record.
  if (c->current->type != CMD_RECV) c->persistentArmed = 0;
  switch (c->current->type) {
    case CMD_RECV: return vxeEndCmd(c, status, ctx);
    case CMD_RECV_FETCH: return vxeSendResult(c, &c->persistentResult, status, ctx);
    default: {
      // A background receive completed while the flow was idle: its result
      // waits, encoded, for a ReceiveFetch. Datagrams waiting behind it are
      // taken at once, each a background receive of its own with its own
      // result, as they would be one scheduler turn after another.
      Status st = status;
      for (uint32_t taken = 1;; ++taken) {
        queueBackgroundResult(c, st, ctx);
        if (!nextDatagramNow(c, taken)) break;
        uint32_t n = 0;
        st = recvOnce(c, &n, ctx);
        if (st == E_AGAIN) break;  // nothing more: armed, it waits below
        st = completeRecv(c, st, n, ctx);
        c->persistentArmed = 0;
      }
      return waitIdle(c, ctx);
    }
  }
}

Status vxeCmdReceivePersistent(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  // The command moves into the persistent slot; where it came from is left
  // empty, so nothing is cleaned twice.
  cmdCleanup(&c->persistentCmd);
  c->persistentCmd = *cmd;
  cmd->type = 0;
  cmd->reportResult = 1;
  if (cmd == &c->cmd) {
    // What the slot held goes with the command.
    vxeCmdRelease(c, &c->persistentHeld);
    c->persistentHeld = c->cmdHeld;
    c->cmdHeld = 0;
  } else {
    vxeCmdHold(c, &c->persistentHeld, &c->persistentCmd);
  }
  Status st = vxeCmdReceiveSetBuffer(c, &c->persistentCmd, ctx);
  c->recvTimeout = VXE_TIMEOUT_NONE;
  if (st != E_OK) {
    cmdCleanup(&c->persistentCmd);  // a receive that cannot be laid out does not run
    vxeCmdRelease(c, &c->persistentHeld);
  }
  return vxeEndCmd(c, st, ctx);
}

Status vxeCmdReceivePrepareAsyncRecv(VxeContext* c, ErrorContext* ctx) {
  Status st = E_OK;
  if (backgroundMayArm(c)) {
    st = armBackground(c);
    if (st == E_OK) st = flowTransitionOnSocket(c->flow, vxeCmdReceiveContState, c->socket, SOCK_EV_READ, ctx);
  }
  c->recvPos = BufListPos{&c->recvList, 0};
  return st;
}

Status vxeCmdReceiveFetch(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdReceiveFetch");
  if (!persistentActive(c)) return vxeEndCmd(c, es.ret(E_INVAL), ctx);
  // The command's own result record is not sent: the answer is a queued
  // result or the receive's own; the next command reuses the record.
  if (!listIsEmpty(&c->pendingResults)) {
    Buf* encoded = static_cast<Buf*>(listRemoveFirst(&c->pendingResults));
    if (listIsEmpty(&c->pendingResults)) c->persistentFailed = 0;
    const uint32_t cost = pendingCost(encoded);
    vxePoolSet(c, &c->pendingCharge, c->pendingCharge > cost ? c->pendingCharge - cost : 0);
    Status st = vxeSendResultEncoded(c, 1, encoded, SOCK_ID_NONE, ctx);
    bufDelete(encoded);
    return st;
  }
  c->persistentFailed = 0;
  Status st = initPersistentResult(c);
  if (st != E_OK) return vxeEndCmd(c, st, ctx);
  c->recvTimeout = cmd->recvFetch.timeout;
  c->recvPos = BufListPos{&c->recvList, 0};
  return vxeCmdReceiveDo(c, ctx);
}
