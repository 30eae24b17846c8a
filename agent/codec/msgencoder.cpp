/*
 * Writes the tagged binary encoding into the encoder's buffer: each scalar is one tag byte
 * followed by its value in network order, byte strings and lists carry a 4-byte length or count,
 * and structures get a 5-byte header whose length is patched in when they end. Open structures are
 * tracked as a stack of length-field positions, held inline until nesting passes
 * MSG_ENCODER_INLINE_OPEN and then in a heap list. StructBegin and StructEnd must pair, innermost
 * first. Every write returns E_FAULT when no buffer is set.
 */
#include "codec/msgencoder.h"

#include "runtime/endian.h"
#include "runtime/memop.h"
#include "runtime/socketconsts.h"

namespace {

// Every write reaches the buffer through here: a null encoder or buffer gives E_FAULT, otherwise
// bufAppendMem's status.
inline Status append(MsgEncoder* e, const void* bytes, uint32_t count) {
  if (!e || !e->buffer) return E_FAULT;
  return bufAppendMem(e->buffer, bytes, count);
}

// Tag and Size value bytes in one append of a size known at compile time
// (the copy into a buffer with room is then a few moves).
template <uint32_t Size>
Status appendScalar(MsgEncoder* e, uint8_t tag, const void* value) {
  // For example Size 4 with tag BTAG_UINT32 and the value 300 in network order appends the five
  // bytes 86 00 00 01 2C in one call.
  uint8_t bytes[1 + Size];
  bytes[0] = tag;
  memCopy(bytes + 1, value, Size);
  return append(e, bytes, sizeof bytes);
}

Status append16(MsgEncoder* e, uint8_t tag, uint16_t v) {
  uint16_t n = endianHtoN16(v);
  return appendScalar<2>(e, tag, &n);
}
Status append32(MsgEncoder* e, uint8_t tag, uint32_t v) {
  uint32_t n = endianHtoN32(v);
  return appendScalar<4>(e, tag, &n);
}
Status append64(MsgEncoder* e, uint8_t tag, uint64_t v) {
  uint64_t n = endianHtoN64(v);
  return appendScalar<8>(e, tag, &n);
}

}  // namespace

Status msgEncoderNew(MsgEncoder** out, ErrorContext* ctx) {
  ErrorScope es(ctx, "msgEncoderNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  auto* e = static_cast<MsgEncoder*>(memAlloc(sizeof(MsgEncoder)));
  if (!e) return es.ret(E_NOMEM);
  memSet(e, 0, sizeof(*e));
  *out = e;
  return es.ret(E_OK);
}

// Deletes the buffer, then Discard frees the open stack; Discard alone leaves the buffer to its
// owner.
void msgEncoderDelete(MsgEncoder* encoder) {
  if (!encoder) return;
  bufDelete(encoder->buffer);
  msgEncoderDiscard(encoder);
  memFree(encoder);
}

// Forgets the buffer without deleting it and frees any heap stack; the open count returns to 0, so
// unfinished structures are abandoned.
void msgEncoderDiscard(MsgEncoder* encoder) {
  if (!encoder) return;
  msgListFree(&encoder->open);
  encoder->buffer = nullptr;
}

Status msgEncodeTag(MsgEncoder* e, uint8_t tag) { return append(e, &tag, 1); }
Status msgEncodeSInt8(MsgEncoder* e, int8_t v) { return appendScalar<1>(e, BTAG_SINT8, &v); }
Status msgEncodeUInt8(MsgEncoder* e, uint8_t v) { return appendScalar<1>(e, BTAG_UINT8, &v); }
Status msgEncodeSInt16(MsgEncoder* e, int16_t v) { return append16(e, BTAG_SINT16, uint16_t(v)); }
Status msgEncodeUInt16(MsgEncoder* e, uint16_t v) { return append16(e, BTAG_UINT16, v); }
Status msgEncodeSInt32(MsgEncoder* e, int32_t v) { return append32(e, BTAG_SINT32, uint32_t(v)); }
Status msgEncodeUInt32(MsgEncoder* e, uint32_t v) { return append32(e, BTAG_UINT32, v); }
Status msgEncodeSInt64(MsgEncoder* e, int64_t v) { return append64(e, BTAG_SINT64, uint64_t(v)); }
Status msgEncodeUInt64(MsgEncoder* e, uint64_t v) { return append64(e, BTAG_UINT64, v); }
Status msgEncodeStatus(MsgEncoder* e, Status v) { return append32(e, BTAG_STATUS, v); }

// Any non-zero value goes on the wire as 1.
Status msgEncodeBool(MsgEncoder* e, uint32_t v) {
  uint8_t b = v ? 1 : 0;
  return appendScalar<1>(e, BTAG_BOOL, &b);
}

Status msgEncodeTime(MsgEncoder* e, const TimeValue* t) {
  // A null time encodes as zero seconds and zero microseconds.
  uint32_t v[2] = {endianHtoN32(t ? t->seconds : 0), endianHtoN32(t ? t->microseconds : 0)};
  return appendScalar<8>(e, BTAG_TIME, v);
}

Status msgEncodeBytesMem(MsgEncoder* e, const void* bytes, uint32_t count) {
  Status st = append32(e, BTAG_BYTES, count);
  // A zero count writes only the tag and length, so the bytes are not read then.
  if (st == E_OK && count) st = append(e, bytes, count);
  return st;
}

Status msgEncodeBytes(MsgEncoder* e, const Buf* bytes) {
  return msgEncodeBytesMem(e, bufGetData(bytes), bufGetLength(bytes));
}

Status msgEncodeListBegin(MsgEncoder* e, uint32_t count) { return append32(e, BTAG_LIST, count); }

Status msgEncodeAddress(MsgEncoder* e, const Address* a) {
  // A null or non-IPv4 address becomes a bare BTAG_NONE, which the decoder reads back as an unset
  // address.
  if (!a || addressGetDomain(a) != SOCK_DOMAIN_INET) return msgEncodeTag(e, BTAG_NONE);
  uint8_t bytes[7];
  uint32_t addr = endianHtoN32(addressIp4GetAddrUInt32(a));
  uint16_t port = endianHtoN16(addressGetPortUInt16(a));
  bytes[0] = BTAG_IP4ADDR;
  memCopy(bytes + 1, &addr, 4);
  memCopy(bytes + 5, &port, 2);
  return append(e, bytes, sizeof bytes);
}

// Must match msgEncodeAddress: tag, 4 address and 2 port bytes, or the lone BTAG_NONE.
uint32_t msgAddressEncodedSize(const Address* a) { return a && addressGetDomain(a) == SOCK_DOMAIN_INET ? 7 : 1; }

namespace {
// Room for one more open structure; null when the heap array cannot grow.
uint32_t* reserveOpen(MsgEncoder* e) {
  // While items is null the positions live in inlineOpen; once moved to the heap they stay there
  // until Discard frees the list.
  if (!e->open.items) {
    if (e->open.count < MSG_ENCODER_INLINE_OPEN) return &e->inlineOpen[e->open.count];
    // Nesting deeper than the inline room: all positions move to the heap.
    MsgList<uint32_t> heap{};
    // Pushes count + 1 slots, copying the count inline positions, so the heap list already has
    // room for the new one; count is then set back to the live entries.
    for (uint32_t i = 0; i <= e->open.count; ++i) {
      uint32_t* slot = msgListPush(&heap);
      if (!slot) {
        msgListFree(&heap);
        return nullptr;
      }
      if (i < e->open.count) *slot = e->inlineOpen[i];
    }
    heap.count = e->open.count;
    e->open = heap;
  }
  // With room already made this just returns items[count]; the caller raises count only after the
  // header is written.
  return msgListReserve(&e->open);
}

uint32_t* popOpen(MsgEncoder* e) {
  if (e->open.count == 0) return nullptr;
  --e->open.count;
  return e->open.items ? &e->open.items[e->open.count] : &e->inlineOpen[e->open.count];
}
}  // namespace

Status msgEncodeStructBegin(MsgEncoder* e, uint8_t tag) {
  if (!e || !e->buffer) return E_FAULT;
  // Room on the stack first, so a failure leaves the buffer as it was.
  uint32_t* slot = reserveOpen(e);
  if (!slot) return E_NOMEM;
  uint32_t p = bufGetLength(e->buffer);
  uint8_t header[5] = {tag, 0, 0, 0, 0};
  Status st = append(e, header, sizeof header);
  if (st != E_OK) return st;
  *slot = p + 1;
  ++e->open.count;
  return E_OK;
}

Status msgEncodeStructEnd(MsgEncoder* e) {
  if (!e || !e->buffer) return E_FAULT;
  uint32_t* top = popOpen(e);
  if (!top) return E_BUG;
  uint32_t q = *top;
  uint32_t length = bufGetLength(e->buffer);
  // The recorded position must leave all 4 length bytes inside the buffer.
  if (q > length || length - q < 4) return E_BUG;
  // The length is patched in place: the body must be ours alone.
  if (!bufIsPrivate(e->buffer)) {
    // Reallocating at the same capacity makes the bytes private; on failure the structure is
    // pushed back, so it can still be closed later.
    Status st = bufRealloc(e->buffer, bufGetCapacity(e->buffer));
    if (st != E_OK) {
      ++e->open.count;  // still open
      return st;
    }
  }
  // The length counts only the body: a header at 10 records 11, and a buffer of 30 bytes gives 30
  // - 11 - 4 = 15.
  uint32_t n = endianHtoN32(length - q - 4);
  memCopy(bufGetPtr(e->buffer, q), &n, 4);
  return E_OK;
}

// Writes an element with empty content: a structure header with length 0, or a value tag followed
// by its size in zero bytes from g_btagSizeValue (at most 8, so the 9-byte array suffices;
// unassigned tags get the tag alone).
Status msgEncodeEmpty(MsgEncoder* e, uint8_t tag) {
  if (msgTagIsStruct(tag)) {
    uint8_t header[5] = {tag, 0, 0, 0, 0};
    return append(e, header, sizeof header);
  }
  uint8_t bytes[1 + 8] = {tag};
  return append(e, bytes, 1 + g_btagSizeValue[tag - BTAG_VALUE_FIRST]);
}

Status msgEncodeUInt16List(MsgEncoder* e, const MsgList<uint32_t>* list) {
  Status st = msgEncodeListBegin(e, list->count);
  // Each entry is cut to 16 bits; writing stops at the first failing status.
  for (uint32_t i = 0; i < list->count && st == E_OK; ++i) st = msgEncodeUInt16(e, uint16_t(list->items[i]));
  return st;
}
