#include "codec/msgdecoder.h"

#include "runtime/endian.h"
#include "runtime/memop.h"
#include "runtime/socketconsts.h"

namespace {

// End of the readable bytes in force.
uint32_t boundEnd(const MsgDecoder* d) {
  uint32_t length = bufGetLength(d->buffer);
  return d->limit != 0 && d->limit < length ? d->limit : length;
}

const uint8_t* bytesAt(const MsgDecoder* d, uint32_t pos) { return bufGetData(d->buffer) + pos; }

// Nothing more can be read at this level: malformed, position at the end.
// Returns false for the callers that report success.
bool fail(MsgDecoder* d, uint32_t end) {
  d->malformed = 1;
  d->position = end;
  return false;
}

uint32_t read32(const uint8_t* p) {
  uint32_t v;
  memCopy(&v, p, 4);
  return endianNtoH32(v);
}

// Steps over the element at the position; level counts the lists being
// stepped over around it. False (malformed, position at the end) when the
// element does not fit or lists nest too deep.
bool stepOver(MsgDecoder* d, int32_t level) {
  uint32_t end = boundEnd(d);
  uint32_t p = d->position;
  if (p >= end) return fail(d, end);
  uint32_t tag = *bytesAt(d, p);
  ++p;
  if (tag >= BTAG_VALUE_FIRST && tag != BTAG_BYTES && tag != BTAG_LIST) {
    uint32_t size = g_btagSizeValue[tag - BTAG_VALUE_FIRST];
    if (size > end - p) return fail(d, end);
    d->position = p + size;
    return true;
  }
  if (end - p < 4) return fail(d, end);
  uint32_t n = read32(bytesAt(d, p));
  p += 4;
  if (n > end - p) return fail(d, end);
  if (tag != BTAG_LIST) {  // structure or byte string
    d->position = p + n;
    return true;
  }
  if (level >= MSG_DECODER_MAX_DEPTH) return fail(d, end);
  d->position = p;
  for (uint32_t i = 0; i < n; ++i)
    if (!stepOver(d, level + 1)) return false;
  return true;
}

// Whether an element begun at the current depth is a field of a structure
// (not an item of a list, nor the outermost element): read where that
// structure has ended, it is absent rather than malformed.
bool fieldOfStruct(const MsgDecoder* d) {
  return d->depth > 0 && d->depth <= MSG_DECODER_MAX_DEPTH && d->isStruct[d->depth - 1];
}

}  // namespace

Status msgDecoderNew(MsgDecoder** out, ErrorContext* ctx) {
  ErrorScope es(ctx, "msgDecoderNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  auto* d = static_cast<MsgDecoder*>(memAlloc(sizeof(MsgDecoder)));
  if (!d) return es.ret(E_NOMEM);
  memSet(d, 0, sizeof(*d));
  *out = d;
  return es.ret(E_OK);
}

void msgDecoderDelete(MsgDecoder* decoder) {
  if (!decoder) return;
  bufDelete(decoder->buffer);
  memSet(decoder, 0, sizeof(*decoder));
  memFree(decoder);
}

uint32_t msgDecodeBeginTag(MsgDecoder* d) {
  if (d->depth < 0 || d->depth >= MSG_DECODER_MAX_DEPTH) {
    d->malformed = 1;
    ++d->depth;
    return BTAG_NONE;
  }
  uint32_t end = boundEnd(d);
  const bool field = fieldOfStruct(d);
  d->outerLimit[d->depth] = d->limit;
  d->isStruct[d->depth] = 0;
  ++d->depth;
  uint32_t p = d->position;
  if (p >= end) {
    if (!field || p > end) fail(d, end);
    return BTAG_NONE;
  }
  uint32_t tag = *bytesAt(d, p);
  if (tag >= BTAG_VALUE_FIRST) {
    d->position = p + 1;
    return tag;
  }
  d->isStruct[d->depth - 1] = 1;
  if (end - p < 5) {
    fail(d, end);
    d->limit = end;
    return tag;
  }
  uint32_t n = read32(bytesAt(d, p + 1));
  d->position = p + 5;
  if (n > end - d->position) {
    d->malformed = 1;
    d->limit = end;
  } else {
    d->limit = d->position + n;
  }
  return tag;
}

void msgDecodeEndTag(MsgDecoder* d, uint32_t start) {
  if (d->depth > 0) {
    --d->depth;
    if (d->depth < MSG_DECODER_MAX_DEPTH) d->limit = d->outerLimit[d->depth];
  }
  d->position = start;
  // An absent field took no bytes.
  if (start == boundEnd(d) && fieldOfStruct(d)) return;
  stepOver(d, d->depth);
}

int32_t msgDecoderSkipListElements(MsgDecoder* d, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (!stepOver(d, d->depth)) break;
  return d->depth;
}

bool msgDecodeValue(MsgDecoder* d, void* out, uint32_t size) {
  uint32_t end = boundEnd(d);
  if (d->position > end || size > end - d->position) {
    fail(d, end);
    return false;
  }
  memCopy(out, bytesAt(d, d->position), size);
  return true;
}

bool msgDecodeListCount(MsgDecoder* d, uint32_t* count) {
  uint32_t raw;
  *count = 0;
  if (!msgDecodeValue(d, &raw, 4)) return false;
  uint32_t n = endianNtoH32(raw);
  d->position += 4;
  if (n > boundEnd(d) - d->position) {
    fail(d, boundEnd(d));
    return false;
  }
  if (n > MSG_DECODER_MAX_ITEMS - d->items) {
    d->tooLarge = 1;
    fail(d, boundEnd(d));
    return false;
  }
  d->items += n;
  *count = n;
  return true;
}

namespace {
// One element: its size value bytes when its tag is `tag`, else zeros.
bool readScalar(MsgDecoder* d, uint32_t tag, void* out, uint32_t size) {
  // The usual case, a well-formed field of the expected tag, directly: the
  // same as entering it, reading the value and stepping over it.
  const uint32_t end = boundEnd(d), p = d->position;
  if (d->depth >= 0 && d->depth < MSG_DECODER_MAX_DEPTH && p < end && *bytesAt(d, p) == tag && size < end - p) {
    memCopy(out, bytesAt(d, p + 1), size);
    d->position = p + 1 + size;
    return true;
  }
  uint32_t start = d->position;
  bool ok = msgDecodeBeginTag(d) == tag && msgDecodeValue(d, out, size);
  msgDecodeEndTag(d, start);
  if (!ok) memSet(out, 0, size);
  return ok;
}
}  // namespace

uint32_t msgDecodeUInt32(MsgDecoder* d) {
  uint32_t v;
  readScalar(d, BTAG_UINT32, &v, 4);
  return endianNtoH32(v);
}

uint8_t msgDecodeUInt8(MsgDecoder* d) {
  uint8_t v;
  readScalar(d, BTAG_UINT8, &v, 1);
  return v;
}

uint16_t msgDecodeUInt16(MsgDecoder* d) {
  uint16_t v;
  readScalar(d, BTAG_UINT16, &v, 2);
  return endianNtoH16(v);
}

int32_t msgDecodeSInt32(MsgDecoder* d) {
  uint32_t v;
  readScalar(d, BTAG_SINT32, &v, 4);
  return int32_t(endianNtoH32(v));
}

uint64_t msgDecodeUInt64(MsgDecoder* d) {
  uint64_t v;
  readScalar(d, BTAG_UINT64, &v, 8);
  return endianNtoH64(v);
}

uint32_t msgDecodeBool(MsgDecoder* d) {
  uint8_t v;
  readScalar(d, BTAG_BOOL, &v, 1);
  return v;
}

Status msgDecodeStatus(MsgDecoder* d) {
  uint32_t v;
  readScalar(d, BTAG_STATUS, &v, 4);
  return endianNtoH32(v);
}

void msgDecodeAddress(MsgDecoder* d, Address* a) {
  uint8_t v[6];
  bool ok = readScalar(d, BTAG_IP4ADDR, v, 6);
  if (!a) return;
  if (!ok) {
    addressReset(a, 0);
    return;
  }
  uint32_t addr;
  uint16_t port;
  memCopy(&addr, v, 4);
  memCopy(&port, v + 4, 2);
  addressReset(a, SOCK_DOMAIN_INET);
  addressIp4SetAddrUInt32(a, endianNtoH32(addr));
  addressSetPortUInt16(a, endianNtoH16(port));
}

Status msgDecodeBytes(MsgDecoder* d, Buf* into) {
  // The usual case, a byte string that fits, directly (as readScalar).
  const uint32_t end = boundEnd(d), p = d->position;
  if (d->depth >= 0 && d->depth < MSG_DECODER_MAX_DEPTH && p < end && end - p >= 5 && *bytesAt(d, p) == BTAG_BYTES) {
    const uint32_t n = read32(bytesAt(d, p + 1));
    if (n <= end - p - 5) {
      Status st = n ? bufAppendMem(into, bytesAt(d, p + 5), n) : E_OK;
      d->position = p + 5 + n;
      return st;
    }
  }
  uint32_t start = d->position;
  Status st = E_OK;
  uint32_t raw;
  if (msgDecodeBeginTag(d) == BTAG_BYTES && msgDecodeValue(d, &raw, 4)) {
    uint32_t n = endianNtoH32(raw);
    uint32_t from = d->position + 4;
    uint32_t end = boundEnd(d);
    if (n > end - from) {
      fail(d, end);
    } else if (n) {
      st = bufAppendMem(into, bytesAt(d, from), n);
    }
  }
  msgDecodeEndTag(d, start);
  return st;
}

uint32_t msgDecoderGetMissingSize(const MsgDecoder* d, uint32_t end) {
  uint32_t length = bufGetLength(d->buffer);
  if (end > length) end = length;
  uint32_t available = end > d->position ? end - d->position : 0;
  if (available < 5) return 5 - available;
  uint64_t need = 5 + uint64_t(read32(bytesAt(d, d->position + 1)));
  return need > available ? uint32_t(need - available) : 0;
}

Status msgDecodeUInt16List(MsgDecoder* d, MsgList<uint32_t>* list) {
  return msgDecodeList(d, [&]() -> Status {
    uint32_t* e = msgListPush(list);
    if (!e) return E_NOMEM;
    *e = msgDecodeUInt16(d);
    return E_OK;
  });
}
