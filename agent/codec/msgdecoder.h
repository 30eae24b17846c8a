// Message decoder: reads tagged elements from a byte buffer.
//
// Every read is checked against the end of the innermost structure entered
// (and of the buffer). A field read where its structure has ended is absent:
// it yields its absent value and consumes nothing, so a peer may send fewer
// fields than the reader knows. An element that runs past its structure (or
// the buffer), a list item missing where its list claims one, a list count
// larger than the bytes left, or nesting deeper than MSG_DECODER_MAX_DEPTH
// marks the decoder malformed. Reads that do not fit yield absent values and
// never touch bytes outside those bounds; the record decoders then fail with
// E_BADMSG. Leaving an element (msgDecodeEndTag) still steps over it whole
// whenever its own extent is intact, so the position always ends just past
// the outer element of a message whose outer length is sound.
#pragma once
#include <cstdint>

#include "codec/msgconsts.h"
#include "runtime/address.h"
#include "runtime/buf.h"
#include "runtime/error.h"

struct MsgDecoder {
  Buf* buffer;        // the bytes of one message
  uint32_t position;  // next byte to read
  int32_t depth;      // elements entered and not yet left
  // End of the bytes that may be read: the end of the innermost structure
  // entered, or what the caller set before the first read (0 = the buffer's
  // length; a caller holding a partly filled buffer sets its fill level).
  uint32_t limit;
  uint32_t malformed;                          // truth value: some element ran past its bounds
  uint32_t loopDepth;                          // loop commands being decoded inside one another
  uint32_t outerLimit[MSG_DECODER_MAX_DEPTH];  // limit outside each entered element
  uint8_t isStruct[MSG_DECODER_MAX_DEPTH];     // truth value: the element entered at each level is a structure
  uint32_t items;                              // list items announced so far, all lists together
  uint32_t tooLarge;                           // truth value: more than MSG_DECODER_MAX_ITEMS of them
};

// List items one decoder reads in all (every list, at every depth). Each
// item becomes a record entry of up to about a hundred bytes however few
// bytes it takes on the wire, so this bounds what decoding one message can
// allocate. More make the decoder malformed with tooLarge set (E_MSGSIZE).
inline constexpr uint32_t MSG_DECODER_MAX_ITEMS = 16384;

// Heap form: all fields zero; the decoder owns the buffer set into it.
Status msgDecoderNew(MsgDecoder** out, ErrorContext* ctx = nullptr);
void msgDecoderDelete(MsgDecoder* decoder);  // deletes the buffer too; null ignored

// A decoder on the stack around a caller's buffer, at position 0.
inline MsgDecoder msgDecoderOn(Buf* buffer) {
  MsgDecoder d{};
  d.buffer = buffer;
  return d;
}

// Reads the tag at the position and steps into the element: past the tag for
// a value tag, past tag and length for a structure (whose content then bounds
// the reads). Depth + 1. Returns the tag; BTAG_NONE when there is no element:
// a field past the end of its structure (absent, not malformed), or the end
// of other bounds, or nesting too deep (the decoder is then malformed).
uint32_t msgDecodeBeginTag(MsgDecoder* decoder);
// Rewinds to start and steps over the whole element there; depth - 1.
void msgDecodeEndTag(MsgDecoder* decoder, uint32_t start);
// Steps over count consecutive elements; returns the depth.
int32_t msgDecoderSkipListElements(MsgDecoder* decoder, uint32_t count);

// Value reads at the position reached by msgDecodeBeginTag (the value bytes
// of the element just entered); false, and the decoder malformed, when they
// do not fit.
bool msgDecodeValue(MsgDecoder* decoder, void* out, uint32_t size);  // raw bytes
// BTAG_LIST just entered: reads its count and moves past it. A count larger
// than the bytes left cannot be honest (every item takes a byte): false,
// malformed. One that takes the decoder's items past MSG_DECODER_MAX_ITEMS:
// false, malformed and too large.
bool msgDecodeListCount(MsgDecoder* decoder, uint32_t* count);

// One element each: the value when the element has the named tag, else 0
// (the element is consumed whatever its tag).
uint32_t msgDecodeUInt32(MsgDecoder* decoder);
uint8_t msgDecodeUInt8(MsgDecoder* decoder);
uint16_t msgDecodeUInt16(MsgDecoder* decoder);
int32_t msgDecodeSInt32(MsgDecoder* decoder);
uint64_t msgDecodeUInt64(MsgDecoder* decoder);
uint32_t msgDecodeBool(MsgDecoder* decoder);  // the byte of a BTAG_BOOL
Status msgDecodeStatus(MsgDecoder* decoder);  // BTAG_STATUS, else 0
// BTAG_IP4ADDR sets the address to IPv4 with its address and port; any other
// element resets it to the unset state. A null address only consumes.
void msgDecodeAddress(MsgDecoder* decoder, Address* address);
// BTAG_BYTES appends its bytes to the buffer (another element appends
// nothing). E_OK or E_NOMEM.
Status msgDecodeBytes(MsgDecoder* decoder, Buf* into);

// Bytes still needed before the element at the position is complete, when
// the buffer's bytes up to end have arrived.
uint32_t msgDecoderGetMissingSize(const MsgDecoder* decoder, uint32_t end);

// The status a record decoder returns: its own failure E_NOMEM first, then
// E_MSGSIZE for too many list items, E_BADMSG when the decoder is
// malformed, else status.
inline Status msgDecoderResult(const MsgDecoder* decoder, Status status) {
  if (status == E_NOMEM) return status;
  if (decoder->tooLarge) return E_MSGSIZE;
  return decoder->malformed ? E_BADMSG : status;
}

// One list element: for a BTAG_LIST, item() is called once per item and must
// consume exactly one element; it stops at the first status other than E_OK
// or when the decoder turns malformed. Any other element gives no items. The
// list is left from its start either way; returns item()'s last status.
template <class F>
Status msgDecodeList(MsgDecoder* decoder, F&& item) {
  uint32_t start = decoder->position;
  uint32_t count = 0;
  Status st = E_OK;
  if (msgDecodeBeginTag(decoder) == BTAG_LIST && msgDecodeListCount(decoder, &count)) {
    for (uint32_t i = 0; i < count && st == E_OK && !decoder->malformed; ++i) st = item();
  }
  msgDecodeEndTag(decoder, start);
  return st;
}

// A list of BTAG_UINT16 items appended to a list of 32-bit entries; an item
// with another tag still adds an entry, 0. E_NOMEM when the list cannot grow.
Status msgDecodeUInt16List(MsgDecoder* decoder, MsgList<uint32_t>* list);

// A list of structures tagged with their kind (size, option id). For each
// item: entry = push(tag), null giving E_NOMEM; then read(entry, tag) reads
// the kind's fields and returns E_OK, E_NOMEM, or E_NOTSUPPORTED for a kind
// it does not know, whose entry pop() removes again (the item is dropped).
template <class Push, class Read, class Pop>
Status msgDecodeTaggedList(MsgDecoder* decoder, Push&& push, Read&& read, Pop&& pop) {
  return msgDecodeList(decoder, [&]() -> Status {
    uint32_t start = decoder->position;
    uint32_t tag = msgDecodeBeginTag(decoder);
    Status st = E_NOMEM;
    if (auto* entry = push(tag)) {
      st = read(*entry, tag);
      if (st == E_NOTSUPPORTED) {
        pop();
        st = E_OK;
      }
    }
    msgDecodeEndTag(decoder, start);
    return st;
  });
}
