/*
 * Runs the agent's side of a UDP clock exchange as a flow of states, and provides the encoders and
 * decoders for both sides. lmClkSyncStart opens a connected non-blocking datagram socket and
 * starts a parallel flow whose init state sends a time-stamped request. The flow then waits on the
 * socket, a reply timeout and the stop flag; after each reply or timeout it waits an interval and
 * sends again. Accepted replies replace the single reference pair in the shared LmClkSyncData,
 * from which lmClkSyncGetSrvTime maps local times to controller times. Deleting the flow's context
 * closes the socket and marks the exchange stopped.
 */
#include "link/lmclksync.h"

#include <cmath>

#include "codec/msgconsts.h"
#include "codec/msgdecoder.h"
#include "runtime/address.h"
#include "runtime/endian.h"
#include "runtime/file.h"
#include "runtime/flow.h"
#include "runtime/fsmflag.h"
#include "runtime/memop.h"
#include "runtime/socket.h"
#include "runtime/socketopt.h"

namespace {

uint32_t g_clkSyncLog = 0;

// Above this relative change of the local-remote offset a clock jump is
// reported; above the second the new pair is not taken.
constexpr float kJumpReport = 0.25f;
constexpr float kJumpIgnore = 0.5f;

// Writes v as 4 bytes, most significant first (network order), whatever the host order; get32
// reads the same form back.
void put32(uint8_t* p, uint32_t v) {
  v = endianHtoN32(v);
  memCopy(p, &v, 4);
}

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memCopy(&v, p, 4);
  return endianNtoH32(v);
}

// Ends the exchange: every reference back to 0, the stopped flag set.
void endExchange(LmClkSyncData* data) {
  fileWriteOut("Clk-Sync: End\n");
  if (!data) return;
  data->synced = 0;
  timeValueInit(&data->refLocal);
  data->refServer = 0;
  fsmFlagSet(data->stopped);
}

Status lmClkSyncContextNew(LmClkSyncContext** out, LmClkSyncData* data, const Address* local, const Address* remote,
                           ErrorContext* ctx) {
  ErrorScope es(ctx, "lmClkSyncContextNew");
  *out = nullptr;
  auto* c = static_cast<LmClkSyncContext*>(memAlloc(sizeof(LmClkSyncContext)));
  if (!c) return es.ret(E_NOMEM);
  c->sock = nullptr;
  c->data = data;
  *out = c;
  // The context is already in *out, so a failure in any of these steps still leaves the caller a
  // context to delete. Each step runs only if the previous one succeeded, and the first failure is
  // returned.
  Status st = socketNew(&c->sock, addressGetDomain(local), SOCK_TYPE_DGRAM, SOCK_PROTO_DEFAULT, ctx);
  if (st == E_OK) st = socketSetNonblocking(c->sock, 1, ctx);
  if (st == E_OK) st = socketBind(c->sock, local, ctx);
  if (st == E_OK) st = socketConnect(c->sock, remote, ctx);
  return es.ret(st);
}

// The stop flag ends the flow whatever else it waits for.
Status waitStop(Flow* flow, LmClkSyncContext* c, ErrorContext* ctx) {
  return flowTransitionOnFlagWait(flow, lmClkSyncStopState, c->data->stop, ctx);
}

// Sends a request stamped with the current local time and waits for the
// reply (or the reply timeout); a failed send is retried after a pause.
Status lmClkSyncCliSendRequest(Flow* flow, LmClkSyncContext* c, ErrorContext* ctx) {
  ErrorScope es(ctx, "lmClkSyncCliSendRequest");
  TimeValue now;
  timeValueInitFromSysTime(&now);
  uint8_t req[LM_CLKSYNC_REQUEST_SIZE];
  lmClkSyncBuildRequest(req, &now);
  uint32_t sent = 0;
  Status st = socketSend(c->sock, req, sizeof req, &sent, ctx);
  // A short send counts as a failure just like an error status; only a request sent whole waits
  // for a reply.
  if (st == E_OK && sent == sizeof req) {
    // Two transitions compete: a readable socket leads to lmClkSyncRecvState, while the timer
    // sends the next request if nothing arrives within LM_CLKSYNC_REPLY_TIMEOUT_MS (3000 ms).
    st = flowTransitionOnSocket(flow, lmClkSyncRecvState, c->sock, SOCK_EV_READ, ctx);
    if (st == E_OK) st = flowTransitionOnTimer(flow, lmClkSyncCliAfterIntervalState, LM_CLKSYNC_REPLY_TIMEOUT_MS, ctx);
  } else {
    st = flowTransitionOnTimer(flow, lmClkSyncCliAfterIntervalState, LM_CLKSYNC_SEND_RETRY_MS, ctx);
  }
  // The stop transition is registered even after an earlier failure; the first failing status is
  // the one returned.
  Status s2 = waitStop(flow, c, ctx);
  return es.ret(st != E_OK ? st : s2);
}

Status lmClkSyncCliWaitNextSendRequest(Flow* flow, LmClkSyncContext* c, ErrorContext* ctx) {
  ErrorScope es(ctx, "lmClkSyncCliWaitNextSendRequest");
  // Before the first accepted reply requests go out every 1000 ms, afterwards every 10000 ms.
  uint32_t ms = c->data->synced ? LM_CLKSYNC_INTERVAL_SYNCED_MS : LM_CLKSYNC_INTERVAL_UNSYNCED_MS;
  Status st = flowTransitionOnTimer(flow, lmClkSyncCliAfterIntervalState, ms, ctx);
  Status s2 = waitStop(flow, c, ctx);
  return es.ret(st != E_OK ? st : s2);
}

}  // namespace

void vxLmClkSyncEnableLog(uint32_t enable) { g_clkSyncLog = enable; }

Status lmClkSyncDataInit(LmClkSyncData* data, ErrorContext* ctx) {
  ErrorScope es(ctx, "lmClkSyncDataInit");
  if (!data) return es.ret(E_FAULT);
  // Zeroing gives the references and synced their 0 start and keeps a flag pointer null if its
  // creation fails before cleanup runs.
  memSet(data, 0, sizeof(*data));
  Status st = fsmFlagNew(&data->stop, 0, ctx);
  // stopped starts set because no exchange runs until lmClkSyncInitState resets it.
  if (st == E_OK) st = fsmFlagNew(&data->stopped, 1, ctx);
  if (st != E_OK) lmClkSyncDataCleanup(data);
  return es.ret(st);
}

void lmClkSyncDataCleanup(LmClkSyncData* data) {
  if (!data) return;
  fsmFlagDelete(data->stop);
  fsmFlagDelete(data->stopped);
  data->stop = nullptr;
  data->stopped = nullptr;
}

Status lmClkSyncStart(Flow* flow, LmClkSyncData* data, const Address* local, const Address* remote, ErrorContext* ctx) {
  ErrorScope es(ctx, "lmClkSyncStart");
  if (!flow || !data || !local || !remote) return es.ret(E_FAULT);
  // Resetting stop before the flow starts keeps a stop left over from an earlier exchange from
  // ending the new one at once.
  fsmFlagReset(data->stop);
  LmClkSyncContext* c = nullptr;
  Status st = lmClkSyncContextNew(&c, data, local, remote, ctx);
  if (st == E_OK) st = flowParallelFsm(flow, lmClkSyncInitState, c, lmClkSyncContextDelete, ctx);
  if (st != E_OK) {
    // With a context, its delete operation closes any socket and ends the exchange; without one
    // (allocation failed), the exchange is ended directly. Either way the stopped flag ends set.
    if (c) {
      lmClkSyncContextDelete(c, nullptr);
    } else {
      endExchange(data);
    }
  }
  return es.ret(st);
}

void lmClkSyncContextDelete(void* context, ErrorContext* ctx) {
  auto* c = static_cast<LmClkSyncContext*>(context);
  if (!c) return;
  socketDelete(c->sock, ctx);
  // endExchange still reads c->data, so the context is freed only after it.
  endExchange(c->data);
  memFree(c);
}

uint64_t lmClkSyncGetSrvTime(const LmClkSyncData* data, const TimeValue* local) {
  if (!data || !local) return 0;
  // Example: refServer 5000000, refLocal 100 s 0 us and local 100 s 250000 us give d = 250000 and
  // 5250000. A local time 1 s before the reference gives d = -1000000, which the conversion to
  // uint64 turns into a wrapping subtraction: 4000000.
  int32_t d = timeValueDiffMicro(local, &data->refLocal);
  return data->refServer + uint64_t(int64_t(d));
}

void lmClkSyncBuildRequest(uint8_t out[LM_CLKSYNC_REQUEST_SIZE], const TimeValue* now) {
  // Layout: byte 0 the request tag, bytes 1-4 the remaining length 9, byte 5 BTAG_TIME, then
  // seconds and microseconds as 4-byte network-order values.
  out[0] = LM_CLKSYNC_TAG_REQUEST;
  put32(out + 1, LM_CLKSYNC_REQUEST_SIZE - 5);
  out[5] = BTAG_TIME;
  put32(out + 6, now->seconds);
  put32(out + 10, now->microseconds);
}

bool lmClkSyncParseReply(const uint8_t* bytes, uint32_t size, TimeValue* t1, uint64_t* s) {
  timeValueInit(t1);
  *s = 0;
  // Only the whole reply: a cut or reshaped datagram would otherwise give
  // a pair of zero times that becomes the reference and makes every genuine
  // reply look like a clock jump.
  if (!bytes || size != LM_CLKSYNC_REPLY_SIZE || bytes[0] != LM_CLKSYNC_TAG_REPLY) return false;
  if (get32(bytes + 1) != LM_CLKSYNC_REPLY_SIZE - 5 || bytes[5] != BTAG_TIME || bytes[14] != BTAG_UINT64) return false;
  // Offsets 6 and 10 hold the echoed time, and 15 and 19 the high and low halves of the controller
  // time, exactly as lmClkSyncBuildReply writes them.
  t1->seconds = get32(bytes + 6);
  t1->microseconds = get32(bytes + 10);
  *s = (uint64_t(get32(bytes + 15)) << 32) | get32(bytes + 19);
  return true;
}

Status lmClkSyncBuildReply(uint8_t out[LM_CLKSYNC_REPLY_SIZE], const TimeValue* echoed, uint64_t serverTime,
                           ErrorContext* ctx) {
  ErrorScope es(ctx, "lmClkSyncBuildReply");
  if (!out || !echoed) return es.ret(E_FAULT);
  out[0] = LM_CLKSYNC_TAG_REPLY;
  // The length field counts the 18 bytes after it: the 9-byte time element from byte 5 and the
  // 9-byte uint64 element from byte 14.
  put32(out + 1, LM_CLKSYNC_REPLY_SIZE - 5);
  out[5] = BTAG_TIME;
  put32(out + 6, echoed->seconds);
  put32(out + 10, echoed->microseconds);
  out[14] = BTAG_UINT64;
  put32(out + 15, uint32_t(serverTime >> 32));
  put32(out + 19, uint32_t(serverTime));
  return es.ret(E_OK);
}

Status lmClkSyncParseRequest(const uint8_t* bytes, uint32_t size, TimeValue* agentTime, ErrorContext* ctx) {
  ErrorScope es(ctx, "lmClkSyncParseRequest");
  // Null bytes is accepted only with size 0, which then ends as E_BADMSG at the tag check.
  // agentTime is zeroed before any refusal, so a rejected request never leaves an old time.
  if (!agentTime || (!bytes && size)) return es.ret(E_FAULT);
  timeValueInit(agentTime);
  if (size < 1 || bytes[0] != LM_CLKSYNC_TAG_REQUEST) return es.ret(E_BADMSG);
  Buf b;
  bufInit(&b);
  Status st = bufRefMem(&b, bytes, size);
  if (st != E_OK) {
    bufCleanup(&b);
    return es.ret(st);
  }
  // The structure must lie within the datagram; entering it bounds the
  // reads to its own length.
  MsgDecoder d = msgDecoderOn(&b);
  uint8_t raw[8];
  st = E_BADMSG;
  if (msgDecoderGetMissingSize(&d, size) == 0 && msgDecodeBeginTag(&d) == LM_CLKSYNC_TAG_REQUEST &&
      msgDecodeBeginTag(&d) == BTAG_TIME && msgDecodeValue(&d, raw, 8)) {
    uint32_t sec, usec;
    // The 8 value bytes are seconds then microseconds, each in network order, the layout
    // lmClkSyncBuildRequest writes.
    memCopy(&sec, raw, 4);
    memCopy(&usec, raw + 4, 4);
    agentTime->seconds = endianNtoH32(sec);
    agentTime->microseconds = endianNtoH32(usec);
    st = E_OK;
  }
  bufCleanup(&b);
  return es.ret(st);
}

void lmClkSyncCliRecvdReply(LmClkSyncData* data, const TimeValue* t1, const TimeValue* t4, uint64_t s) {
  // Both T1 and T4 are local times, so the round trip never involves the controller's clock.
  int32_t rtt = timeValueDiffMicro(t4, t1);
  if (rtt < 0) {
    fileWriteOut("Clk-Sync: Negative round-trip time\n");
    fileWriteOut("          Request sent (local) time (s:us): %d:%d\n", int32_t(t1->seconds),
                 int32_t(t1->microseconds));
    fileWriteOut("          Reply received (local) time (s:us): %d:%d\n", int32_t(t4->seconds),
                 int32_t(t4->microseconds));
    // With a negative round trip, the estimated reply moment below becomes T1 itself.
    rtt = 0;
  } else {
    fileWriteOut("Clk-Sync: Round-trip time (us): %d\n", rtt);
  }
  // Offsets wrap like the controller's 64-bit clock: whatever a reply
  // claims, the arithmetic stays defined.
  int64_t p = int64_t(timeValueToMicro(&data->refLocal) - data->refServer);
  TimeValue c;
  // The controller time S is taken as read halfway through the round trip: T1 = 10 s 0 us and rtt
  // 4000 us give c = 10 s 2000 us.
  timeValueInitTimeValue(&c, t1);
  timeValueAddMicro(&c, rtt / 2);
  int64_t q = int64_t(timeValueToMicro(&c) - s);

  // p is the previous local-minus-controller offset and q the new one; error is their relative
  // change |q - p| / |p|.
  float error = 0.0f;
  // Until a reply has been accepted, error stays 0, so the first pair is always taken.
  if (data->synced) {
    float change = float(int64_t(uint64_t(q) - uint64_t(p)));
    if (p != 0) {
      // Example: p = 1000000 and q = 1200000 give 0.2, taken quietly; q = 1400000 gives 0.4,
      // reported but taken; q = 1600000 gives 0.6, reported and dropped.
      error = std::fabs(change / float(p));
    } else if (q != p) {
      error = INFINITY;  // no offset before: any change is a jump
    }
  }
  if (error > kJumpReport) {
    fileWriteOut("Clk-Sync: clock-jump detected\n");
    fileWriteOut("          Previous (local) time (s:us): %d:%d\n", int32_t(data->refLocal.seconds),
                 int32_t(data->refLocal.microseconds));
    fileWriteOut("          Previous (remote) time: %llu\n", (unsigned long long)data->refServer);
    fileWriteOut("          Previous local-remote diff: %lld\n", (long long)p);
    fileWriteOut("          Current (local) time (s:us): %d:%d\n", int32_t(c.seconds), int32_t(c.microseconds));
    fileWriteOut("          Current (remote) time: %llu\n", (unsigned long long)s);
    fileWriteOut("          Current local-remote diff: %lld\n", (long long)q);
    fileWriteOut("          Error in diff: %.4f\n", double(error));
  }
  if (error > kJumpIgnore) {
    fileWriteOut("          Ignoring current pair of time values !\n");
    return;
  }
  // Only an accepted pair moves the reference, so after a dropped pair the next reply is compared
  // with the same old offset.
  data->refLocal = c;
  data->refServer = s;
  data->synced = 1;
}

Status lmClkSyncInitState(Flow* flow, FsmEvent*, ErrorContext* ctx) {
  ErrorScope es(ctx, "lmClkSyncInitState");
  auto* c = static_cast<LmClkSyncContext*>(flowGetContext(flow));
  if (!c) return es.ret(E_FAULT);
  fileWriteOut("Clk-Sync: Start\n");
  // Resetting stopped marks the exchange as running; endExchange sets it again when the context is
  // deleted.
  fsmFlagReset(c->data->stopped);
  return es.ret(lmClkSyncCliSendRequest(flow, c, ctx));
}

Status lmClkSyncCliAfterIntervalState(Flow* flow, FsmEvent*, ErrorContext* ctx) {
  ErrorScope es(ctx, "lmClkSyncCliAfterIntervalState");
  auto* c = static_cast<LmClkSyncContext*>(flowGetContext(flow));
  if (!c) return es.ret(E_FAULT);
  return es.ret(lmClkSyncCliSendRequest(flow, c, ctx));
}

Status lmClkSyncRecvState(Flow* flow, FsmEvent*, ErrorContext* ctx) {
  ErrorScope es(ctx, "lmClkSyncRecvState");
  auto* c = static_cast<LmClkSyncContext*>(flowGetContext(flow));
  if (!c) return es.ret(E_FAULT);
  uint8_t dgram[LM_CLKSYNC_MAX_DATAGRAM];
  uint32_t n = 0;
  // A failed receive or an unexpected datagram is ignored: the next
  // request goes out after the interval.
  if (socketRecv(c->sock, dgram, sizeof dgram, &n, nullptr) == E_OK) {
    TimeValue t4;
    // T4 is read right after the datagram and before parsing, so parsing time is not counted in
    // the round trip.
    timeValueInitFromSysTime(&t4);
    TimeValue t1;
    uint64_t s = 0;
    if (lmClkSyncParseReply(dgram, n, &t1, &s)) lmClkSyncCliRecvdReply(c->data, &t1, &t4, s);
  }
  // Whatever was received, the flow waits the synced or unsynced interval before the next request.
  return es.ret(lmClkSyncCliWaitNextSendRequest(flow, c, ctx));
}

Status lmClkSyncStopState(Flow*, FsmEvent*, ErrorContext* ctx) {
  // Registers nothing: the flow ends and its context delete ends the exchange.
  return errorExit(ctx, E_OK, "lmClkSyncStopState");
}
