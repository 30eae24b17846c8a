// Message encoder: appends tagged elements to a byte buffer, with structure
// lengths patched in place when the structure is closed.
#pragma once
#include <cstdint>

#include "codec/msgconsts.h"
#include "runtime/address.h"
#include "runtime/buf.h"
#include "runtime/error.h"
#include "runtime/timevalue.h"

// Open structures kept in the encoder itself; deeper nesting moves them to
// a heap array.
inline constexpr uint32_t MSG_ENCODER_INLINE_OPEN = 8;

struct MsgEncoder {
  Buf* buffer;  // elements are appended here
  // Buffer positions of the length fields of open structures: count open,
  // in `inlineOpen` while items is null, else in the heap array items.
  MsgList<uint32_t> open;
  uint32_t inlineOpen[MSG_ENCODER_INLINE_OPEN];
};

// Heap form: all fields zero; the encoder owns the buffer set into it.
Status msgEncoderNew(MsgEncoder** out, ErrorContext* ctx = nullptr);
// Deletes the buffer (when set) and the open-structure array, then the
// encoder. Null ignored.
void msgEncoderDelete(MsgEncoder* encoder);

// Stack form: frees the open-structure array, leaves the buffer to its owner.
void msgEncoderDiscard(MsgEncoder* encoder);

// An encoder on the stack around a caller's buffer, discarded at scope end.
struct MsgStackEncoder {
  MsgEncoder enc;
  explicit MsgStackEncoder(Buf* buffer) : enc{buffer, {}, {}} {}
  ~MsgStackEncoder() { msgEncoderDiscard(&enc); }
  MsgStackEncoder(const MsgStackEncoder&) = delete;
  MsgStackEncoder& operator=(const MsgStackEncoder&) = delete;
  MsgEncoder* get() { return &enc; }
};

// Appends. Each returns E_OK, E_NOMEM when the buffer (or the open-structure
// array) cannot grow, or E_FAULT without an encoder or buffer. Multi-byte
// values go out in network byte order.
Status msgEncodeTag(MsgEncoder* encoder, uint8_t tag);  // a bare tag byte (BTAG_NONE, ...)
Status msgEncodeSInt8(MsgEncoder* encoder, int8_t value);
Status msgEncodeUInt8(MsgEncoder* encoder, uint8_t value);
Status msgEncodeSInt16(MsgEncoder* encoder, int16_t value);
Status msgEncodeUInt16(MsgEncoder* encoder, uint16_t value);
Status msgEncodeSInt32(MsgEncoder* encoder, int32_t value);
Status msgEncodeUInt32(MsgEncoder* encoder, uint32_t value);
Status msgEncodeSInt64(MsgEncoder* encoder, int64_t value);
Status msgEncodeUInt64(MsgEncoder* encoder, uint64_t value);
Status msgEncodeBool(MsgEncoder* encoder, uint32_t value);  // 1 for non-zero, else 0
Status msgEncodeStatus(MsgEncoder* encoder, Status value);
Status msgEncodeTime(MsgEncoder* encoder, const TimeValue* value);
// BTAG_BYTES, length, bytes (no terminator). A null buffer is empty.
Status msgEncodeBytes(MsgEncoder* encoder, const Buf* bytes);
Status msgEncodeBytesMem(MsgEncoder* encoder, const void* bytes, uint32_t count);
// BTAG_LIST and the count; the caller appends the count items after it.
Status msgEncodeListBegin(MsgEncoder* encoder, uint32_t count);
// BTAG_IP4ADDR with address and port for an IPv4 address, else (unset or
// null) the single byte BTAG_NONE.
Status msgEncodeAddress(MsgEncoder* encoder, const Address* address);
// Bytes msgEncodeAddress appends for the address: 7 or 1.
uint32_t msgAddressEncodedSize(const Address* address);

// Appends the structure tag and a zero length, and remembers where that
// length is; msgEncodeStructEnd writes the content length there.
Status msgEncodeStructBegin(MsgEncoder* encoder, uint8_t tag);
Status msgEncodeStructEnd(MsgEncoder* encoder);  // E_BUG when nothing is open

// The element with this tag and nothing in it, so that a reader taking the
// tag gets it back: an empty structure for a structure tag; for a value tag
// the tag followed by its value bytes, all zero.
Status msgEncodeEmpty(MsgEncoder* encoder, uint8_t tag);

// A list of 32-bit entries sent as BTAG_UINT16 items (low 16 bits each).
Status msgEncodeUInt16List(MsgEncoder* encoder, const MsgList<uint32_t>* list);

// BTAG_LIST with the list's count, then item(entry) for each entry in order
// until one fails.
template <class T, class Item>
Status msgEncodeList(MsgEncoder* encoder, const MsgList<T>* list, Item&& item) {
  Status st = msgEncodeListBegin(encoder, list->count);
  for (uint32_t i = 0; i < list->count && st == E_OK; ++i) st = item(list->items[i]);
  return st;
}

// One structure: begin with the tag, fields(), end. The first failure is
// returned (the structure then stays open).
template <class Fields>
Status msgEncodeStruct(MsgEncoder* encoder, uint8_t tag, Fields&& fields) {
  Status st = msgEncodeStructBegin(encoder, tag);
  if (st == E_OK) st = fields();
  if (st == E_OK) st = msgEncodeStructEnd(encoder);
  return st;
}
