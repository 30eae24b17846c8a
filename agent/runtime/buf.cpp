/*
 * Implements copy-on-write byte buffers. Each handle points at a body whose refCount counts its
 * holders. A write goes in place only when the handle is the sole holder of a body with its own
 * storage; otherwise grow or bufRealloc copies the bytes into a new private body and drops one
 * reference from the old one. Fresh and cleaned handles share g_bufSharedEmpty.
 */
#include "runtime/buf.h"

#include <cstddef>
#include <cstdio>

#include "runtime/memop.h"

// refCount 1 is the permanent self-reference and data points at its own storage, so ownsStorage is
// true for it; hence the explicit checks against it before any in-place resize.
BufBody g_bufSharedEmpty = {1, 0, 0, g_bufSharedEmpty.storage, {0}};

namespace {

constexpr size_t kHeaderSize = offsetof(BufBody, storage);
// Largest capacity whose allocation size (header + capacity + terminator)
// fits in size_t and in the 32-bit fields.
constexpr uint64_t kMaxCapacity = (uint64_t)(SIZE_MAX - kHeaderSize - 1) < (uint64_t)UINT32_MAX
                                      ? (uint64_t)(SIZE_MAX - kHeaderSize - 1)
                                      : (uint64_t)UINT32_MAX;

size_t bodySize(uint32_t capacity) { return kHeaderSize + (size_t)capacity + 1; }

bool ownsStorage(const BufBody* b) { return b->data == b->storage; }

void release(BufBody* b) {
  // The shared empty body is skipped even if its count reaches zero, because it is static and was
  // never allocated.
  if (--b->refCount == 0 && b != &g_bufSharedEmpty) memFree(b);
}

void takeShared(Buf* buf) {
  // Takes a new reference without releasing the previous body; callers release the old one
  // themselves, as bufCleanup does.
  ++g_bufSharedEmpty.refCount;
  buf->body = &g_bufSharedEmpty;
}

// Growth rule: make room for n more bytes, writing in place when allowed.
Status grow(Buf* buf, uint32_t n) {
  BufBody* b = buf->body;
  uint64_t need = (uint64_t)b->length + n;
  if (b->refCount == 1 && ownsStorage(b) && b->capacity >= need) return E_OK;
  // Worked case: length 10 and n 6 give need 16 and cap 32. When 2·need passes kMaxCapacity the
  // cap is clamped, and only a need beyond it fails with E_NOMEM.
  uint64_t cap = 2 * need;
  if (cap > kMaxCapacity) {
    if (need > kMaxCapacity) return E_NOMEM;
    cap = kMaxCapacity;
  }
  return bufRealloc(buf, (uint32_t)cap);
}

Status appendBytes(Buf* buf, const void* bytes, uint32_t count) {
  // A null bytes pointer is allowed only with count 0, and a zero count returns before grow, so an
  // empty append never copies a shared body.
  if (!buf || (!bytes && count)) return E_FAULT;
  if (count == 0) return E_OK;
  Status st = grow(buf, count);
  if (st != E_OK) return st;
  BufBody* b = buf->body;
  memCopy(b->data + b->length, bytes, count);
  b->length += count;
  b->data[b->length] = 0;
  return E_OK;
}

Status printText(Buf* buf, const char* text) { return appendBytes(buf, text, (uint32_t)memStrLen(text)); }

}  // namespace

Status bufNew(Buf** out) {
  if (!out) return E_FAULT;
  *out = nullptr;
  Buf* buf = static_cast<Buf*>(memAlloc(sizeof(Buf)));
  if (!buf) return E_NOMEM;
  takeShared(buf);
  *out = buf;
  return E_OK;
}

void bufDelete(Buf* buf) {
  if (!buf) return;
  release(buf->body);
  memFree(buf);
}

void bufInit(Buf* buf) {
  if (buf) takeShared(buf);
}

void bufCleanup(Buf* buf) {
  if (!buf) return;
  BufBody* old = buf->body;
  takeShared(buf);
  if (old) release(old);
}

void bufRelease(Buf* buf) {
  if (!buf || !buf->body) return;
  release(buf->body);
  buf->body = nullptr;
}

Status bufShare(Buf* dst, const Buf* src) {
  if (!dst || !src) return E_FAULT;
  BufBody* b = src->body;
  // The count is raised before dst's body is released, so sharing a handle with itself, or between
  // two handles that already share, never frees the body in between.
  ++b->refCount;
  if (dst->body) release(dst->body);
  dst->body = b;
  return E_OK;
}

Status bufRealloc(Buf* buf, uint32_t capacity) {
  if (!buf) return E_FAULT;
  if (capacity > kMaxCapacity) return E_NOMEM;
  BufBody* b = buf->body;
  // Resizes in place only for a sole-held body with own storage that is not the shared empty one.
  // memRealloc may move the block, so data is pointed at the new storage and length is cut to
  // capacity.
  if (b->refCount == 1 && ownsStorage(b) && b != &g_bufSharedEmpty) {
    BufBody* nb = static_cast<BufBody*>(memRealloc(b, bodySize(capacity)));
    if (!nb) return E_NOMEM;
    nb->capacity = capacity;
    if (nb->length > capacity) nb->length = capacity;
    nb->data = nb->storage;
    nb->data[nb->length] = 0;
    buf->body = nb;
    return E_OK;
  }
  // Otherwise copies min(length, capacity) bytes into a new body and drops the old reference only
  // afterwards, so on E_NOMEM the handle is untouched.
  BufBody* nb = static_cast<BufBody*>(memAlloc(bodySize(capacity)));
  if (!nb) return E_NOMEM;
  nb->refCount = 1;
  nb->length = b->length < capacity ? b->length : capacity;
  nb->capacity = capacity;
  nb->data = nb->storage;
  memCopy(nb->data, b->data, nb->length);
  nb->data[nb->length] = 0;
  buf->body = nb;
  release(b);
  return E_OK;
}

Status bufReserve(Buf* buf, uint32_t capacity) {
  if (!buf) return E_FAULT;
  const BufBody* b = buf->body;
  if (b->refCount == 1 && ownsStorage(b) && b != &g_bufSharedEmpty && b->capacity >= capacity) return E_OK;
  // Never shrinks below the current length: reserving 4 on a shared 10-byte body reallocates to
  // 10.
  return bufRealloc(buf, capacity > b->length ? capacity : b->length);
}

void bufClear(Buf* buf) {
  if (!buf) return;
  BufBody* b = buf->body;
  if (b && b->refCount == 1 && ownsStorage(b) && b != &g_bufSharedEmpty) {
    b->length = 0;
    b->data[0] = 0;
    return;
  }
  bufCleanup(buf);
}

Status bufRefMem(Buf* buf, const void* memory, uint32_t size) {
  if (!buf) return E_FAULT;
  BufBody* nb = static_cast<BufBody*>(memAlloc(bodySize(0)));
  if (!nb) return E_NOMEM;
  nb->refCount = 1;
  nb->storage[0] = 0;
  if (!memory || size == 0) {
    nb->length = nb->capacity = 0;
    nb->data = nb->storage;
  } else {
    nb->length = nb->capacity = size;
    // Never written through: a write to a body that is not its own storage
    // copies first.
    nb->data = static_cast<uint8_t*>(const_cast<void*>(memory));
  }
  release(buf->body);
  buf->body = nb;
  return E_OK;
}

Status bufAppendMemGrow(Buf* buf, const void* bytes, uint32_t count) { return appendBytes(buf, bytes, count); }

uint8_t* bufGetPtr(const Buf* buf, uint32_t offset) {
  if (!buf || offset >= buf->body->length) return nullptr;
  return buf->body->data + offset;
}

Status bufPrintStr(Buf* buf, const char* str) {
  if (!buf || !str) return E_FAULT;
  return printText(buf, str);
}

Status bufPrintChar(Buf* buf, char c) { return appendBytes(buf, &c, 1); }

namespace {
template <class T>
Status printNumber(Buf* buf, const char* format, T value) {
  if (!buf) return E_FAULT;
  char text[24];
  // 24 chars hold the longest 64-bit decimal, 20 characters with sign, plus the terminator.
  std::snprintf(text, sizeof text, format, value);
  return printText(buf, text);
}
}  // namespace

// Casting through uint8_t and then int8_t keeps only the low byte and sign-extends it: 0x1FF
// prints -1.
Status bufPrintSInt8(Buf* buf, int32_t value) { return printNumber(buf, "%d", (int)(int8_t)(uint8_t)value); }
Status bufPrintUInt8(Buf* buf, uint32_t value) { return printNumber(buf, "%u", (unsigned)(value & 0xFFu)); }
Status bufPrintSInt16(Buf* buf, int32_t value) { return printNumber(buf, "%d", (int)(int16_t)(uint16_t)value); }
Status bufPrintUInt16(Buf* buf, uint32_t value) { return printNumber(buf, "%u", (unsigned)(value & 0xFFFFu)); }
Status bufPrintSInt32(Buf* buf, int32_t value) { return printNumber(buf, "%d", (int)value); }
Status bufPrintUInt32(Buf* buf, uint32_t value) { return printNumber(buf, "%u", (unsigned)value); }
Status bufPrintSInt64(Buf* buf, int64_t value) { return printNumber(buf, "%lld", (long long)value); }
Status bufPrintUInt64(Buf* buf, uint64_t value) { return printNumber(buf, "%llu", (unsigned long long)value); }
Status bufPrintCount(Buf* buf, uint32_t value) { return printNumber(buf, "%u", (unsigned)value); }
Status bufPrintSigned(Buf* buf, int32_t value) { return printNumber(buf, "%d", (int)value); }
Status bufPrintBool(Buf* buf, uint32_t value) { return bufPrintChar(buf, value ? '1' : '0'); }

const char* bufGetStr(Buf* buf) {
  if (!buf) return "";
  BufBody* b = buf->body;
  if (ownsStorage(b)) return reinterpret_cast<const char*>(b->data);
  for (uint32_t i = b->capacity; i > 0; --i) {
    if (b->data[i - 1] == 0) return "";
  }
  // Reallocating to capacity + 1 copies the outside bytes into own storage and writes the
  // terminator after them; the capacity check keeps capacity + 1 from passing kMaxCapacity.
  if (b->capacity >= kMaxCapacity || bufRealloc(buf, b->capacity + 1) != E_OK) return "";
  return reinterpret_cast<const char*>(buf->body->data);
}
