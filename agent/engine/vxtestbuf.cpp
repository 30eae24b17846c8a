/*
 * Keeps one global byte pattern for each of the three payload types, sets up by vxTestBufInit, and
 * uses them to build send lists and check received data. A pattern is appended to a BufList by
 * reference, page by page, except for pages listed in a sorted private-page set; those pages are
 * copied so later writes into them stay local. vxPrivatePagesSet builds that set from write
 * ranges, and vxBufListAppendShared walks it next to the list's page index. A generation counter
 * changes on every init, cleanup and payload set, and vxTestBufValidate compares list pieces
 * against the pattern with the same period and offset arithmetic used when building.
 */
#include "engine/vxtestbuf.h"

#include "runtime/memop.h"

namespace {
// Index 0 holds type 1; a type maps to index type - 1.
Buf g_payloads[VX_PAYLOAD_TYPES];
bool g_initialised = false;
uint32_t g_generation = 0;  // changes with every payload set

constexpr uint32_t kType1InitialSize = 8192;
// Sizes that are only reported; type 3 reports 0.
constexpr uint32_t kMaxSizes[VX_PAYLOAD_TYPES] = {8192, 49152, 0};

bool typeValid(uint32_t type) { return type >= 1 && type <= VX_PAYLOAD_TYPES; }
uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }
}  // namespace

Status vxTestBufInit(ErrorContext* ctx) {
  ErrorScope es(ctx, "vxTestBufInit");
  if (g_initialised) return es.ret(E_OK);
  // All three buffers are set up before any allocation, so the cleanup on failure can release each
  // of them.
  for (Buf& b : g_payloads) bufInit(&b);
  Status st = bufRealloc(&g_payloads[0], kType1InitialSize);
  if (st == E_OK) {
    static const uint8_t zeros[512] = {};
    // Fills type 1 with 16 appends of 512 zero bytes, 8192 in all.
    for (uint32_t done = 0; st == E_OK && done < kType1InitialSize; done += sizeof zeros)
      st = bufAppendMem(&g_payloads[0], zeros, sizeof zeros);
  }
  if (st != E_OK) {
    // On failure nothing stays allocated and the store stays uninitialised, so a later call tries
    // again.
    for (Buf& b : g_payloads) bufCleanup(&b);
    return es.ret(st);
  }
  g_initialised = true;
  ++g_generation;
  return es.ret(E_OK);
}

void vxTestBufCleanup(void) {
  if (!g_initialised) return;
  for (Buf& b : g_payloads) bufCleanup(&b);
  g_initialised = false;
  ++g_generation;
}

Buf* vxTestPayloadBuf(uint32_t type) {
  if (!g_initialised || !typeValid(type)) return nullptr;
  return &g_payloads[type - 1];
}

uint32_t vxTestBufGetMaxSize(uint32_t type) { return typeValid(type) ? kMaxSizes[type - 1] : 0; }

uint32_t vxTestBufGetSize(uint32_t type) { return bufGetLength(vxTestPayloadBuf(type)); }

Status vxTestBufSet(uint32_t type, const Buf* buffer, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxTestBufSet");
  if (!g_initialised) return es.ret(E_NOTINITIALIZED);
  if (!typeValid(type)) return es.ret(E_INVAL);
  if (!buffer) return es.ret(E_FAULT);
  // The generation moves before sharing, so lists built earlier count as stale even if the share
  // fails.
  ++g_generation;
  return es.ret(bufShare(&g_payloads[type - 1], buffer));
}

uint32_t vxTestBufGeneration() { return g_generation; }

uint32_t vxTestBufEffectivePeriod(uint32_t type, uint32_t period) {
  // For example VX_PERIOD_WHOLE on a 49152-byte payload gives 49152; any other value is returned
  // as it is.
  return period == VX_PERIOD_WHOLE ? vxTestBufGetSize(type) : period;
}

// ---- private pages ----

void vxPrivatePagesInit(VxPrivatePages* pp) { *pp = VxPrivatePages{}; }

void vxPrivatePagesCleanup(VxPrivatePages* pp) {
  memFree(pp->pages);
  *pp = VxPrivatePages{};
}

namespace {
// Inserts a page index keeping the array sorted and free of repeats.
Status privAdd(VxPrivatePages* pp, uint32_t page) {
  // Binary search for the first index whose page is not below the new page.
  uint32_t lo = 0, hi = pp->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (pp->pages[mid] < page)
      lo = mid + 1;
    else
      hi = mid;
  }
  // A page already in the set is no error and leaves it unchanged.
  if (lo < pp->count && pp->pages[lo] == page) return E_OK;
  if (pp->count == pp->capacity) {
    // Capacity grows 8, 16, 32 and so on, and only when the array is full.
    uint32_t cap = pp->capacity ? pp->capacity * 2 : 8;
    auto* p = static_cast<uint32_t*>(memRealloc(pp->pages, size_t(cap) * sizeof(uint32_t)));
    if (!p) return E_NOMEM;
    pp->pages = p;
    pp->capacity = cap;
  }
  // Shifts the tail up one slot; for {2,5,9} adding 6 gives lo 2, and the result is {2,5,6,9}.
  memMove(&pp->pages[lo + 1], &pp->pages[lo], size_t(pp->count - lo) * sizeof(uint32_t));
  pp->pages[lo] = page;
  pp->count++;
  return E_OK;
}

// First index whose page is >= page.
uint32_t privLowerBound(const VxPrivatePages* pp, uint32_t page) {
  uint32_t lo = 0, hi = pp->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (pp->pages[mid] < page)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
}  // namespace

Status vxPrivatePagesSet(VxPrivatePages* pp, const VxWriteRange* ranges, uint32_t count) {
  // Capacity and storage are kept; only the contents are replaced.
  pp->count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (ranges[i].end <= ranges[i].begin) continue;
    // End is exclusive: begin 500, end 1030 gives pages 0 to 2, because 1029 >> 9 is 2. Empty or
    // reversed ranges are skipped.
    uint32_t first = ranges[i].begin >> BUFLIST_PAGE_SHIFT;
    uint32_t last = (ranges[i].end - 1) >> BUFLIST_PAGE_SHIFT;
    for (uint32_t p = first; p <= last; ++p) {
      if (privAdd(pp, p) != E_OK) {
        pp->count = 0;
        return E_NOMEM;
      }
      // Stops before p++ could wrap past the largest page index and loop for ever.
      if (p == UINT32_MAX) break;
    }
  }
  return E_OK;
}

Status vxBufListAppendShared(BufList* list, const Buf* source, uint32_t offset, uint32_t count,
                             const VxPrivatePages* priv, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxBufListAppendShared");
  if (!list || !source) return es.ret(E_FAULT);
  const uint32_t srcLen = bufGetLength(source);
  // An offset at or past the source's end appends nothing and still succeeds.
  if (offset >= srcLen) return es.ret(E_OK);
  count = min32(count, srcLen - offset);
  // The free room of the tail page is private already.
  const uint32_t room = min32(bufListGetFreeRoom(list), count);
  Status st = E_OK;
  if (room > 0) st = bufListAppendBufRange(list, source, offset, room);
  offset += room;
  count -= room;
  if (st != E_OK || count == 0) return es.ret(st);
  if (!priv || priv->count == 0) return es.ret(bufListAppendBufRangeNoAvail(list, source, offset, count));
  // The list is page-aligned here: destination page k starts at list position k * 512.
  uint32_t page = bufListGetLength(list) >> BUFLIST_PAGE_SHIFT;
  // i always points at the first private page not below page, so priv->pages[i] - page is never
  // negative.
  uint32_t i = privLowerBound(priv, page);
  const uint8_t* data = bufGetData(source);
  while (count > 0 && st == E_OK) {
    if (i < priv->count && priv->pages[i] == page) {
      const uint32_t n = min32(count, BUFLIST_PAGE_SIZE);
      st = bufListAppendCopyMemNoAvail(list, data + offset, n);
      offset += n;
      count -= n;
      page++;
      i++;
      continue;
    }
    // Shared run up to the next private page (or the end).
    uint64_t run = uint64_t(count);
    if (i < priv->count) {
      uint64_t pagesToPriv = uint64_t(priv->pages[i]) - page;
      if (pagesToPriv * BUFLIST_PAGE_SIZE < run) run = pagesToPriv * BUFLIST_PAGE_SIZE;
    }
    st = bufListAppendBufRangeNoAvail(list, source, offset, uint32_t(run));
    offset += uint32_t(run);
    count -= uint32_t(run);
    page += uint32_t(run >> BUFLIST_PAGE_SHIFT);
  }
  return es.ret(st);
}

namespace {
Status appendPattern(BufList* list, uint32_t type, uint32_t period, uint32_t offset, uint32_t length,
                     const VxPrivatePages* priv, ErrorContext* ctx) {
  if (!list) return E_FAULT;
  if (!typeValid(type)) return E_NOTSUPPORTED;
  Buf* payload = vxTestPayloadBuf(type);
  const uint32_t size = bufGetLength(payload);
  period = vxTestBufEffectivePeriod(type, period);
  // Zero size, period or length give E_INVAL, and a period longer than the payload gives
  // E_NORESOURCES.
  if (size == 0 || period == 0 || length == 0) return E_INVAL;
  if (size < period) return E_NORESOURCES;
  // Starts inside the pattern at offset modulo period; period 1000, offset 2500, length 1200
  // append bytes 500-999 and then 0-699.
  uint32_t p = offset % period;
  Status st = E_OK;
  while (length > 0 && st == E_OK) {
    const uint32_t chunk = min32(length, period - p);
    st = vxBufListAppendShared(list, payload, p, chunk, priv, ctx);
    length -= chunk;
    p += chunk;
    if (p == period) p = 0;
  }
  return st;
}
}  // namespace

Status vxTestBufAppendTo(BufList* list, uint32_t type, uint32_t period, uint32_t offset, uint32_t length,
                         ErrorContext* ctx) {
  ErrorScope es(ctx, "vxTestBufAppendTo");
  return es.ret(appendPattern(list, type, period, offset, length, nullptr, ctx));
}

Status vxTestBufAppendToPriv(BufList* list, uint32_t type, uint32_t period, uint32_t offset, uint32_t length,
                             const VxPrivatePages* priv, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxTestBufAppendTo");
  return es.ret(appendPattern(list, type, period, offset, length, priv, ctx));
}

Status vxTestBufValidate(BufListPos cursor, uint32_t type, uint32_t period, uint32_t offset, uint32_t length,
                         uint32_t* valid, uint32_t* count, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxTestBufValidate");
  if (!valid || !count) return es.ret(E_FAULT);
  *valid = 0;
  *count = 0;
  if (!typeValid(type)) return es.ret(E_NOTSUPPORTED);
  Buf* payload = vxTestPayloadBuf(type);
  const uint32_t size = bufGetLength(payload);
  if (size == 0) return es.ret(E_NOIMPL);
  period = vxTestBufEffectivePeriod(type, period);
  if (period > size) return es.ret(E_NORESOURCES);
  BufList* l = cursor.list;
  if (period == 0 || length == 0 || !l) return es.ret(E_INVAL);
  uint32_t pos = cursor.pos;
  if (pos >= l->totalLength) return es.ret(E_INVAL);
  const uint8_t* pattern = bufGetData(payload);
  uint32_t p = offset % period;
  *valid = 1;
  while (*valid && length > 0 && pos < l->totalLength) {
    // Reads the list one page-sized piece at a time: the piece index is the position's page and o
    // is the offset inside it.
    const uint32_t index = pos >> BUFLIST_PAGE_SHIFT;
    const uint32_t o = pos & BUFLIST_PAGE_MASK;
    // A missing or short piece ends the walk with valid still 1 and count below the length asked
    // for.
    if (index >= l->pieceCount || l->pieces[index].length <= o) break;
    const BufListPiece& piece = l->pieces[index];
    // Each comparison stops at the end of the piece, of the remaining length, of the pattern
    // period, or of the list, whichever comes first.
    uint32_t chunk = min32(min32(piece.length - o, length), period - p);
    chunk = min32(chunk, l->totalLength - pos);
    *valid = memCmp(piece.data + o, pattern + p, chunk) == 0 ? 1 : 0;
    p += chunk;
    if (p == period) p = 0;
    pos += chunk;
    *count += chunk;
    length -= chunk;
  }
  return es.ret(E_OK);
}
