// Send commands: Send (parts, variants, stamps, gather send, pacing) and
// SendSilent (pacing alone).
#include "codec/cmd.h"
#include "engine/vxe.h"
#include "engine/vxecontext.h"
#include "runtime/flow.h"
#include "runtime/fsmevent.h"
#include "runtime/memop.h"
#include "runtime/socket.h"

namespace {
// May return null; every state callback below checks for that before using the context.
VxeContext* contextOf(Flow* flow) { return static_cast<VxeContext*>(flowGetContext(flow)); }

// Bytes a variant of the size occupies (0 for an unknown size).
uint32_t variantBytes(uint32_t size) {
  // Size codes 1, 2 and 3 give 1, 2 and 4 bytes. Callers treat 0 as "skip this variant".
  switch (size) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    default: return 0;
  }
}

uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }
// Saturates at zero. For example, totalBytes 1000 and bytesSent 1200 give 0 rather than a wrapped
// huge count, which stops pacing.
uint32_t bytesLeft(const VxDataRate& dr) { return dr.totalBytes > dr.bytesSent ? dr.totalBytes - dr.bytesSent : 0; }

// Whether a transfer resumed from a socket wait has had its turn.
bool fairnessDue(const VxeContext* c) {
  // Only true after a resume state has armed the clock, with no failure reported and enough flow
  // pairs. It then compares the milliseconds elapsed since fairnessClock with the slice.
  if (!c->fairnessArmed || c->failureReported || flowGetPairCount(c->flow) < VX_FAIRNESS_MIN_PAIRS) return false;
  TimeValue now;
  timeValueInitFromSysTime(&now);
  return timeValueDiffMilli(&now, &c->fairnessClock) >= int32_t(VX_FAIRNESS_SLICE_MS);
}

// The pages the variants and the stamp overwrite, so they are laid out as
// private copies rather than as shares of large blocks.
Status markWrittenPages(VxeContext* c, const Cmd* cmd) {
  const MsgList<SendVariant>& vars = cmd->send.variants;
  // There is one slot per variant (only when the command repeats, since variants change only
  // between repetitions) plus one for the stamp. k can end below n.
  const uint32_t n = (cmd->send.repeatCount ? vars.count : 0) + 1;
  auto* ranges = static_cast<VxWriteRange*>(memAlloc(size_t(n) * sizeof(VxWriteRange)));
  if (!ranges) return E_NOMEM;
  uint32_t k = 0;
  if (cmd->send.repeatCount) {
    for (uint32_t i = 0; i < vars.count; ++i) {
      const uint32_t b = variantBytes(vars.items[i].size);
      // Half-open ranges [offset, offset + bytes). A variant of unknown size, or one whose end
      // would pass UINT32_MAX (for example offset 0xFFFFFFFE with 4 bytes), gets no range.
      if (b && vars.items[i].offset <= UINT32_MAX - b)
        ranges[k++] = VxWriteRange{vars.items[i].offset, vars.items[i].offset + b};
    }
  }
  const uint32_t stamp = vxTimestampSize(&c->timestamp);
  if (stamp && c->timestamp.position <= UINT32_MAX - stamp)
    ranges[k++] = VxWriteRange{c->timestamp.position, c->timestamp.position + stamp};
  Status st = vxPrivatePagesSet(&c->sendPrivate, ranges, k);
  memFree(ranges);
  return st;
}

// Whether every build of the command appends the same bytes: each payload
// window moves by a whole number of periods (length + step), so it stays.
bool windowsStay(const VxeContext* c, const Cmd* cmd) {
  // Example: length 1000, step 24 and effective period 256 give 1024 % 256 = 0, so the window
  // stays. An unknown payload type or a zero effective period returns false, which forces a
  // rebuild on every repetition.
  const MsgList<SendPart>& parts = cmd->send.parts;
  for (uint32_t i = 0; i < parts.count; ++i) {
    const SendPart& part = parts.items[i];
    if (part.kind != SEND_PART_PAYLOAD) continue;
    if (part.payloadType < 1 || part.payloadType > VX_PAYLOAD_TYPES) return false;
    const uint32_t effective = vxTestBufEffectivePeriod(part.payloadType, c->payloadPeriods[part.payloadType - 1]);
    if (effective == 0 || (int64_t(part.length) + part.step) % int64_t(effective) != 0) return false;
  }
  return true;
}

// The bytes one build of the command appends.
uint64_t sendBufferSize(const Cmd* cmd) {
  // Summed in 64 bits so that many large parts cannot wrap. Parts that are neither data nor
  // payload add no bytes.
  uint64_t total = 0;
  const MsgList<SendPart>& parts = cmd->send.parts;
  for (uint32_t i = 0; i < parts.count; ++i) {
    if (parts.items[i].kind == SEND_PART_DATA)
      total += bufGetLength(&parts.items[i].data);
    else if (parts.items[i].kind == SEND_PART_PAYLOAD)
      total += parts.items[i].length;
  }
  return total;
}
}  // namespace

// The steps run in order: size and pool checks, page marking, then the first build and send. The
// variant values are read from the buffer that build produced. The first send is not counted in
// sendsDone, so a repeatCount of 2 gives three sends in all.
Status vxeCmdSend(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdSend");
  c->sendsDone = 0;
  const uint64_t size = sendBufferSize(cmd);
  if (size > VXE_MAX_TRANSFER_BYTES) return vxeEndCmd(c, es.ret(E_NORESOURCES), ctx);
  // The buffer's bytes are shared, not copied; its tables take about a
  // thirty-second of its size (a piece per 512 bytes, and room to grow).
  if (vxePoolSet(c, &c->sendCharge, uint32_t(size / 32)) != E_OK) return vxeEndCmd(c, es.ret(E_NORESOURCES), ctx);
  Status st = markWrittenPages(c, cmd);
  if (st != E_OK) return vxeEndCmd(c, es.ret(st), ctx);
  // Clearing sendBuilt stops the first build from reusing a list left by an earlier command.
  c->sendBuilt = 0;
  c->sendWindowsStay = windowsStay(c, cmd) ? 1 : 0;
  st = vxeCmdSendCreateBuffer(c, cmd, ctx);
  if (st == E_OK && cmd->send.repeatCount != 0) st = vxeCmdSendInitVariantValues(c, cmd, ctx);
  if (st == E_OK) {
    bool waits = false;
    st = vxeCmdSendDo(c, cmd, &waits, ctx);
    // A registered wait finishes the command later, in a continuation state.
    if (waits) return E_OK;
  }
  return vxeCmdSendEnd(c, cmd, st, ctx);
}

Status vxeCmdSendEnd(VxeContext* c, Cmd* cmd, Status status, ErrorContext* ctx) {
  Status st = status;
  // Also entered from the continuation states. sendsDone already counts any repetition whose send
  // was waiting, so the loop resumes with the next one.
  while (st == E_OK && c->sendsDone < cmd->send.repeatCount) {
    if (vxeTurnOver(c)) {
      // A socket that never blocks (datagrams) would keep the scheduler:
      // the next repetition waits for the socket like every other flow.
      bool waits = false;
      st = vxeWait(c, vxeCmdSendYieldState, SOCK_EV_WRITE, VXE_TIMEOUT_NONE, nullptr, &waits, ctx);
      if (waits) return E_OK;
      // vxeWait did not wait, so its status ends the command.
      break;
    }
    st = vxeCmdSendCreateBuffer(c, cmd, ctx);
    bool waits = false;
    if (st == E_OK) {
      // Variants are written after the build. A reused list still holds the last values, and this
      // overwrites them.
      vxeCmdSendUpdateVariants(c, cmd);
      st = vxeCmdSendDo(c, cmd, &waits, ctx);
    }
    // Counted before a possible wait, so that the resumed flow does not repeat this repetition.
    c->sendsDone++;
    if (waits) return E_OK;
  }
  return vxeEndCmd(c, st, ctx);
}

Status vxeCmdSendCreateBuffer(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdSendCreateBuffer");
  TimeValue now;
  timeValueInitFromSysTime(&now);
  VxDataRate& dr = c->dataRate;
  // Pacing applies only when there is a rate and bytes are left. transferStart is taken on the
  // first paced send of the transfer.
  const uint32_t n = min32(cmd->send.sendSize, bytesLeft(dr));
  if (dr.rate == 0 || n == 0) {
    dr.sendBytes = 0;
  } else {
    dr.sendStart = now;
    dr.sendBytes = n;
    if (dr.sendsCounted == 0) dr.transferStart = dr.sendStart;
  }
  Status st = E_OK;
  const uint32_t generation = vxTestBufGeneration();
  // When the list is reused, the part loop is skipped and only the stamp is rewritten. Payload
  // offsets are then not advanced, which windowsStay allows, since a whole number of periods maps
  // each offset to itself.
  const bool same = c->sendBuilt && c->sendWindowsStay && c->sendBuiltGeneration == generation;
  if (!same) {
    c->sendBuilt = 0;
    bufListClear(&c->sendList);
  }
  MsgList<SendPart>& parts = cmd->send.parts;
  for (uint32_t i = 0; i < parts.count && st == E_OK && !same; ++i) {
    SendPart& part = parts.items[i];
    if (part.kind == SEND_PART_DATA) {
      st = vxBufListAppendShared(&c->sendList, &part.data, 0, bufGetLength(&part.data), &c->sendPrivate, ctx);
    } else if (part.kind == SEND_PART_PAYLOAD) {
      if (part.payloadType < 1 || part.payloadType > VX_PAYLOAD_TYPES) {
        st = es.ret(E_NOTSUPPORTED);
        break;
      }
      const uint32_t period = c->payloadPeriods[part.payloadType - 1];
      st =
          vxTestBufAppendToPriv(&c->sendList, part.payloadType, period, part.offset, part.length, &c->sendPrivate, ctx);
      // The offset moves on modulo the pattern's effective period, as the
      // receiver's running offset does: modulo the 0xFFFFFFFF "whole payload"
      // mark the two would part after 4 GiB. The step is signed; a negative
      // one moves the window back, the result staying inside [0, period).
      const uint32_t effective = vxTestBufEffectivePeriod(part.payloadType, period);
      if (st == E_OK && effective != 0) {
        // Example: offset 10, length 100, step -200 and effective period 64 give (10 + 100 - 200)
        // % 64 = -26 in C++. Adding 64 stores 38.
        const int64_t next = (int64_t(part.offset) + part.length + part.step) % int64_t(effective);
        part.offset = uint32_t(next < 0 ? next + effective : next);
      }
    }
  }
  if (st == E_OK && !same) {
    c->sendBuilt = 1;
    c->sendBuiltGeneration = generation;
  }
  if (st == E_OK) {
    uint8_t stamp[8];
    // A zero size means no stamp is configured. Otherwise it overwrites the built bytes at
    // timestamp.position, including on a reused list.
    const uint32_t size = vxTimestampEncode(&c->timestamp, vxeNowPeTime(c), stamp);
    if (size) bufListWritePos(BufListPos{&c->sendList, c->timestamp.position}, stamp, size);
  }
  // The cursor is reset so that socketSendBufTo starts at the first byte of this build.
  c->sendPos = BufListPos{&c->sendList, 0};
  return st == E_OK ? es.ret(E_OK) : st;
}

// Reads the bytes big-endian: with size 2, bytes 0x01 0x02 give 258. An unknown size or a read
// that ends short (an offset near the end of the list) gives 0.
uint32_t vxeCmdSendReadVariantValue(VxeContext* c, uint32_t size, uint32_t offset) {
  const uint32_t n = variantBytes(size);
  uint8_t b[4] = {};
  if (n == 0 || bufListReadPos(BufListPos{&c->sendList, offset}, b, n) != n) return 0;
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

Status vxeCmdSendInitVariantValues(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdSendInitVariantValues");
  const MsgList<SendVariant>& vars = cmd->send.variants;
  VxeVariantValues& vv = c->variants;
  // The array only grows, and its capacity is kept across commands.
  if (vars.count > vv.capacity) {
    auto* p = static_cast<uint32_t*>(memRealloc(vv.values, size_t(vars.count) * sizeof(uint32_t)));
    if (!p) return es.ret(E_NOMEM);
    vv.values = p;
    vv.capacity = vars.count;
  }
  vv.count = vars.count;
  for (uint32_t i = 0; i < vars.count; ++i)
    vv.values[i] = vxeCmdSendReadVariantValue(c, vars.items[i].size, vars.items[i].offset);
  return es.ret(E_OK);
}

void vxeCmdSendWriteVariantValue(VxeContext* c, uint32_t size, uint32_t offset, uint32_t value) {
  const uint32_t n = variantBytes(size);
  uint8_t b[4];
  // Big-endian, the reverse of vxeCmdSendReadVariantValue.
  for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t(value >> (8 * (n - 1 - i)));
  if (n) bufListWritePos(BufListPos{&c->sendList, offset}, b, n);
}

void vxeCmdSendUpdateVariants(VxeContext* c, Cmd* cmd) {
  const MsgList<SendVariant>& vars = cmd->send.variants;
  // Each value grows by its increment modulo 2^32 after the cast, then wraps at the modulus if one
  // is set. Example: 9 + 3 with modulus 10 gives 2. A modulus of 0 leaves only the 32-bit wrap.
  const uint32_t n = min32(vars.count, c->variants.count);
  for (uint32_t i = 0; i < n; ++i) {
    const SendVariant& v = vars.items[i];
    uint32_t& value = c->variants.values[i];
    value += uint32_t(v.increment);
    if (v.modulus != 0) value %= v.modulus;
    vxeCmdSendWriteVariantValue(c, v.size, v.offset, value);
  }
}

Status vxeCmdSendDo(VxeContext* c, Cmd* cmd, bool* waits, ErrorContext* ctx) {
  *waits = false;
  Status st;
  // When the fairness slice has run out, the flow takes the same path as a full socket, so the
  // send continues on the next writable event.
  if (fairnessDue(c)) {
    // Give the other flows a turn: continue when the socket is writable.
    c->fairnessArmed = 0;
    st = E_AGAIN;
  } else {
    // Advances sendPos. E_AGAIN means the rest waits for the socket.
    st = socketSendBufTo(c->socket, cmd->send.address, &c->sendPos, ctx);
  }
  if (st == E_AGAIN) {
    return vxeWait(c, vxeCmdSendContState, SOCK_EV_WRITE, VXE_TIMEOUT_NONE, nullptr, waits, ctx);
  }
  if (st != E_OK) return st;
  c->lastWasRecv = 0;
  VxDataRate& dr = c->dataRate;
  // Unpaced sends stop here, without any sleep.
  if (dr.sendBytes == 0) return E_OK;
  TimeValue now;
  timeValueInitFromSysTime(&now);
  // d is this send's duration and e the time since the transfer started. A negative d counts as 0.
  const int32_t d = timeValueDiffMilli(&now, &dr.sendStart);
  const int32_t e = timeValueDiffMilli(&now, &dr.transferStart);
  dr.bytesSent += dr.sendBytes;
  dr.sendsCounted++;
  dr.sendTime += d > 0 ? uint32_t(d) : 0;
  timeValueInit(&dr.sendStart);
  dr.sendBytes = 0;
  // A sleep that rounds to 0 ms leaves st as the send's E_OK, and the loop goes on at once.
  const uint32_t ms = vxDataRateRoundMs(vxDataRateComputeSleepTime(&dr, e));
  traceLogDataRate(&dr);
  if (ms > 0) {
    st = vxeWait(c, nullptr, 0, ms, vxeCmdSendAfterSleepState, waits, ctx);
  }
  return st;
}

Status vxeCmdSendContState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdSendContState");
  vxeTurnStart(c);
  // Re-arms the fairness clock for this turn, so that a long transfer gives way after a slice.
  if (!c->failureReported && flowGetPairCount(flow) >= VX_FAIRNESS_MIN_PAIRS) {
    timeValueInitFromSysTime(&c->fairnessClock);
    c->fairnessArmed = 1;
  }
  bool waits = false;
  Status st = vxeCmdSendDo(c, c->current, &waits, ctx);
  if (waits) return E_OK;
  return vxeCmdSendEnd(c, c->current, st, ctx);
}

Status vxeCmdSendAfterSleepState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdSendAfterSleepState");
  vxeTurnStart(c);
  // Records the gap between the timer's actual and requested durations for the pacing, then
  // continues the repetitions.
  vxDataRateAddOversleep(&c->dataRate, fsmEventTimerGetActualDuration(event), fsmEventTimerGetRequestedDuration(event));
  return vxeCmdSendEnd(c, c->current, E_OK, ctx);
}

// Resumes repetitions after a turn given up in vxeCmdSendEnd.
Status vxeCmdSendYieldState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdSendYieldState");
  vxeTurnStart(c);
  return vxeCmdSendEnd(c, c->current, E_OK, ctx);
}

// sendsDone counts steps here, and the whole command runs in vxeCmdSendSilentDo and its states.
Status vxeCmdSendSilent(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  c->sendsDone = 0;
  bool waits = false;
  Status st = vxeCmdSendSilentDo(c, cmd, &waits, ctx);
  if (waits) return E_OK;
  return vxeEndCmd(c, st, ctx);
}

Status vxeCmdSendSilentDo(VxeContext* c, Cmd* cmd, bool* waits, ErrorContext* ctx) {
  *waits = false;
  TimeValue now;
  timeValueInitFromSysTime(&now);
  VxDataRate& dr = c->dataRate;
  // Computed in 64 bits, so a stepCount of UINT32_MAX gives 2^32 steps rather than wrapping to 0.
  // No bytes reach the socket; the steps only pace.
  const uint64_t steps = uint64_t(cmd->sendSilent.stepCount) + 1;
  Status st = E_OK;
  while (!*waits && st == E_OK && c->sendsDone < steps) {
    const uint32_t n = min32(cmd->sendSilent.stepSize, bytesLeft(dr));
    if (dr.rate == 0 || n == 0) {
      // Unpaced, this step and all after it do nothing.
      c->sendsDone = steps;
      break;
    }
    if (vxeTurnOver(c)) {
      // Steps too small ever to sleep: let the others run for a moment.
      st = vxeWait(c, nullptr, 0, 1, vxeCmdSendSilentYieldState, waits, ctx);
      break;
    }
    if (dr.sendsCounted == 0) dr.transferStart = now;
    dr.bytesSent += n;
    // The step's sleep is n × VX_DATARATE_BITMS / rate. The carry adds the fraction left over from
    // earlier roundings before the result is rounded to whole milliseconds.
    const float sleep = float(n) * VX_DATARATE_BITMS / float(dr.rate);
    const uint32_t ms = vxDataRateRoundMs(vxDataRateApplyCarry(&dr, sleep));
    if (ms > 0) {
      st = vxeWait(c, nullptr, 0, ms, vxeCmdSendSilentAfterSleepState, waits, ctx);
    }
    // Counted before the wait takes effect, so the resumed call starts at the next step.
    c->sendsDone++;
  }
  return st;
}

Status vxeCmdSendSilentAfterSleepState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdSendSilentAfterSleepState");
  vxDataRateAddOversleep(&c->dataRate, fsmEventTimerGetActualDuration(event), fsmEventTimerGetRequestedDuration(event));
  // Continues through the yield state, which restarts the turn before the next step.
  return vxeCmdSendSilentYieldState(flow, nullptr, ctx);
}

Status vxeCmdSendSilentYieldState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdSendSilentYieldState");
  vxeTurnStart(c);
  bool waits = false;
  Status st = vxeCmdSendSilentDo(c, c->current, &waits, ctx);
  if (waits) return E_OK;
  return vxeEndCmd(c, st, ctx);
}
