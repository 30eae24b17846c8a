#include "engine/vxe.h"

#include "codec/cmd.h"
#include "codec/result.h"
#include "engine/vxecontext.h"
#include "link/linkmgr.h"
#include "runtime/exectime.h"
#include "runtime/file.h"
#include "runtime/flow.h"
#include "runtime/trace.h"

namespace {
uint32_t g_vxeLog = 0;

// Command type -> handler; the result type of a command equals its type.
constexpr VxeCmdHandler kHandlers[CMD_TYPE_LAST + 1] = {
    nullptr,
    vxeCmdCheckFeatures,      // 1
    vxeCmdGetConfig,          // 2
    vxeCmdGetUserInfo,        // 3
    vxeCmdGetInterfaces,      // 4
    vxeCmdSetPayload,         // 5
    vxeCmdBind,               // 6
    vxeCmdConnect,            // 7
    vxeCmdCreateSocket,       // 8
    vxeCmdCloseSocket,        // 9
    vxeCmdAccept,             // 10
    vxeCmdSend,               // 11
    vxeCmdSendSilent,         // 12
    vxeCmdReceive,            // 13
    vxeCmdReceivePersistent,  // 14
    vxeCmdReceiveFetch,       // 15
    vxeCmdSetSockOpt,         // 16
    vxeCmdSleep,              // 17
    vxeCmdSetConfig,          // 18
    vxeCmdLoop,               // 19
    vxeCmdGetTime,            // 20
};

void writeUnreported(const VxeContext* c, Status st) {
  fileWriteOut("Execution: Unreported error %s. socketId = %d [0x%x]\n", errorStr(st), int(c->socketId),
               unsigned(c->socketId));
}

// The next element of the running Loops, stepping passes and leaving Loops
// whose passes are done; null once every Loop is over.
Cmd* nextLoopCmd(VxeContext* c) {
  while (c->loopDepth > 0) {
    VxeLoopPos& top = c->loops[c->loopDepth - 1];
    MsgList<Cmd>& list = top.loop->loop.commands;
    if (top.index + 1 < int64_t(list.count)) {
      top.index++;
      return &list.items[top.index];
    }
    if (top.remaining >= 2) {
      top.remaining--;
      top.index = 0;
      return &list.items[0];
    }
    c->loopDepth--;
  }
  return nullptr;
}

// Starts a command, or answers it at once with the refusal when that is
// not E_OK.
Status startCmd(VxeContext* c, Cmd* cmd, Status refusal, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeStartCmd");
  VxeCmdHandler handler = cmd->type <= CMD_TYPE_LAST ? kHandlers[cmd->type] : nullptr;
  // An element emptied by a ReceivePersistent inside a Loop is answered as
  // that command, without being run.
  const uint32_t resultType = handler ? cmd->type : CMD_RECV_PERSISTENT;
  Status st = resReuse(&c->result, resultType);
  if (st != E_OK) {
    resCleanup(&c->result);
    return es.ret(st);
  }
  c->result.startTime = vxeNowPeTime(c);
  c->cmdInProgress = 1;
  if (!handler && refusal == E_OK) refusal = E_NOTSUPPORTED;
  if (refusal != E_OK) {
    cmd->reportResult = 1;
    return vxeEndCmd(c, es.ret(refusal), ctx);
  }
  return handler(c, cmd, ctx);
}

// A result that went out (or was suppressed) is done with: a receive result
// keeps its storage for the next one, any other record is cleaned up.
void resultDone(Res* result) {
  if (result->type == CMD_RECV || result->type == CMD_RECV_FETCH)
    resReuse(result, result->type);
  else
    resCleanup(result);
}

// Whether no Loop has an element or a pass left.
bool loopsFinished(const VxeContext* c) {
  for (uint32_t i = c->loopDepth; i > 0; --i) {
    const VxeLoopPos& p = c->loops[i - 1];
    if (p.index + 1 < int64_t(p.loop->loop.commands.count) || p.remaining >= 2) return false;
  }
  return true;
}
}  // namespace

void vxeEnableLog(uint32_t enable) { g_vxeLog = enable; }

Status vxeInitState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  ErrorScope es(ctx, "vxeInitState");
  auto* start = static_cast<VxLmExecFlowStart*>(flowGetContext(flow));
  if (!start) return es.ret(E_FAULT);
  VxLm* adapter = start->adapter;
  const uint32_t socketId = start->socketId;
  VxeContext* c = nullptr;
  Status st = vxeContextNew(&c, adapter, socketId, ctx);
  if (st != E_OK) {
    // Nobody else would release the id, and the link waits for every id to
    // be gone before it listens again.
    vxLmDeleteSocketId(adapter, socketId);
    return st;
  }
  c->flow = flow;
  st = flowSetContext(flow, c, vxeContextDeleteFlow, ctx);
  if (st != E_OK) {
    vxeContextDelete(c, ctx);
    return st;
  }
  return vxLmTransitionOnGetCmd(adapter, socketId, flow, vxeGetCmdState, ctx);
}

Status vxeInitAcceptedState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  ErrorScope es(ctx, "vxeInitAcceptedState");
  auto* c = static_cast<VxeContext*>(flowGetContext(flow));
  if (!c) return es.ret(E_FAULT);
  c->flow = flow;
  return vxLmTransitionOnGetCmd(c->adapter, c->socketId, flow, vxeGetCmdState, ctx);
}

Status vxeGetCmdState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  auto* c = static_cast<VxeContext*>(flowGetContext(flow));
  if (!c) return errorExit(ctx, E_FAULT, "vxeGetCmdState");
  return vxeGetCmdDo(c, ctx);
}

Status vxeGetCmdDo(VxeContext* c, ErrorContext* ctx) {
  Buf msg;
  bufInit(&msg);
  Status st = E_OK;
  if (!c->closed && !c->cmdInProgress) {
    c->inCycle = 1;
    vxeTurnStart(c);
    uint32_t taken = 0;
    bool idle = false;
    for (;;) {
      Cmd* next = nullptr;
      Status refusal = E_OK;
      // A Loop whose commands all end at once never waits, so it looks for
      // the link's abort itself; otherwise it would run every pass first.
      if (vxeLoopActive(c) && vxLmIsAborted(c->adapter)) {
        st = errorExit(ctx, E_INTR, "vxeGetCmdDo");
        break;
      }
      if (vxLmSendBlocked(c->adapter)) {
        // The controller does not read its results: no more until it does.
        st = vxLmTransitionOnSendRoom(c->adapter, c->flow, vxeGetCmdState, ctx);
        break;
      }
      if (vxeLoopActive(c)) next = nextLoopCmd(c);
      if (!next) {
        // No Loop running: the next command comes from the link.
        c->loopDepth = 0;
        c->current = &c->cmd;
        vxeCleanupCmdSlot(c);
        st = vxLmGetCmd(c->adapter, c->socketId, &msg, ctx);
        if (st == E_AGAIN) {
          idle = true;
          break;
        }
        if (st != E_OK) break;
        st = cmdDecodeBuf(&c->cmd, &msg, ctx);
        bufCleanup(&msg);
        if (st == E_MSGSIZE && cmdTypeIsValid(c->cmd.type)) {
          // Too many entries to hold: answered as refused, not run.
          refusal = st;
          st = E_OK;
        }
        if (st != E_OK) {
          cmdCleanup(&c->cmd);
          break;
        }
        vxeCmdHold(c, &c->cmdHeld, &c->cmd);
        next = &c->cmd;
      }
      c->current = next;
      st = startCmd(c, next, refusal, ctx);
      if (st != E_OK || c->closed || c->cmdInProgress) break;
      if (++taken >= VXE_MAX_CMDS_PER_TURN || vxeTurnOver(c)) {
        // Let the link send the results and the other flows run.
        st = flowTransitionOnTimer(c->flow, vxeGetCmdState, 1, ctx);
        break;
      }
    }
    if (idle) {
      st = vxLmTransitionOnGetCmd(c->adapter, c->socketId, c->flow, vxeGetCmdState, ctx);
      if (st == E_OK) st = vxeCmdReceivePrepareAsyncRecv(c, ctx);
    }
    c->inCycle = 0;
  }
  if (st != E_OK && st != E_AGAIN) writeUnreported(c, st);
  bufCleanup(&msg);
  return st;
}

Status vxeStartCmd(VxeContext* c, Cmd* cmd, ErrorContext* ctx) { return startCmd(c, cmd, E_OK, ctx); }

Status vxeEndCmd(VxeContext* c, Status status, ErrorContext* ctx) {
  execTimePrint();
  return vxeSendResult(c, &c->result, status, ctx);
}

bool vxeCmdReceiveDataValidated(const Res* result) {
  const MsgList<ResRecvPart>& parts = result->recv.parts;
  for (uint32_t i = 0; i < parts.count; ++i)
    if (parts.items[i].kind == RES_RECV_PART_VALIDATED && !parts.items[i].valid) return false;
  return true;
}

Status vxeSendResult(VxeContext* c, Res* result, Status status, ErrorContext* ctx) {
  const uint32_t accepted = result->type == CMD_ACCEPT ? result->accept.socketId : SOCK_ID_NONE;
  bool suppress = !c->current->reportResult && status == E_OK;
  if (suppress && result->type == CMD_RECV) suppress = !result->recv.timedOut && vxeCmdReceiveDataValidated(result);
  if (suppress) {
    c->suppressedResults++;
    resultDone(result);
    return vxeSendResultEncoded(c, 0, nullptr, accepted, ctx);
  }
  Buf encoded;
  bufInit(&encoded);
  Status st = vxePrepareResult(&encoded, c, result, status, c->suppressedResults, ctx);
  if (st != E_OK) {
    bufCleanup(&encoded);
    return st;
  }
  c->suppressedResults = 0;
  st = vxeSendResultEncoded(c, 1, &encoded, accepted, ctx);
  bufCleanup(&encoded);
  return st;
}

Status vxePrepareResult(Buf* out, VxeContext* c, Res* result, Status status, uint32_t skipped, ErrorContext* ctx) {
  result->skippedResults = skipped;
  result->status = status;
  result->osError = 0;
  if (status != E_OK) {
    c->failureReported = 1;
    // Best effort: a text that cannot grow goes out as far as it got.
    bufCleanup(&result->errorText);
    bufPrintStr(&result->errorText, errorStrCause(status));
    if (ctx && ctx->status == status) {
      result->osError = ctx->osError;
      if (ctx->function) {
        bufPrintStr(&result->errorText, "\n      Function:  ");
        bufPrintStr(&result->errorText, ctx->function);
      }
      if (ctx->osFunction) {
        bufPrintStr(&result->errorText, "\n      OS call:   ");
        bufPrintStr(&result->errorText, ctx->osFunction);
      }
    }
  }
  result->endTime = vxeNowPeTime(c);
  // Also after a success: a failure the command got past (a Bind whose
  // listen failed) is accounted for in the trace file.
  traceDumpLastError(ctx);
  Status st = resEncodeBuf(result, out, ctx);
  resultDone(result);
  return st;
}

Status vxeSendResultEncoded(VxeContext* c, uint32_t send, const Buf* encoded, uint32_t acceptedSocketId,
                            ErrorContext* ctx) {
  Status st = E_OK;
  if (send) st = vxLmSendResult(c->adapter, c->socketId, acceptedSocketId, encoded, ctx);
  c->cmdInProgress = 0;
  if (!vxeLoopActive(c)) {
    if (c->current == &c->cmd)
      vxeCleanupCmdSlot(c);
    else
      cmdCleanup(c->current);
  } else if (loopsFinished(c)) {
    // The outermost Loop's last pass is over: its list is released.
    c->loopDepth = 0;
    c->current = &c->cmd;
    vxeCleanupCmdSlot(c);
  }
  if (st != E_OK) {
    writeUnreported(c, st);
    return st;
  }
  if (!c->inCycle) return vxeGetCmdDo(c, ctx);
  return E_OK;
}
