/*
 * Checks a buffer list whose piece table indexes its bytes by 512-byte page. Piece i starts at
 * byte 512*i and runs to the end of a contiguous span in one referenced buffer, so any position
 * maps to a piece by pos>>9. Each test builds lists with the append forms and compares them
 * against a plain byte vector through checkList. memfault is used to make chosen allocations fail,
 * and the tests check the status, the unchanged content and the reference counts on source
 * buffers. The fixture also checks that the shared empty body's reference count ends where it
 * began.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "failsweep.h"
#include "memfault.h"
#include "runtime/buf.h"
#include "runtime/buflist.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(uint32_t n, uint8_t seed) {
  Bytes b(n);
  // Byte i is seed + 7i + i/256, truncated to 8 bits. Since 7*256 wraps to 0, the i>>8 term is
  // what keeps bytes 256 or 512 apart from being equal, so a piece pointing one page off shows up.
  // For example, with seed 1, byte 0 is 1 and byte 256 is 2.
  for (uint32_t i = 0; i < n; ++i) b[i] = (uint8_t)(seed + i * 7 + (i >> 8));
  return b;
}

Bytes readAll(BufList* l) {
  Bytes out(l->totalLength);
  // Reads from position 0 and expects the full length back, so a short read fails the calling
  // test.
  EXPECT_EQ(bufListReadPos({l, 0}, out.data(), l->totalLength), l->totalLength);
  return out;
}

std::vector<uint32_t> pieceLengths(const BufList* l) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < l->pieceCount; ++i) v.push_back(l->pieces[i].length);
  return v;
}

// Checks the list's invariants and, when a model is given, its bytes (read
// both through bufListReadPos and run by run through the piece table, as the
// gather I/O does).
void checkList(const BufList* l, const Bytes* model = nullptr) {
  SCOPED_TRACE("checkList");
  const uint32_t total = l->totalLength;
  ASSERT_LE(l->bufCount, l->bufCapacity);
  ASSERT_LE(l->pieceCount, l->pieceCapacity);
  // There is exactly one piece per started page. For example, 1000 bytes gives 2 pieces, 1024
  // gives 2 and 1025 gives 3.
  ASSERT_EQ(l->pieceCount, (total + 511) / 512);
  for (uint32_t i = 0; i < l->bufCount; ++i) ASSERT_GE(l->bufs[i].body->refCount, 1u);
  for (uint32_t i = 0; i < l->pieceCount; ++i) {
    const BufListPiece& p = l->pieces[i];
    ASSERT_LT(p.bufferIndex, l->bufCount);
    const BufBody* b = l->bufs[p.bufferIndex].body;
    ASSERT_GE(p.data, b->data);
    ASSERT_LE(p.data + p.length, b->data + b->length) << "piece " << i;
    // Piece i begins at byte 512*i, so it may not reach past the list's total length.
    ASSERT_LE(512ull * i + p.length, total);
    if (i + 1 < l->pieceCount) {
      // Every piece but the last covers whole pages. A piece longer than 512 is a run that
      // continues, so the next piece must be the same buffer, 512 bytes on and 512 shorter, as in
      // 1536, 1024, 512.
      ASSERT_GE(p.length, 512u);
      ASSERT_EQ(p.length % 512, 0u);
      if (p.length > 512) {
        ASSERT_EQ(l->pieces[i + 1].bufferIndex, p.bufferIndex);
        ASSERT_EQ(l->pieces[i + 1].data, p.data + 512);
        ASSERT_EQ(l->pieces[i + 1].length, p.length - 512);
      }
    } else {
      // The last piece holds whatever is left after the full pages. When that is under a page, it
      // must sit at the start of a private 512-byte page.
      ASSERT_EQ(p.length, total - 512 * i);
      if (p.length < 512) {  // a private tail page
        ASSERT_TRUE(bufIsPrivate(&l->bufs[p.bufferIndex]));
        ASSERT_EQ(b->capacity, 512u);
        ASSERT_EQ(b->length, 512u);
        ASSERT_EQ(p.data, b->data);
      }
    }
  }
  const uint32_t rem = total % 512;
  // Free room is what the tail page still lacks. For example, a total of 1000 leaves 488 in the
  // tail and 24 free, while a total of 1024 leaves 0.
  ASSERT_EQ(bufListGetFreeRoom(l), rem ? 512 - rem : 0);
  if (!model) return;
  ASSERT_EQ(total, model->size());
  Bytes viaRead = readAll(const_cast<BufList*>(l));
  ASSERT_TRUE(viaRead == *model);
  Bytes viaRuns;
  // Walks run by run, as gather I/O would. Runs end on page boundaries except the last one, so
  // each step starts at offset 0 of piece pos>>9 and copies up to that piece's end.
  for (uint32_t pos = 0; pos < total;) {
    const BufListPiece& p = l->pieces[pos >> 9];
    const uint32_t o = pos & 511;
    viaRuns.insert(viaRuns.end(), p.data + o, p.data + p.length);
    pos += p.length - o;
  }
  ASSERT_TRUE(viaRuns == *model);
}

// An embedded list cleaned at scope end.
struct List {
  BufList l{};
  ~List() { bufListCleanup(&l); }
  // Overloading & lets tests pass &l straight to the list functions as a BufList*.
  BufList* operator&() { return &l; }
  BufList* operator->() { return &l; }
};

struct Handle {
  Buf* b = nullptr;
  // Allocates a Buf on construction and frees it at scope end. It converts to Buf* for the append
  // calls.
  Handle() { EXPECT_EQ(bufNew(&b), E_OK); }
  ~Handle() { bufDelete(b); }
  operator Buf*() const { return b; }
  Buf* operator->() const { return b; }
};

class BufListTest : public ::testing::Test {
 protected:
  // Records the shared empty body's count so TearDown can require that every reference taken on it
  // was dropped again.
  void SetUp() override { sharedCount_ = g_bufSharedEmpty.refCount; }
  void TearDown() override {
    // Reset comes first so that an injected failure cannot reach later allocations.
    memfault::reset();
    EXPECT_EQ(g_bufSharedEmpty.refCount, sharedCount_);
  }
  uint32_t sharedCount_ = 0;
};

TEST_F(BufListTest, NewDeleteCleanup) {
  // Null list arguments give E_FAULT. bufListDelete(nullptr) only has to return.
  EXPECT_EQ(bufListNew(nullptr), E_FAULT);
  bufListDelete(nullptr);
  EXPECT_EQ(bufListCleanup(nullptr), E_FAULT);
  BufList* l = nullptr;
  ASSERT_EQ(bufListNew(&l), E_OK);
  EXPECT_EQ(l->bufs, nullptr);
  EXPECT_EQ(l->bufCount | l->bufCapacity | l->pieceCount | l->pieceCapacity | l->totalLength, 0u);
  EXPECT_EQ(l->pieces, nullptr);
  const Bytes data = pattern(1300, 1);
  ASSERT_EQ(bufListAppendCopyMem(l, data.data(), 1300), E_OK);
  // After cleanup every table pointer and counter is zero, and the same struct accepts appends
  // again.
  ASSERT_EQ(bufListCleanup(l), E_OK);
  EXPECT_EQ(l->bufs, nullptr);
  EXPECT_EQ(l->pieces, nullptr);
  EXPECT_EQ(l->bufCount | l->bufCapacity | l->pieceCount | l->pieceCapacity | l->totalLength, 0u);
  ASSERT_EQ(bufListAppendCopyMem(l, data.data(), 700), E_OK);  // usable again
  Bytes first(data.begin(), data.begin() + 700);
  checkList(l, &first);
  bufListDelete(l);

  // The first allocation fails. l is pointed at a dummy beforehand to show that bufListNew writes
  // nullptr on failure.
  memfault::failAt(1);
  BufList dummy;
  l = &dummy;
  EXPECT_EQ(bufListNew(&l), E_NOMEM);
  EXPECT_EQ(l, nullptr);
}

// A list emptied with bufListClear and built again the same way allocates
// nothing: its tables and its tail page serve again; no byte of the earlier
// content shows.
TEST_F(BufListTest, ClearedListIsBuiltAgainWithoutAllocating) {
  List l;
  const Bytes a = pattern(1300, 1), b = pattern(1300, 2);
  Handle src;
  ASSERT_EQ(bufAppendMem(src, a.data(), 1300), E_OK);
  ASSERT_EQ(bufListAppendBufRange(&l, src, 0, 1024), E_OK);  // two shared pages
  ASSERT_EQ(bufListAppendCopyMem(&l, a.data() + 1024, 276), E_OK);
  // The table pointer is saved so the rebuilt list can be shown to use the same storage.
  const BufListPiece* pieces = l->pieces;
  bufListClear(&l);
  EXPECT_EQ(l->totalLength, 0u);
  EXPECT_EQ(l->pieceCount, 0u);
  EXPECT_EQ(src->body->refCount, 1u);  // the shared pages were let go
  // From here every allocation fails, so the E_OK results below prove that the second build
  // allocated nothing.
  memfault::failFrom(1);
  ASSERT_EQ(bufListAppendBufRange(&l, src, 0, 1024), E_OK);
  ASSERT_EQ(bufListAppendCopyMem(&l, b.data(), 100), E_OK);
  memfault::reset();
  EXPECT_EQ(l->pieces, pieces);
  Bytes want(a.begin(), a.begin() + 1024);
  want.insert(want.end(), b.begin(), b.begin() + 100);
  checkList(&l, &want);
  // A last block of one private page serves as a tail page too; clearing
  // twice, or an empty list, is harmless.
  bufListClear(&l);
  bufListClear(&l);
  ASSERT_EQ(bufListAppendEmpty(&l, 512), E_OK);
  bufListClear(&l);
  // After clearing a list whose last block was one private page, that page is kept as the spare
  // tail.
  EXPECT_NE(l->spareTail.body, nullptr);
  ASSERT_EQ(bufListAppendCopyMem(&l, b.data(), 10), E_OK);
  Bytes ten(b.begin(), b.begin() + 10);
  checkList(&l, &ten);
  bufListClear(nullptr);
}

TEST_F(BufListTest, NullArguments) {
  const uint8_t b[4] = {};
  Handle h;
  EXPECT_EQ(bufListAppendEmpty(nullptr, 1), E_FAULT);
  EXPECT_EQ(bufListAppendCopyMem(nullptr, b, 1), E_FAULT);
  EXPECT_EQ(bufListAppendRefMem(nullptr, b, 1), E_FAULT);
  EXPECT_EQ(bufListAppendBufRange(nullptr, h, 0, 1), E_FAULT);
  EXPECT_EQ(bufListAppendEmptyNoAvail(nullptr, 1), E_FAULT);
  EXPECT_EQ(bufListAppendCopyMemNoAvail(nullptr, b, 1), E_FAULT);
  EXPECT_EQ(bufListAppendRefMemNoAvail(nullptr, b, 1, 0), E_FAULT);
  EXPECT_EQ(bufListAppendBufRangeNoAvail(nullptr, h, 0, 1), E_FAULT);
  // A null source list with a null destination is still a fault.
  EXPECT_EQ(bufListAppendBufListRange(nullptr, {nullptr, 0}, 1), E_FAULT);
  List l;
  EXPECT_EQ(bufListAppendCopyMem(&l, nullptr, 1), E_FAULT);
  EXPECT_EQ(bufListAppendRefMem(&l, nullptr, 1), E_FAULT);
  EXPECT_EQ(bufListAppendCopyMemNoAvail(&l, nullptr, 600), E_FAULT);
  EXPECT_EQ(bufListAppendRefMemNoAvail(&l, nullptr, 600, 0), E_FAULT);
  EXPECT_EQ(bufListAppendBufRange(&l, nullptr, 0, 1), E_FAULT);
  EXPECT_EQ(bufListAppendBufRangeNoAvail(&l, nullptr, 0, 1), E_FAULT);
  // Zero bytes from no memory is nothing to do.
  EXPECT_EQ(bufListAppendCopyMem(&l, nullptr, 0), E_OK);
  EXPECT_EQ(bufListAppendRefMemNoAvail(&l, nullptr, 0, 0), E_OK);
  // A missing source list or a position past its end appends nothing.
  EXPECT_EQ(bufListAppendBufListRange(&l, {nullptr, 0}, 10), E_OK);
  // Position 0 of an empty list is already its end, so nothing is appended.
  EXPECT_EQ(bufListAppendBufListRange(&l, {&l, 0}, 10), E_OK);
  EXPECT_EQ(l->totalLength, 0u);
  // Reads and writes through a null list transfer zero bytes.
  EXPECT_EQ(bufListReadPos({nullptr, 0}, (void*)b, 4), 0u);
  EXPECT_EQ(bufListWritePos({nullptr, 0}, b, 4), 0u);
}

TEST_F(BufListTest, CopyThousandBytes) {
  List l;
  const Bytes data = pattern(1000, 3);
  ASSERT_EQ(bufListAppendCopyMem(&l, data.data(), 1000), E_OK);
  EXPECT_EQ(l->bufCount, 2u);
  // 1000 bytes becomes one whole page in the first block plus 488 in a separate tail page.
  EXPECT_EQ(pieceLengths(&l), (std::vector<uint32_t>{512, 488}));
  EXPECT_EQ(l->totalLength, 1000u);
  EXPECT_EQ(bufListGetFreeRoom(&l), 24u);
  EXPECT_EQ(l->bufs[0].body->capacity, 1024u);  // growth rule: 2 * 512
  EXPECT_EQ(l->bufs[1].body->capacity, 512u);   // tail page
  checkList(&l, &data);
}

TEST_F(BufListTest, EmptyBlocksHaveExactCapacity) {
  List l;
  ASSERT_EQ(bufListAppendEmpty(&l, 1100), E_OK);
  // 1100 = 1024 + 76. The first block's two pages form one run, so its pieces are 1024 and 512,
  // and a tail page holds 76.
  EXPECT_EQ(pieceLengths(&l), (std::vector<uint32_t>{1024, 512, 76}));
  EXPECT_EQ(l->bufs[0].body->capacity, 1024u);
  EXPECT_EQ(l->bufs[0].body->length, 1024u);
  // 76 + 436 = 512, so the same tail page is filled and no buffer is added.
  ASSERT_EQ(bufListAppendEmpty(&l, 436), E_OK);  // exactly fills the tail
  EXPECT_EQ(pieceLengths(&l), (std::vector<uint32_t>{1024, 512, 512}));
  EXPECT_EQ(l->bufCount, 2u);
  EXPECT_EQ(bufListGetFreeRoom(&l), 0u);
  checkList(&l);
}

TEST_F(BufListTest, RefThenPlainAppends) {
  const Bytes mem = pattern(1536, 9);
  List l;
  ASSERT_EQ(bufListAppendRefMem(&l, mem.data(), 1536), E_OK);
  EXPECT_EQ(l->bufCount, 1u);
  // One referenced buffer becomes a single run of three pages, with pieces at 0, 512 and 1024.
  EXPECT_EQ(pieceLengths(&l), (std::vector<uint32_t>{1536, 1024, 512}));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(l->pieces[i].data, mem.data() + 512 * i);  // nothing copied
  EXPECT_EQ(bufListGetFreeRoom(&l), 0u);
  checkList(&l, &mem);

  Bytes model = mem;
  const Bytes more = pattern(610, 77);
  ASSERT_EQ(bufListAppendCopyMem(&l, more.data(), 10), E_OK);
  EXPECT_EQ(pieceLengths(&l), (std::vector<uint32_t>{1536, 1024, 512, 10}));
  // The 600 referenced bytes first fill the tail's 502 free bytes by copying. The remaining 98 are
  // under a page, so they go into a new private tail. The total is 1536 + 512 + 98 = 2146.
  ASSERT_EQ(bufListAppendRefMem(&l, more.data() + 10, 600), E_OK);
  EXPECT_EQ(pieceLengths(&l), (std::vector<uint32_t>{1536, 1024, 512, 512, 98}));
  EXPECT_EQ(l->totalLength, 2146u);
  model.insert(model.end(), more.begin(), more.end());
  checkList(&l, &model);
}

TEST_F(BufListTest, RefMemSkipsAndReferencesWholePages) {
  const Bytes mem = pattern(2000, 5);
  List l;
  // Skipping 100 of 2000 leaves 1900 bytes. That is three whole pages (1536) referenced at mem+100
  // and 364 copied into a tail page.
  ASSERT_EQ(bufListAppendRefMemNoAvail(&l, mem.data(), 2000, 100), E_OK);
  EXPECT_EQ(pieceLengths(&l), (std::vector<uint32_t>{1536, 1024, 512, 364}));
  EXPECT_EQ(l->pieces[0].data, mem.data() + 100);
  EXPECT_NE(l->pieces[3].data, mem.data() + 100 + 1536);  // tail copied
  Bytes model(mem.begin() + 100, mem.end());
  checkList(&l, &model);
  // A skip at or past the size appends nothing.
  List e;
  EXPECT_EQ(bufListAppendRefMemNoAvail(&e, mem.data(), 10, 10), E_OK);
  // A skip equal to or beyond the size gives E_OK with no buffer added.
  EXPECT_EQ(bufListAppendRefMemNoAvail(&e, mem.data(), 10, 4000), E_OK);
  EXPECT_EQ(e->totalLength, 0u);
  EXPECT_EQ(e->bufCount, 0u);
}

TEST_F(BufListTest, NoAvailFormsRefuseFreeRoom) {
  List l;
  const Bytes d = pattern(600, 1);
  Handle h;
  ASSERT_EQ(bufAppendMem(h, d.data(), 600), E_OK);
  ASSERT_EQ(bufListAppendCopyMem(&l, d.data(), 10), E_OK);
  // With 502 free bytes in the tail, each NoAvail form returns E_BUG instead of appending, and a
  // zero-length append still succeeds.
  EXPECT_EQ(bufListAppendEmptyNoAvail(&l, 600), E_BUG);
  EXPECT_EQ(bufListAppendCopyMemNoAvail(&l, d.data(), 600), E_BUG);
  EXPECT_EQ(bufListAppendRefMemNoAvail(&l, d.data(), 600, 0), E_BUG);
  EXPECT_EQ(bufListAppendBufRangeNoAvail(&l, h, 0, 600), E_BUG);
  EXPECT_EQ(bufListAppendEmptyNoAvail(&l, 0), E_OK);
  Bytes model(d.begin(), d.begin() + 10);
  checkList(&l, &model);
  // A count of 1 shows that the refused BufRange append kept no reference to h.
  EXPECT_EQ(h->body->refCount, 1u);
}

TEST_F(BufListTest, TotalLengthNeverWraps) {
  const Bytes d = pattern(512, 1);
  List l;
  ASSERT_EQ(bufListAppendCopyMem(&l, d.data(), 512), E_OK);
  // Whole pages of outside memory are only referenced, so nothing is read
  // before the size is refused.
  EXPECT_EQ(bufListAppendRefMem(&l, d.data(), UINT32_MAX - 100), E_NOMEM);
  Handle h;
  ASSERT_EQ(bufAppendMem(h, d.data(), 5), E_OK);
  // 5 + UINT32_MAX would also wrap, and the buffer keeps its 5 bytes.
  EXPECT_EQ(bufAppendMem(h, d.data(), UINT32_MAX), E_NOMEM);
  EXPECT_EQ(bufGetLength(h), 5u);
  Bytes model = d;
  checkList(&l, &model);
}

TEST_F(BufListTest, TableGrowthDoubles) {
  List l;
  const Bytes d = pattern(512, 1);
  std::vector<uint32_t> caps;
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(bufListAppendCopyMem(&l, d.data(), 512), E_OK);
    caps.push_back(l->pieceCapacity);
    EXPECT_EQ(l->bufCapacity, l->pieceCapacity);
  }
  // Each append adds one page, so the table grows only when full. The 3rd append needs 3 slots and
  // gets 4, the 5th gets 8 and the 9th gets 16.
  EXPECT_EQ(caps, (std::vector<uint32_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
}

TEST_F(BufListTest, BufRangeSharesWholePages) {
  const Bytes d = pattern(3000, 2);
  Handle src;
  ASSERT_EQ(bufAppendMem(src, d.data(), 3000), E_OK);
  BufBody* body = src->body;
  List l;
  // Bytes 100..1123 are two whole pages taken by reference, which raises body's count to 2. The
  // last 176 are copied into a tail page.
  ASSERT_EQ(bufListAppendBufRange(&l, src, 100, 1200), E_OK);  // 1024 shared + 176 copied
  EXPECT_EQ(body->refCount, 2u);
  EXPECT_EQ(pieceLengths(&l), (std::vector<uint32_t>{1024, 512, 176}));
  EXPECT_EQ(l->pieces[0].data, body->data + 100);
  Bytes model(d.begin() + 100, d.begin() + 1300);
  checkList(&l, &model);

  // The source changing afterwards does not change the list.
  ASSERT_EQ(bufAppendMem(src, "tail", 4), E_OK);
  // The body is shared, so appending to src moves src to a new body and leaves the list's bytes
  // untouched.
  EXPECT_NE(src->body, body);
  EXPECT_EQ(body->refCount, 1u);  // the list is its only holder now
  ASSERT_EQ(bufRealloc(src, 0), E_OK);
  checkList(&l, &model);

  // Clipping to the source's length; an offset past it appends nothing.
  ASSERT_EQ(bufAppendMem(src, d.data(), 700), E_OK);
  // src holds 700 bytes, so offset 690 with count 1000 yields only 10 bytes.
  ASSERT_EQ(bufListAppendBufRange(&l, src, 690, 1000), E_OK);
  model.insert(model.end(), d.begin() + 690, d.begin() + 700);
  ASSERT_EQ(bufListAppendBufRange(&l, src, 700, 10), E_OK);
  // An offset at or past the source's length appends nothing, even at the largest offset.
  ASSERT_EQ(bufListAppendBufRange(&l, src, 0xFFFFFFFFu, 10), E_OK);
  checkList(&l, &model);
}

TEST_F(BufListTest, BufListRangeSharesBlocks) {
  const Bytes d = pattern(5000, 4);
  List src;
  ASSERT_EQ(bufListAppendCopyMem(&src, d.data(), 300), E_OK);
  ASSERT_EQ(bufListAppendRefMem(&src, d.data() + 300, 2700), E_OK);
  Bytes srcModel(d.begin(), d.begin() + 3000);
  checkList(&src, &srcModel);

  struct Case {
    uint32_t pos, count;
  };
  // Each case starts after 33 copied bytes, so the first source bytes must fill tail room. Counts
  // past the end are clipped, so {1000, 5000} yields 2000.
  for (Case c : {Case{0, 3000}, Case{212, 2000}, Case{1000, 5000}, Case{2999, 1}, Case{512, 1024}}) {
    SCOPED_TRACE(testing::Message() << "pos " << c.pos << " count " << c.count);
    List l;
    ASSERT_EQ(bufListAppendCopyMem(&l, d.data() + 4000, 33), E_OK);
    ASSERT_EQ(bufListAppendBufListRange(&l, {&src, c.pos}, c.count), E_OK);
    Bytes model(d.begin() + 4000, d.begin() + 4033);
    // This is the number of bytes the append is expected to take after clipping to the source's
    // 3000.
    const uint32_t n = std::min(c.count, 3000 - c.pos);
    model.insert(model.end(), srcModel.begin() + c.pos, srcModel.begin() + c.pos + n);
    checkList(&l, &model);
  }

  // From a page boundary into an empty list: whole pages are shared, not copied.
  List l;
  // Position 512 is piece 1 of the source. With no tail room to fill, the first piece points at
  // the same memory as the source's piece.
  ASSERT_EQ(bufListAppendBufListRange(&l, {&src, 512}, 2048), E_OK);
  EXPECT_EQ(l->pieces[0].data, src->pieces[1].data);
  checkList(&l);
  checkList(&src, &srcModel);
}

TEST_F(BufListTest, AppendRangeOfItself) {
  const Bytes d = pattern(1300, 8);
  List l;
  ASSERT_EQ(bufListAppendCopyMem(&l, d.data(), 1300), E_OK);
  Bytes model = d;
  for (uint32_t pos : {0u, 700u, 1290u}) {
    // The expected length is taken before the call, because the list grows while it appends from
    // itself. The all-ones count is clipped to the end as it stood.
    const uint32_t n = l->totalLength - pos;
    ASSERT_EQ(bufListAppendBufListRange(&l, {&l, pos}, 0xFFFFFFFFu), E_OK);
    Bytes part(model.begin() + pos, model.begin() + pos + n);
    model.insert(model.end(), part.begin(), part.end());
    checkList(&l, &model);
  }
}

TEST_F(BufListTest, ReadAndWriteAtPosition) {
  const Bytes mem = pattern(1536, 6);
  List l;
  ASSERT_EQ(bufListAppendCopyMem(&l, mem.data(), 1536), E_OK);
  Bytes out(2000, 0xEE);
  // From 100, only 1536 - 100 = 1436 bytes exist, and the byte after them keeps its fill value.
  EXPECT_EQ(bufListReadPos({&l, 100}, out.data(), 2000), 1436u);
  EXPECT_TRUE(std::equal(mem.begin() + 100, mem.end(), out.begin()));
  EXPECT_EQ(out[1436], 0xEE);
  EXPECT_EQ(bufListReadPos({&l, 1536}, out.data(), 10), 0u);
  EXPECT_EQ(bufListReadPos({&l, 0xFFFFFFFFu}, out.data(), 10), 0u);

  const Bytes w = pattern(700, 99);
  // A write at the end position writes nothing.
  EXPECT_EQ(bufListWritePos({&l, 1536}, w.data(), 10), 0u);
  EXPECT_EQ(bufListWritePos({&l, 1000}, w.data(), 700), 536u);  // never extends
  // Bytes 500..519 cross from the first page into the second.
  EXPECT_EQ(bufListWritePos({&l, 500}, w.data(), 20), 20u);     // across a page
  Bytes model = mem;
  std::copy(w.begin(), w.begin() + 536, model.begin() + 1000);
  std::copy(w.begin(), w.begin() + 20, model.begin() + 500);
  checkList(&l, &model);
}

TEST_F(BufListTest, WriteCopiesSharedBytesFirst) {
  const Bytes d = pattern(2048, 1);
  const Bytes outside = pattern(1024, 50);
  const Bytes outsideCopy = outside;
  Handle src;
  ASSERT_EQ(bufAppendMem(src, d.data(), 2048), E_OK);
  List l;
  ASSERT_EQ(bufListAppendCopyMem(&l, d.data(), 512), E_OK);        // private
  ASSERT_EQ(bufListAppendBufRange(&l, src, 0, 2048), E_OK);        // shared
  ASSERT_EQ(bufListAppendRefMem(&l, outside.data(), 1024), E_OK);  // outside memory
  // The layout is 512 private bytes, then src's 2048 at 512..2559, then outside memory at
  // 2560..3583.
  Bytes model(d.begin(), d.begin() + 512);
  model.insert(model.end(), d.begin(), d.end());
  model.insert(model.end(), outside.begin(), outside.end());

  // Private bytes are written in place, without allocating.
  memfault::failFrom(1);
  EXPECT_EQ(bufListWritePos({&l, 10}, "ab", 2), 2u);
  memfault::reset();
  model[10] = 'a';
  model[11] = 'b';

  const uint8_t stamp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // This write lands in the shared range, so those bytes become the list's own before being
  // changed.
  EXPECT_EQ(bufListWritePos({&l, 512 + 1500}, stamp, 8), 8u);
  // 2560 + 1020 leaves only 4 bytes before the end at 3584.
  EXPECT_EQ(bufListWritePos({&l, 2560 + 1020}, stamp, 8), 4u);
  std::copy(stamp, stamp + 8, model.begin() + 512 + 1500);
  std::copy(stamp, stamp + 4, model.begin() + 2560 + 1020);
  checkList(&l, &model);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), bufGetData(src)));  // source untouched
  // After the write the list no longer holds a reference to src's body, and neither src nor the
  // outside memory has changed.
  EXPECT_EQ(src->body->refCount, 1u);
  EXPECT_TRUE(outside == outsideCopy);

  // A failed copy stops the write where it could not go on.
  Handle src2;
  ASSERT_EQ(bufAppendMem(src2, d.data(), 1024), E_OK);
  List m;
  ASSERT_EQ(bufListAppendCopyMem(&m, d.data(), 512), E_OK);
  ASSERT_EQ(bufListAppendBufRange(&m, src2, 0, 1024), E_OK);
  memfault::failAt(1);
  // Bytes 508..511 are private and are written. Byte 512 starts the shared range, whose copy needs
  // the first allocation, which fails, so the call returns 4.
  EXPECT_EQ(bufListWritePos({&m, 508}, stamp, 8), 4u);  // 4 private bytes, then stop
  memfault::reset();
  Bytes mm(d.begin(), d.begin() + 512);
  mm.insert(mm.end(), d.begin(), d.begin() + 1024);
  std::copy(stamp, stamp + 4, mm.begin() + 508);
  checkList(&m, &mm);
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 1024, bufGetData(src2)));
}

// Every append form under every allocation failure: the list's content stays
// as it was, it stays valid, and it can still be appended to and cleaned.
TEST_F(BufListTest, AllocationFailuresLeaveListUnchanged) {
  const Bytes d = pattern(4096, 11);
  Handle src;
  ASSERT_EQ(bufAppendMem(src, d.data(), 4096), E_OK);
  List other;
  ASSERT_EQ(bufListAppendCopyMem(&other, d.data(), 700), E_OK);
  ASSERT_EQ(bufListAppendRefMem(&other, d.data() + 700, 2000), E_OK);
  const Bytes otherModel(d.begin(), d.begin() + 2700);

  struct Op {
    const char* name;
    std::function<Status(BufList*)> run;
    std::function<Bytes()> bytes;  // what a successful run appends
    bool noAvail;
  };
  // Each op appends 1300 bytes or more, so it needs several pages, a tail and table growth. Some
  // also need a reference on src or on other's buffers.
  const Op ops[] = {
      {"Empty", [](BufList* l) { return bufListAppendEmpty(l, 1300); }, nullptr, false},
      {"CopyMem", [&](BufList* l) { return bufListAppendCopyMem(l, d.data(), 1300); },
       [&] { return Bytes(d.begin(), d.begin() + 1300); }, false},
      {"RefMem", [&](BufList* l) { return bufListAppendRefMem(l, d.data(), 1300); },
       [&] { return Bytes(d.begin(), d.begin() + 1300); }, false},
      {"BufRange", [&](BufList* l) { return bufListAppendBufRange(l, src, 7, 1300); },
       [&] { return Bytes(d.begin() + 7, d.begin() + 1307); }, false},
      {"BufListRange",
       [&](BufList* l) {
         return bufListAppendBufListRange(l, {&other, 300}, 2100);
       },
       [&] { return Bytes(otherModel.begin() + 300, otherModel.begin() + 2400); }, false},
      {"EmptyNoAvail", [](BufList* l) { return bufListAppendEmptyNoAvail(l, 1300); }, nullptr, true},
      {"CopyMemNoAvail", [&](BufList* l) { return bufListAppendCopyMemNoAvail(l, d.data(), 1300); },
       [&] { return Bytes(d.begin(), d.begin() + 1300); }, true},
      {"RefMemNoAvail", [&](BufList* l) { return bufListAppendRefMemNoAvail(l, d.data(), 1400, 100); },
       [&] { return Bytes(d.begin() + 100, d.begin() + 1400); }, true},
      {"BufRangeNoAvail", [&](BufList* l) { return bufListAppendBufRangeNoAvail(l, src, 3, 1300); },
       [&] { return Bytes(d.begin() + 3, d.begin() + 1303); }, true},
  };
  struct Start {
    const char* name;
    uint32_t copied;  // bytes copied in before the operation
  };
  // The starts cover three cases: no tail, a tail with room, and exactly two full pages with no
  // room.
  const Start starts[] = {{"empty", 0}, {"partial tail", 100}, {"no room", 1024}};

  for (const Op& op : ops) {
    for (const Start& s : starts) {
      // NoAvail forms return E_BUG when the tail has room, so they only run from starts with no
      // free room.
      if (op.noAvail && s.copied % 512) continue;
      SCOPED_TRACE(testing::Message() << op.name << " on " << s.name);
      const uint32_t srcCount = src->body->refCount;
      // Each call fails allocation number n. The callback returns whether the injected failure
      // fired, and at least one failure must occur, so every op allocates something.
      const uint32_t failures = failEachAllocation([&](uint32_t n) {
        List l;
        EXPECT_EQ(bufListAppendCopyMem(&l, d.data() + 2000, s.copied), E_OK);
        Bytes model(d.begin() + 2000, d.begin() + 2000 + s.copied);
        memfault::failAt(n);
        const Status st = op.run(&l);
        const bool fired = memfault::fired();
        memfault::reset();
        if (fired) {
          // A failed append must leave the model's bytes exactly as they were; only success
          // extends it.
          EXPECT_EQ(st, E_NOMEM);
        } else {
          EXPECT_EQ(st, E_OK);
          if (op.bytes) {
            Bytes add = op.bytes();
            model.insert(model.end(), add.begin(), add.end());
          } else {
            // An empty block's bytes are not specified, so the model takes them from a read-back
            // and still checks length and structure.
            model.resize(model.size() + 1300);
            Bytes got = readAll(&l);
            std::copy(got.begin() + s.copied, got.end(), model.begin() + s.copied);
          }
        }
        checkList(&l, &model);
        // Still usable after the failure.
        EXPECT_EQ(bufListAppendCopyMem(&l, "z", 1), E_OK);
        model.push_back('z');
        checkList(&l, &model);
        return fired;
      });
      EXPECT_GE(failures, 1u);
      // Whether the op failed or succeeded, the list from that iteration is gone, so src's count
      // must be back where it started.
      EXPECT_EQ(src->body->refCount, srcCount);
    }
  }
  checkList(&other, &otherModel);
}

// Random appends, writes and self-appends against a plain byte vector.
TEST_F(BufListTest, RandomOperationsMatchModel) {
  // A fixed seed makes every run repeat the same sequence.
  std::mt19937 rng(12345);
  const Bytes d = pattern(8192, 13);
  Handle src;
  ASSERT_EQ(bufAppendMem(src, d.data(), 8192), E_OK);
  auto pick = [&](uint32_t max) { return std::uniform_int_distribution<uint32_t>(0, max)(rng); };
  for (int round = 0; round < 40; ++round) {
    List l;
    Bytes model;
    for (int step = 0; step < 30; ++step) {
      // One time in four, the size is a whole 0, 512 or 1024 bytes, to reach page-aligned paths.
      // Otherwise it is any size from 0 to 1600.
      const uint32_t n = pick(3) == 0 ? pick(2) * 512 : pick(1600);
      // The offset keeps off + n within the 8192 source bytes.
      const uint32_t off = pick(8192 - n);
      // NoAvail forms are chosen only when the tail is full, since they return E_BUG otherwise.
      const bool room = bufListGetFreeRoom(&l) != 0;
      switch (pick(7)) {
        case 0:
          ASSERT_EQ(bufListAppendCopyMem(&l, d.data() + off, n), E_OK);
          model.insert(model.end(), d.begin() + off, d.begin() + off + n);
          break;
        case 1:
          // Skipping off of off + n bytes appends the same n bytes that the plain form would.
          ASSERT_EQ(room ? bufListAppendRefMem(&l, d.data() + off, n)
                         : bufListAppendRefMemNoAvail(&l, d.data(), off + n, off),
                    E_OK);
          model.insert(model.end(), d.begin() + off, d.begin() + off + n);
          break;
        case 2:
          ASSERT_EQ(room ? bufListAppendBufRange(&l, src, off, n) : bufListAppendBufRangeNoAvail(&l, src, off, n),
                    E_OK);
          model.insert(model.end(), d.begin() + off, d.begin() + off + n);
          break;
        case 3: {
          ASSERT_EQ(bufListAppendEmpty(&l, n), E_OK);
          model.resize(model.size() + n);
          // The new block is filled right away, so the model never depends on its unspecified
          // bytes.
          const uint32_t w = bufListWritePos({&l, (uint32_t)model.size() - n}, d.data() + off, n);
          ASSERT_EQ(w, n);
          std::copy(d.begin() + off, d.begin() + off + n, model.end() - n);
          break;
        }
        case 4:
        case 5: {
          if (model.empty()) break;
          const uint32_t pos = pick((uint32_t)model.size() - 1);
          const uint32_t cnt = pick(3000);
          const uint32_t got = std::min<uint32_t>(cnt, (uint32_t)model.size() - pos);
          // The list appends a range of itself. got is the count clipped to the list's length
          // before the call.
          ASSERT_EQ(bufListAppendBufListRange(&l, {&l, pos}, cnt), E_OK);
          Bytes part(model.begin() + pos, model.begin() + pos + got);
          model.insert(model.end(), part.begin(), part.end());
          break;
        }
        case 6:
          // The list is cleared on one draw in four, so most rounds build long lists.
          if (pick(3) != 0) break;
          bufListClear(&l);
          model.clear();
          break;
        default: {
          if (model.empty()) break;
          const uint32_t pos = pick((uint32_t)model.size() - 1);
          const uint32_t w = bufListWritePos({&l, pos}, d.data() + off, n);
          // Writes never extend the list, so only the bytes up to its end are written.
          ASSERT_EQ(w, std::min<uint32_t>(n, (uint32_t)model.size() - pos));
          std::copy(d.begin() + off, d.begin() + off + w, model.begin() + pos);
          break;
        }
      }
      ASSERT_NO_FATAL_FAILURE(checkList(&l, &model));
      // No write through the list may reach src's shared body.
      ASSERT_TRUE(std::equal(d.begin(), d.end(), bufGetData(src)));  // never written through
    }
  }
  EXPECT_EQ(src->body->refCount, 1u);
}

}  // namespace
