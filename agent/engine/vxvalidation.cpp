/*
 * Works out where in a payload pattern a received packet should begin, so validation compares it
 * at the right place. The default mode keeps a running offset per payload type, and
 * vxValidationAdvance moves it forward after validated data. The other two modes take the offset
 * from each packet, either from a 4-byte offset field or by counting packets from a 16- or 32-bit
 * sequence number. vxValidationSetCfg picks the mode and fills words with its parameters, and
 * vxValidationGetOffset reads the packet at the cursor and updates the sequence state.
 */
#include "engine/vxvalidation.h"

#include "codec/cfgval.h"
#include "runtime/memop.h"

void vxValidationInit(VxValidation* v) { *v = VxValidation{VX_VALIDATION_OFFSET, {}, {}}; }

void vxValidationCleanup(VxValidation* v) { vxValidationInit(v); }

Status vxValidationSetCfg(VxValidation* v, const CfgVal* value, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxValidationSetCfg");
  if (!v || !value) return es.ret(E_FAULT);
  switch (value->kind) {
    case CFG_VALIDATION_OFFSET: {
      const uint32_t type = value->validationOffset.payloadType;
      v->mode = VX_VALIDATION_OFFSET;
      // A type outside 1-3 still switches the mode but sets no offset.
      if (type >= 1 && type <= 3) v->running[type - 1] = value->validationOffset.offset;
      return es.ret(E_OK);
    }
    case CFG_VALIDATION_SEQ16:
    case CFG_VALIDATION_SEQ32: {
      const auto& s = value->validationSeq;
      // Both sizes are divisors below, so zero is rejected and the configuration is left as it
      // was.
      if (s.packetSize == 0 || s.messageSize == 0) return es.ret(E_INVAL);
      VxValidation n{value->kind == CFG_VALIDATION_SEQ16 ? VX_VALIDATION_SEQ16 : VX_VALIDATION_SEQ32, {}, {}};
      memCopy(n.running, v->running, sizeof n.running);
      n.words[VX_VW_SEQ_POSITION] = s.seqPosition;
      n.words[VX_VW_INITIAL_SEQ] = s.initialSeq;
      n.words[VX_VW_SEQ_MODULUS] = s.seqModulus;
      n.words[VX_VW_MESSAGE_SIZE] = s.messageSize;
      n.words[VX_VW_PACKET_SIZE] = s.packetSize;
      // Rounds up: a 3000-byte message sent in 1400-byte packets takes 3 packets.
      n.words[VX_VW_PACKETS_PER_MSG] = uint32_t((uint64_t(s.messageSize) + s.packetSize - 1) / s.packetSize);
      n.words[VX_VW_LAST_SEQ] = s.initialSeq;
      n.words[VX_VW_PACKET_COUNT] = 0;
      *v = n;
      return es.ret(E_OK);
    }
    case CFG_VALIDATION_OFFSET_FIELD:
      v->mode = VX_VALIDATION_OFFSET_FIELD;
      memSet(v->words, 0, sizeof v->words);
      v->words[VX_VW_OFFSET_POSITION] = value->validationOffsetField.offsetPosition;
      return es.ret(E_OK);
    default: return es.ret(E_OK);
  }
}

int64_t vxValidationSeqDelta(uint32_t seq, uint32_t last, uint64_t modulus) {
  const int64_t s = seq, l = last, m = int64_t(modulus);
  // With modulus 65536, last 65530 and seq 3 give +9, while last 10 and seq 65533 give -13; only
  // values within 64 of the wrap are treated this way.
  if (s < 64 && l > m - 64) return m - l + s;  // wrapped forward
  if (l < 64 && s > m - 64) return s - m - l;  // late, from before the wrap
  return s - l;
}

namespace {
// Big-endian number of `size` bytes at the position; bytes past the list's
// end read as 0.
uint32_t readBE(BufListPos at, uint32_t size) {
  uint8_t b[4] = {};
  bufListReadPos(at, b, size);
  uint32_t v = 0;
  for (uint32_t i = 0; i < size; ++i) v = (v << 8) | b[i];
  return v;
}
}  // namespace

uint32_t vxValidationGetOffset(VxValidation* v, BufListPos cursor, uint32_t type, ErrorContext* ctx) {
  errorExit(ctx, E_OK, "vxValidationGetOffset");
  if (!v) return 0;
  switch (v->mode) {
    case VX_VALIDATION_OFFSET_FIELD: {
      BufListPos at{cursor.list, cursor.pos + v->words[VX_VW_OFFSET_POSITION]};
      // A position that wraps past 2^32 reads as offset 0.
      if (at.pos < cursor.pos) return 0;
      return readBE(at, 4);
    }
    case VX_VALIDATION_SEQ16:
    case VX_VALIDATION_SEQ32: {
      const bool wide = v->mode == VX_VALIDATION_SEQ32;
      BufListPos at{cursor.list, cursor.pos + v->words[VX_VW_SEQ_POSITION]};
      const uint32_t seq = at.pos < cursor.pos ? 0 : readBE(at, wide ? 4 : 2);
      uint64_t modulus = v->words[VX_VW_SEQ_MODULUS];
      if (modulus == 0) modulus = wide ? (uint64_t(1) << 32) : (uint64_t(1) << 16);
      const int64_t delta = vxValidationSeqDelta(seq, v->words[VX_VW_LAST_SEQ], modulus);
      // acc is the packet's number counted from 1: with last equal to initialSeq and a count of 0,
      // seq initialSeq + 1 gives acc 1 and offset 0.
      const uint32_t acc = uint32_t(int64_t(v->words[VX_VW_PACKET_COUNT]) + delta);
      const uint32_t perMsg = v->words[VX_VW_PACKETS_PER_MSG] ? v->words[VX_VW_PACKETS_PER_MSG] : 1;
      const uint32_t k = acc - 1;
      // With 3 packets per message, 3000-byte messages and 1400-byte packets, acc 5 gives k 4 and
      // offset 1 * 3000 + 1 * 1400 = 4400.
      const uint32_t offset = (k / perMsg) * v->words[VX_VW_MESSAGE_SIZE] + (k % perMsg) * v->words[VX_VW_PACKET_SIZE];
      // Only newer packets move the count and the last sequence number; late or repeated ones get
      // an offset and change nothing.
      if (delta >= 1) {
        v->words[VX_VW_PACKET_COUNT] = acc;
        v->words[VX_VW_LAST_SEQ] = seq;
      }
      return offset;
    }
    default: return (type >= 1 && type <= 3) ? v->running[type - 1] : 0;
  }
}

void vxValidationAdvance(VxValidation* v, uint32_t type, uint32_t len, uint32_t period) {
  if (v->mode == VX_VALIDATION_SEQ16 || v->mode == VX_VALIDATION_SEQ32 || v->mode == VX_VALIDATION_OFFSET_FIELD) return;
  if (type < 1 || type > 3 || period == 0) return;
  uint32_t& r = v->running[type - 1];
  // Only the running-offset mode moves; the sum is 64-bit, so 900 plus 300 with period 1000 gives
  // 200.
  r = uint32_t((uint64_t(r) + len) % period);
}
