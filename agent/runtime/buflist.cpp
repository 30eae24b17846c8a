#include "runtime/buflist.h"

#include <cstddef>
#include <cstdint>

#include "runtime/memop.h"

namespace {

constexpr uint32_t kPage = BUFLIST_PAGE_SIZE;

uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Makes room for one more entry: capacity max(2 * capacity, count + 1),
// reached with one reallocation.
template <class T>
Status growTable(T** table, uint32_t count, uint32_t* capacity) {
  if ((uint64_t)count + 1 <= *capacity) return E_OK;
  uint64_t want = (uint64_t)*capacity * 2;
  if (want < (uint64_t)count + 1) want = (uint64_t)count + 1;
  if (want > UINT32_MAX) want = UINT32_MAX;
  if (want < (uint64_t)count + 1 || want > SIZE_MAX / sizeof(T)) return E_NOMEM;
  T* grown = static_cast<T*>(memRealloc(*table, (size_t)want * sizeof(T)));
  if (!grown) return E_NOMEM;
  *table = grown;
  *capacity = (uint32_t)want;
  return E_OK;
}

// New buffer slot referring to g_bufSharedEmpty; its index is returned.
Status addSlot(BufList* l, uint32_t* index) {
  Status st = growTable(&l->bufs, l->bufCount, &l->bufCapacity);
  if (st != E_OK) return st;
  bufInit(&l->bufs[l->bufCount]);
  *index = l->bufCount++;
  return E_OK;
}

Status addPiece(BufList* l, uint32_t index, uint8_t* data, uint32_t length) {
  Status st = growTable(&l->pieces, l->pieceCount, &l->pieceCapacity);
  if (st != E_OK) return st;
  l->pieces[l->pieceCount++] = BufListPiece{index, data, length};
  return E_OK;
}

// The list's content at the start of an append, to undo a failed one.
struct Mark {
  uint32_t bufCount;
  uint32_t pieceCount;
  uint32_t totalLength;
  uint32_t lastLength;
};

Mark mark(const BufList* l) {
  return Mark{l->bufCount, l->pieceCount, l->totalLength, l->pieceCount ? l->pieces[l->pieceCount - 1].length : 0};
}

void rollback(BufList* l, const Mark& m) {
  while (l->bufCount > m.bufCount) bufRelease(&l->bufs[--l->bufCount]);
  l->pieceCount = m.pieceCount;
  if (m.pieceCount) l->pieces[m.pieceCount - 1].length = m.lastLength;
  l->totalLength = m.totalLength;
}

Status checkTotal(const BufList* l, uint32_t n) { return (uint64_t)l->totalLength + n > UINT32_MAX ? E_NOMEM : E_OK; }

// Tail page: a private buffer of capacity 512 whose length is 512 at once;
// the page bufListClear kept when there is one.
Status makeTailPage(BufList* l, Buf* slot) {
  if (l->spareTail.body) {
    bufRelease(slot);
    *slot = l->spareTail;
    l->spareTail.body = nullptr;
    slot->body->length = kPage;
    slot->body->data[kPage] = 0;
    return E_OK;
  }
  Status st = bufRealloc(slot, kPage);
  if (st != E_OK) return st;
  slot->body->length = kPage;
  slot->body->data[kPage] = 0;
  return E_OK;
}

// Appends n bytes to a list without free room. give(slot, whole, &start)
// hands the whole pages to a fresh slot and says where the block starts;
// src (null for undefined content) supplies the bytes, of which those from
// src + whole on are copied into a tail page. All or nothing.
template <class Give>
Status appendNoAvail(BufList* l, uint32_t n, const uint8_t* src, Give give) {
  if (n == 0) return E_OK;
  if (bufListGetFreeRoom(l) != 0) return E_BUG;
  Status st = checkTotal(l, n);
  if (st != E_OK) return st;
  const uint32_t whole = n & ~BUFLIST_PAGE_MASK;
  const uint32_t rest = n & BUFLIST_PAGE_MASK;
  const Mark m = mark(l);
  uint32_t index = 0;

  if (whole > 0) {
    st = addSlot(l, &index);
    if (st != E_OK) return st;
    uint8_t* start = nullptr;
    st = give(&l->bufs[index], whole, &start);
    for (uint32_t off = 0; st == E_OK && off < whole; off += kPage) st = addPiece(l, index, start + off, whole - off);
    if (st != E_OK) {
      rollback(l, m);
      return st;
    }
    l->totalLength += whole;
  }

  if (rest > 0) {
    st = addSlot(l, &index);
    if (st == E_OK) st = makeTailPage(l, &l->bufs[index]);
    if (st == E_OK) st = addPiece(l, index, l->bufs[index].body->data, rest);
    if (st != E_OK) {
      rollback(l, m);
      return st;
    }
    if (src) memCopy(l->bufs[index].body->data, src + whole, rest);
    l->totalLength += rest;
  }
  return E_OK;
}

// Puts k bytes (k <= free room) into the tail page; src null copies nothing.
Status fillRoom(BufList* l, const uint8_t* src, uint32_t k) {
  if (k == 0) return E_OK;
  BufListPiece* tail = &l->pieces[l->pieceCount - 1];
  if (!bufIsPrivate(&l->bufs[tail->bufferIndex])) return E_BUG;
  // memMove: appending a list's range to itself may read the same page.
  if (src) memMove(tail->data + tail->length, src, k);
  tail->length += k;
  l->totalLength += k;
  return E_OK;
}

// The plain forms: fill the free room with the first bytes, hand the rest
// to the NoAvail form (rest(room) appends n - room bytes starting room bytes
// into the source). All or nothing.
template <class Rest>
Status fillThen(BufList* l, uint32_t n, const uint8_t* src, Rest rest) {
  const uint32_t room = bufListGetFreeRoom(l);
  if (room >= n) return fillRoom(l, src, n);
  const Mark m = mark(l);
  Status st = fillRoom(l, src, room);
  if (st == E_OK) st = rest(room);
  if (st != E_OK) rollback(l, m);
  return st;
}

Status giveEmpty(Buf* slot, uint32_t whole, uint8_t** start) {
  Status st = bufRealloc(slot, whole);
  if (st != E_OK) return st;
  slot->body->length = whole;
  slot->body->data[whole] = 0;
  *start = slot->body->data;
  return E_OK;
}

uint32_t rangeCount(const Buf* source, uint32_t offset, uint32_t count) {
  uint32_t len = source->body->length;
  return offset >= len ? 0 : min32(count, len - offset);
}

// Gives the list a private copy of the block held by `slot` (every piece of
// one slot forms one block) and re-points its pieces.
Status privatise(BufList* l, uint32_t pieceIndex) {
  const uint32_t slot = l->pieces[pieceIndex].bufferIndex;
  uint32_t first = pieceIndex;
  while (first > 0 && l->pieces[first - 1].bufferIndex == slot) --first;
  uint8_t* oldStart = l->pieces[first].data;
  const uint32_t blockLen = l->pieces[first].length;
  // Whole pages, so a (shared) tail page keeps its 512-byte room.
  const uint32_t cap = (blockLen + BUFLIST_PAGE_MASK) & ~BUFLIST_PAGE_MASK;
  if (cap < blockLen) return E_NOMEM;
  Buf copy;
  bufInit(&copy);
  Status st = bufRealloc(&copy, cap);
  if (st != E_OK) {
    bufRelease(&copy);
    return st;
  }
  memCopy(copy.body->data, oldStart, blockLen);
  copy.body->length = cap;
  copy.body->data[cap] = 0;
  for (uint32_t i = first; i < l->pieceCount && l->pieces[i].bufferIndex == slot; ++i)
    l->pieces[i].data = copy.body->data + (l->pieces[i].data - oldStart);
  bufRelease(&l->bufs[slot]);
  l->bufs[slot] = copy;
  return E_OK;
}

}  // namespace

Status bufListNew(BufList** out) {
  if (!out) return E_FAULT;
  *out = nullptr;
  BufList* l = static_cast<BufList*>(memAlloc(sizeof(BufList)));
  if (!l) return E_NOMEM;
  bufListInit(l);
  *out = l;
  return E_OK;
}

void bufListDelete(BufList* list) {
  if (!list) return;
  bufListCleanup(list);
  memFree(list);
}

Status bufListCleanup(BufList* list) {
  if (!list) return E_FAULT;
  for (uint32_t i = 0; i < list->bufCount; ++i) bufRelease(&list->bufs[i]);
  bufRelease(&list->spareTail);
  memFree(list->bufs);
  memFree(list->pieces);
  bufListInit(list);
  return E_OK;
}

void bufListClear(BufList* list) {
  if (!list) return;
  for (uint32_t i = 0; i < list->bufCount; ++i) {
    Buf* b = &list->bufs[i];
    // The last slot, when it holds a private page, is kept.
    if (!list->spareTail.body && i + 1 == list->bufCount && bufIsPrivate(b) && bufGetCapacity(b) == kPage) {
      list->spareTail = *b;
      b->body = nullptr;
    } else {
      bufRelease(b);
    }
  }
  list->bufCount = 0;
  list->pieceCount = 0;
  list->totalLength = 0;
}

Status bufListAppendEmptyNoAvail(BufList* list, uint32_t count) {
  if (!list) return E_FAULT;
  return appendNoAvail(list, count, nullptr, giveEmpty);
}

Status bufListAppendCopyMemNoAvail(BufList* list, const void* memory, uint32_t count) {
  if (!list || (!memory && count)) return E_FAULT;
  const uint8_t* src = static_cast<const uint8_t*>(memory);
  return appendNoAvail(list, count, src, [src](Buf* slot, uint32_t whole, uint8_t** start) {
    Status st = bufAppendMem(slot, src, whole);
    if (st == E_OK) *start = slot->body->data;
    return st;
  });
}

Status bufListAppendRefMemNoAvail(BufList* list, const void* memory, uint32_t size, uint32_t skip) {
  if (!list) return E_FAULT;
  const uint32_t n = skip < size ? size - skip : 0;
  if (!memory && n) return E_FAULT;
  const uint8_t* mem = static_cast<const uint8_t*>(memory);
  return appendNoAvail(list, n, mem + (n ? skip : 0), [=](Buf* slot, uint32_t, uint8_t** start) {
    Status st = bufRefMem(slot, mem, size);
    if (st == E_OK) *start = slot->body->data + skip;
    return st;
  });
}

Status bufListAppendBufRangeNoAvail(BufList* list, const Buf* source, uint32_t offset, uint32_t count) {
  if (!list || !source) return E_FAULT;
  const uint32_t n = rangeCount(source, offset, count);
  if (n == 0) return E_OK;
  // The body, not the handle: the source handle may live in this list's own
  // table, which moves when a slot is added. The source keeps the body alive.
  BufBody* body = source->body;
  return appendNoAvail(list, n, body->data + offset, [=](Buf* slot, uint32_t, uint8_t** start) {
    bufRelease(slot);
    slot->body = body;
    ++body->refCount;
    *start = body->data + offset;
    return E_OK;
  });
}

Status bufListAppendEmpty(BufList* list, uint32_t count) {
  if (!list) return E_FAULT;
  return fillThen(list, count, nullptr, [=](uint32_t room) { return bufListAppendEmptyNoAvail(list, count - room); });
}

Status bufListAppendCopyMem(BufList* list, const void* memory, uint32_t count) {
  if (!list || (!memory && count)) return E_FAULT;
  const uint8_t* src = static_cast<const uint8_t*>(memory);
  return fillThen(list, count, src,
                  [=](uint32_t room) { return bufListAppendCopyMemNoAvail(list, src + room, count - room); });
}

Status bufListAppendRefMem(BufList* list, const void* memory, uint32_t size) {
  if (!list || (!memory && size)) return E_FAULT;
  const uint8_t* src = static_cast<const uint8_t*>(memory);
  return fillThen(list, size, src, [=](uint32_t room) { return bufListAppendRefMemNoAvail(list, memory, size, room); });
}

Status bufListAppendBufRange(BufList* list, const Buf* source, uint32_t offset, uint32_t count) {
  if (!list || !source) return E_FAULT;
  const uint32_t n = rangeCount(source, offset, count);
  if (n == 0) return E_OK;
  const Buf view{source->body};  // see bufListAppendBufRangeNoAvail
  return fillThen(list, n, view.body->data + offset,
                  [&](uint32_t room) { return bufListAppendBufRangeNoAvail(list, &view, offset + room, n - room); });
}

Status bufListAppendBufListRange(BufList* list, BufListPos source, uint32_t count) {
  if (!list) return E_FAULT;
  BufList* s = source.list;
  uint32_t pos = source.pos;
  if (!s || pos >= s->totalLength) return E_OK;
  count = min32(count, s->totalLength - pos);
  const Mark m = mark(list);
  Status st = E_OK;
  while (count > 0 && st == E_OK) {
    const uint32_t index = pos >> BUFLIST_PAGE_SHIFT;
    const uint32_t o = pos & BUFLIST_PAGE_MASK;
    if (index >= s->pieceCount || s->pieces[index].length <= o) {
      st = E_BUG;
      break;
    }
    // Copies, not references: with list == s the tables move as we append.
    const BufListPiece piece = s->pieces[index];
    const uint32_t span = min32(piece.length - o, count);
    Buf b{s->bufs[piece.bufferIndex].body};
    const uintptr_t at = (uintptr_t)(piece.data + o);
    const uintptr_t base = (uintptr_t)b.body->data;
    if (at >= base && at - base < b.body->length) {
      const uint32_t off = (uint32_t)(at - base);
      st = bufListAppendBufRange(list, &b, off, min32(span, b.body->length - off));
    }
    pos += span;
    count -= span;
  }
  if (st != E_OK) rollback(list, m);
  return st;
}

uint32_t bufListReadPos(BufListPos pos, void* dst, uint32_t count) {
  BufList* l = pos.list;
  if (!l || !dst) return 0;
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t p = pos.pos, done = 0;
  while (count > 0 && p < l->totalLength) {
    const uint32_t index = p >> BUFLIST_PAGE_SHIFT;
    const uint32_t o = p & BUFLIST_PAGE_MASK;
    if (index >= l->pieceCount || l->pieces[index].length <= o) break;
    const BufListPiece& piece = l->pieces[index];
    const uint32_t chunk = min32(min32(piece.length - o, count), l->totalLength - p);
    memCopy(out + done, piece.data + o, chunk);
    p += chunk;
    done += chunk;
    count -= chunk;
  }
  return done;
}

uint32_t bufListWritePos(BufListPos pos, const void* src, uint32_t count) {
  BufList* l = pos.list;
  if (!l || !src) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(src);
  uint32_t p = pos.pos, done = 0;
  while (count > 0 && p < l->totalLength) {
    const uint32_t index = p >> BUFLIST_PAGE_SHIFT;
    const uint32_t o = p & BUFLIST_PAGE_MASK;
    if (index >= l->pieceCount || l->pieces[index].length <= o) break;
    // Copy on write: bytes shared with other holders or lying in outside
    // memory are never overwritten in place.
    if (!bufIsPrivate(&l->bufs[l->pieces[index].bufferIndex]) && privatise(l, index) != E_OK) break;
    const BufListPiece& piece = l->pieces[index];
    const uint32_t chunk = min32(min32(piece.length - o, count), l->totalLength - p);
    memCopy(piece.data + o, in + done, chunk);
    p += chunk;
    done += chunk;
    count -= chunk;
  }
  return done;
}
