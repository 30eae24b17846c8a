// Byte buffers: growable byte strings whose storage (the body) is shared by
// reference count and copied on the first write by a non-sole holder.
//
// A body with own storage always keeps a zero byte at data[length], so its
// content can be handed out as a C string. A body made by bufRefMem points at
// outside memory, which it neither owns nor frees.
//
// Handles (Buf) are usually fields of other records. A field handle is set up
// with bufInit and released with bufCleanup; bufNew/bufDelete make and free a
// free-standing one. Every live handle refers to a body, at least to
// g_bufSharedEmpty. Single-threaded: counts are plain integers.
#pragma once
#include <cstdint>

#include "runtime/error.h"
#include "runtime/memop.h"

// Storage shared by handles. Allocated as one block: the fields, then
// capacity bytes plus the terminator (own storage).
struct BufBody {
  uint32_t refCount;   // holders: handles and buffer-list table slots
  uint32_t length;     // bytes in use
  uint32_t capacity;   // bytes the data area holds, terminator not counted
  uint8_t* data;       // own storage, or outside memory (bufRefMem)
  uint8_t storage[1];  // own storage; really capacity + 1 bytes
};

// The empty body every fresh handle refers to. Its count starts at 1 (its own
// permanent reference), so it is never freed and never resized in place.
extern BufBody g_bufSharedEmpty;

// A byte buffer: one pointer to its body.
struct Buf {
  BufBody* body;
};

// Free-standing handles. bufNew sets *out to null first; E_FAULT for a null
// out, E_NOMEM when the handle cannot be allocated. The new handle refers to
// g_bufSharedEmpty. bufDelete ignores null.
Status bufNew(Buf** out);
void bufDelete(Buf* buf);

// Field handles: bufInit points the field at g_bufSharedEmpty (taking a
// reference); bufCleanup releases the body and points the field back at
// g_bufSharedEmpty, so the field stays usable (and may be cleaned again).
void bufInit(Buf* buf);
void bufCleanup(Buf* buf);
// Releases the body and leaves the handle without one (body null), for
// holders that free the handle's memory next (table slots, records being
// deleted). Null handle or body ignored.
void bufRelease(Buf* buf);

// Makes dst refer to src's body (count + 1) after releasing its own: the two
// handles then share the bytes until one of them writes. E_FAULT for a null
// handle.
Status bufShare(Buf* dst, const Buf* src);

// Gives the handle a private body of exactly `capacity` bytes, keeping
// min(length, capacity) bytes of content. E_OK, E_NOMEM (handle untouched),
// E_FAULT for a null handle.
Status bufRealloc(Buf* buf, uint32_t capacity);

// Makes sure the handle has a private body of at least `capacity` bytes,
// keeping its content (a body that is already large enough and private is
// left as it is). E_OK, E_NOMEM (handle untouched), E_FAULT.
Status bufReserve(Buf* buf, uint32_t capacity);

// Empties the buffer for new content: a private body keeps its storage
// (length 0), any other is released for g_bufSharedEmpty. Null ignored.
void bufClear(Buf* buf);

// Makes the handle refer to `size` bytes of outside memory without copying
// (length = capacity = size; no terminator guaranteed). Null memory or size 0
// gives an empty private body. The memory must outlive every holder.
// E_OK, E_NOMEM (handle untouched), E_FAULT for a null handle.
Status bufRefMem(Buf* buf, const void* memory, uint32_t size);

// Appends `count` bytes; grows to twice the needed length when the body
// cannot be written in place. E_OK, E_NOMEM (buffer unchanged), E_FAULT.
// The common case (a private body with room) is inline.
Status bufAppendMemGrow(Buf* buf, const void* bytes, uint32_t count);
inline Status bufAppendMem(Buf* buf, const void* bytes, uint32_t count) {
  if (buf && bytes) {
    BufBody* b = buf->body;
    if (b->refCount == 1 && b->data == b->storage && b->capacity - b->length >= count) {
      memCopy(b->data + b->length, bytes, count);
      b->length += count;
      b->data[b->length] = 0;
      return E_OK;
    }
  }
  return bufAppendMemGrow(buf, bytes, count);
}

// data + offset when offset < length, else null.
uint8_t* bufGetPtr(const Buf* buf, uint32_t offset);

// Text appends, all under the growth rule of bufAppendMem.
Status bufPrintStr(Buf* buf, const char* str);  // bytes without the terminator
Status bufPrintChar(Buf* buf, char c);
Status bufPrintSInt8(Buf* buf, int32_t value);    // low 8 bits, sign-extended, "%d"
Status bufPrintUInt8(Buf* buf, uint32_t value);   // low 8 bits, "%u"
Status bufPrintSInt16(Buf* buf, int32_t value);   // low 16 bits, sign-extended, "%d"
Status bufPrintUInt16(Buf* buf, uint32_t value);  // low 16 bits, "%u"
Status bufPrintSInt32(Buf* buf, int32_t value);   // "%d"
Status bufPrintUInt32(Buf* buf, uint32_t value);  // "%u"
Status bufPrintSInt64(Buf* buf, int64_t value);   // "%lld"
Status bufPrintUInt64(Buf* buf, uint64_t value);  // "%llu"
Status bufPrintCount(Buf* buf, uint32_t value);   // "%u"
Status bufPrintSigned(Buf* buf, int32_t value);   // "%d"
Status bufPrintBool(Buf* buf, uint32_t value);    // "1" for non-zero, else "0"

// The content as a C string; never fails. A null handle gives "". Outside
// memory without a zero byte is first copied into a private terminated body;
// outside memory that contains a zero byte, or a failed copy, gives "".
const char* bufGetStr(Buf* buf);

// Accessors; a null handle reads as empty.
inline uint32_t bufGetLength(const Buf* buf) { return buf ? buf->body->length : 0; }
inline uint32_t bufGetCapacity(const Buf* buf) { return buf ? buf->body->capacity : 0; }
inline uint8_t* bufGetData(const Buf* buf) { return buf ? buf->body->data : g_bufSharedEmpty.storage; }

// Whether the handle may write its body in place (sole holder, own storage).
inline bool bufIsPrivate(const Buf* buf) { return buf->body->refCount == 1 && buf->body->data == buf->body->storage; }
