/*
 * Runs the real engine in-process for tests, with the test acting as the controller. The
 * constructor builds a TCP adapter and a scheduler that share one error context. open registers a
 * remote socket id and starts its flow. send and sendRaw queue payloads as received messages for
 * that id. Each iteration runs one scheduler pass, then collect drains the adapter's send queue
 * into decoded results. The pump helpers bound these passes by steady-clock time.
 */
#include "harness.h"

#include <fcntl.h>
#include <sys/time.h>

#include <chrono>

#include "engine/vxe.h"
#include "engine/vxecontext.h"
#include "engine/vxtestbuf.h"
#include "link/linkmgr.h"
#include "link/lmmsg.h"
#include "runtime/address.h"
#include "runtime/flow.h"
#include "runtime/fsmqueue.h"
#include "runtime/memop.h"
#include "runtime/scheduler.h"
#include "runtime/socketconsts.h"

namespace eh {

// The steady clock keeps the pump deadlines from jumping when the wall clock is changed.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Engine::Engine() {
  ctx.stream = tmpfile();
  ctx.status = E_OK;
  vxTestBufInit();
  Address* a = nullptr;
  addressNew(&a, SOCK_DOMAIN_INET);
  setAddress(a, "127.0.0.1", 1);
  // A failed creation leaves adapter null.
  if (vxLmNewTcp(&adapter, a, vxeInitState, &ctx) != E_OK) adapter = nullptr;
  addressDelete(a);
  if (schedulerNew(&sched, &ctx) != E_OK) sched = nullptr;
}

Engine::~Engine() {
  // Tear-down runs in reverse order of construction: scheduler, adapter, test buffers, then the
  // stream.
  schedulerDelete(sched, &ctx);
  results.clear();
  vxLmDelete(adapter);
  vxTestBufCleanup();
  if (ctx.stream) fclose(ctx.stream);
}

void Engine::open(uint32_t socketId) {
  // The id must be known to the socket-id manager before its flow starts; if registration fails,
  // no flow is created.
  if (sockIdMgrSidNewRemote(adapter->sockIdMgr, socketId, &ctx) != E_OK) return;
  auto* start = static_cast<VxLmExecFlowStart*>(memAlloc(sizeof(VxLmExecFlowStart)));
  if (!start) return;
  start->adapter = adapter;
  start->socketId = socketId;
  // If the scheduler refuses the flow, start is freed here; otherwise execFlowContextDelete is
  // given it as the flow context's delete.
  if (schedulerNewFlow(sched, vxeInitState, start, execFlowContextDelete, &ctx) != E_OK) memFree(start);
}

bool Engine::sendRaw(uint32_t socketId, const std::vector<uint8_t>& bytes) {
  Buf* b = nullptr;
  if (bufNew(&b) != E_OK) return false;
  // On either failure the buffer is deleted here; on success it is handed to the manager's
  // received messages.
  if (bufAppendMem(b, bytes.data(), uint32_t(bytes.size())) != E_OK ||
      sockIdMgrAddRecvdMsg(adapter->sockIdMgr, socketId, b, &ctx) != E_OK) {
    bufDelete(b);
    return false;
  }
  return true;
}

bool Engine::send(uint32_t socketId, const Cmd& cmd) {
  const std::vector<uint8_t> bytes = agentctl::encodeCmd(cmd);
  // An empty encoding counts as a failure, and nothing is queued.
  return !bytes.empty() && sendRaw(socketId, bytes);
}

void Engine::collect() {
  void* item = nullptr;
  // The drain stops at the first failed removal or null item. The decode status is stored even
  // when decoding fails, and each message is deleted after copying.
  while (fsmQueueRem(adapter->sendQueue, &item) == E_OK && item) {
    auto* m = static_cast<LmMsg*>(item);
    auto r = std::make_unique<Result>();
    r->msg.socketId = m->socketId;
    r->msg.announcedSocketId = m->announcedSocketId;
    r->decodeStatus = r->decoded.decode({bufGetData(&m->payload), bufGetLength(&m->payload)});
    results.push_back(std::move(r));
    lmMsgDelete(m);
  }
}

// One main-loop iteration, as the scheduler runs it, with the wait bounded
// so the test gets control back.
void Engine::iterate(uint32_t maxWaitMs) {
  schedulerGetSyncEvents(sched, &ctx);
  uint32_t wait = schedulerGetWaitTime(sched);
  if (wait > maxWaitMs) wait = maxWaitMs;
  schedulerGetSocketEvents(sched, wait, &ctx);
  schedulerGetTimerEvents(sched, &ctx);
  // Each event is unlinked before dispatch, and emptiness is rechecked every turn, so events made
  // ready during dispatch run in this same pass.
  while (!fsmRingIsEmpty(&sched->readyRing)) {
    FsmLink* l = sched->readyRing.next;
    fsmLinkUnlink(l);
    FsmEvent* e = fsmEventFromReadyLink(l);
    flowDispatchEvent(e->flow, e, &ctx);
  }
  // With collecting off, results stay queued and queuedResults counts them.
  if (collecting) collect();
}

void Engine::pump(uint32_t ms) {
  const int64_t end = nowMs() + ms;
  // The do-while means pump(0) still runs one iteration; with at most 5 ms per wait, the overshoot
  // past the deadline stays small.
  do iterate(5);
  while (nowMs() < end);
}

bool Engine::pumpUntil(const std::function<bool()>& pred, uint32_t timeoutMs) {
  const int64_t end = nowMs() + timeoutMs;
  while (!pred()) {
    // pred is checked before the deadline, so a predicate already true returns at once without
    // iterating.
    if (nowMs() >= end) return false;
    iterate(5);
  }
  return true;
}

size_t Engine::waitResults(size_t n, uint32_t timeoutMs) {
  // The pump's outcome is ignored; callers compare the returned count with n.
  pumpUntil([&] { return results.size() >= n; }, timeoutMs);
  return results.size();
}

std::vector<Result*> Engine::resultsFor(uint32_t socketId) {
  std::vector<Result*> v;
  for (auto& r : results)
    if (r->msg.socketId == socketId) v.push_back(r.get());
  return v;
}

VxeContext* Engine::context(uint32_t socketId) {
  ListPos p;
  for (listPosFirst(&sched->flows, &p); !listPosIsEnd(&p); listPosNext(&p)) {
    auto* f = static_cast<Flow*>(listPosGetElement(&p));
    if (f->contextDelete != vxeContextDeleteFlow) continue;  // not started yet
    auto* c = static_cast<VxeContext*>(flowGetContext(f));
    if (c && c->socketId == socketId) return c;
  }
  return nullptr;
}

uint32_t Engine::queuedResults() const { return fsmQueueGetCount(adapter->sendQueue); }

uint32_t Engine::flowCount() const { return listGetCount(&sched->flows); }

bool Engine::idInUse(uint32_t socketId) const {
  uint32_t known = 0;
  // Only the status matters; the known value is discarded.
  return sockIdMgrSidGetRemoteKnown(adapter->sockIdMgr, socketId, &known) == E_OK;
}

void Engine::abortAll() {
  sockIdMgrAbort(adapter->sockIdMgr);
  pumpUntil([&] { return flowCount() == 0; }, 3000);
  // The abort flag is cleared whether or not every flow ended within 3000 ms.
  sockIdMgrResetAbortFlag(adapter->sockIdMgr);
}

// ---- peers ----

void setAddress(Address* a, const char* ip, uint16_t port) {
  addressReset(a, SOCK_DOMAIN_INET);
  addressSetAddrStr(a, ip);
  addressSetPortUInt16(a, port);
}

Cmd* pushLoopCommand(Command& loop, uint32_t type, bool report) {
  Cmd* c = cmdLoopPush(loop.get());
  cmdInit(c, type);
  c->reportResult = report ? 1 : 0;
  return c;
}

std::vector<uint8_t> pattern(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  // The seed is folded into the starting state, so the same size and seed give the same bytes.
  // Each byte is bits 16 to 23 of the state after a step, and a size of 0 gives an empty vector.
  uint32_t x = seed * 2654435761u + 12345;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345;
    v[i] = uint8_t(x >> 16);
  }
  return v;
}

}  // namespace eh
