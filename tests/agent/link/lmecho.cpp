// lmecho: the agent's link side (link manager, socket ids, clock
// synchronisation, adapter) with a stand-in engine that answers each
// payload itself, so link behaviour can be tested apart from the real
// command engine. Listens on TCP 51234 like vxagent.
//
// Payloads (text) and what the stand-in does:
//   "hold N"   waits N ms, answers "held", then takes the next payload
//   "end"      answers "ended" and ends the socket id's flow
//   "local"    makes an agent-side socket id and answers twice, both times
//              naming it as announced id (the link announces it once)
//   "batch N"  answers N times at once ("batch 0" ... "batch N-1")
//   "time"     answers the controller time of now, in decimal microseconds
//   other      answered with the same bytes
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/linkmgr.h"
#include "runtime/address.h"
#include "runtime/file.h"
#include "runtime/flow.h"
#include "runtime/memop.h"
#include "runtime/trace.h"

namespace {

struct Echo {
  VxLm* adapter;
  uint32_t socketId;
  uint32_t localId;  // made by "local", freed with the flow
};

void echoDelete(void* context, ErrorContext*) {
  auto* e = static_cast<Echo*>(context);
  vxLmDeleteSocketId(e->adapter, e->localId);
  vxLmDeleteSocketId(e->adapter, e->socketId);
  memFree(e);
}

Status answer(Echo* e, const std::string& text, uint32_t announced = 0xFFFFFFFFu) {
  Buf b;
  bufInit(&b);
  Status st = bufAppendMem(&b, text.data(), uint32_t(text.size()));
  if (st == E_OK) st = vxLmSendResult(e->adapter, e->socketId, announced, &b);
  bufCleanup(&b);
  return st;
}

Status echoGetCmdState(Flow* flow, FsmEvent*, ErrorContext* ctx);

Status echoHeldState(Flow* flow, FsmEvent* ev, ErrorContext* ctx) {
  answer(static_cast<Echo*>(flowGetContext(flow)), "held");
  return echoGetCmdState(flow, ev, ctx);
}

Status echoGetCmdState(Flow* flow, FsmEvent*, ErrorContext* ctx) {
  auto* e = static_cast<Echo*>(flowGetContext(flow));
  for (;;) {
    Buf b;
    bufInit(&b);
    Status st = vxLmGetCmd(e->adapter, e->socketId, &b, ctx);
    if (st == E_AGAIN) {
      bufCleanup(&b);
      return vxLmTransitionOnGetCmd(e->adapter, e->socketId, flow, echoGetCmdState, ctx);
    }
    if (st != E_OK) {
      bufCleanup(&b);
      fileWriteOut("Echo: %u ends with %s\n", e->socketId, errorStr(st));
      errorClear(ctx);
      return st;  // nothing registered: the flow ends
    }
    std::string text(reinterpret_cast<const char*>(bufGetData(&b)), bufGetLength(&b));
    bufCleanup(&b);
    if (text.rfind("hold ", 0) == 0) {
      return flowTransitionOnTimer(flow, echoHeldState, uint32_t(std::strtoul(text.c_str() + 5, nullptr, 10)), ctx);
    } else if (text == "end") {
      answer(e, "ended");
      return E_OK;
    } else if (text == "local") {
      if (e->localId == 0xFFFFFFFFu) vxLmNewSocketId(e->adapter, flow, &e->localId, ctx);
      answer(e, "local", e->localId);
      answer(e, "local", e->localId);
    } else if (text.rfind("batch ", 0) == 0) {
      unsigned long n = std::strtoul(text.c_str() + 6, nullptr, 10);
      for (unsigned long i = 0; i < n; ++i) answer(e, "batch " + std::to_string(i));
    } else if (text == "time") {
      TimeValue now;
      timeValueInitFromSysTime(&now);
      answer(e, std::to_string(vxLmTimeValueToPeTime(e->adapter, &now)));
    } else {
      answer(e, text);
    }
  }
}

Status echoInitState(Flow* flow, FsmEvent* ev, ErrorContext* ctx) {
  auto* start = static_cast<VxLmExecFlowStart*>(flowGetContext(flow));
  auto* e = static_cast<Echo*>(memAlloc(sizeof(Echo)));
  if (!e) {
    vxLmDeleteSocketId(start->adapter, start->socketId);
    return E_NOMEM;
  }
  *e = Echo{start->adapter, start->socketId, 0xFFFFFFFFu};
  Status st = flowSetContext(flow, e, echoDelete, ctx);
  if (st != E_OK) {
    echoDelete(e, ctx);
    return st;
  }
  return echoGetCmdState(flow, ev, ctx);
}

}  // namespace

int main() {
  setvbuf(fileOut(), nullptr, _IOLBF, 0);
  ErrorContext* ctx = nullptr;
  traceNewFile(&ctx, "log_vxlm.txt");
  fileWriteOut("Link-Manager: start\n");
  Address* addr = nullptr;
  Status st = addressNew(&addr, 2);
  VxLm* lm = nullptr;
  if (st == E_OK) {
    addressSetAddrStr(addr, ADDRESS_ANY_STR);
    addressSetPortUInt16(addr, 51234);
    st = vxLmNewTcp(&lm, addr, echoInitState, ctx);
  }
  if (st == E_OK) st = vxLmStart(lm, ctx);
  fileWriteOut("vxLinkMgr: Exit: error = %s\n", errorStr(st));
  vxLmDelete(lm);
  addressDelete(addr);
  traceDelete(ctx);
  return 0;
}
