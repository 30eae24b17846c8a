// Test payload store, pattern append by reference and run-wise validation.
#include <gtest/gtest.h>

#include <vector>

#include "engine/vxtestbuf.h"

namespace {
// Each test starts from a freshly initialised payload store and ends by cleaning it up, so a
// payload set in one test never reaches the next.
struct Payloads : ::testing::Test {
  void SetUp() override { ASSERT_EQ(vxTestBufInit(), E_OK); }
  void TearDown() override { vxTestBufCleanup(); }

  // Makes the type's payload `size` bytes of i * 7 + 3.
  static void setPattern(uint32_t type, uint32_t size) {
    // The store keeps its own reference to the body (see SetSharesTheBytesAndChecksType), so the
    // local buffer can be cleaned up right after the set.
    Buf b;
    bufInit(&b);
    std::vector<uint8_t> v(size);
    for (uint32_t i = 0; i < size; ++i) v[i] = uint8_t(i * 7 + 3);
    ASSERT_EQ(bufAppendMem(&b, v.data(), size), E_OK);
    ASSERT_EQ(vxTestBufSet(type, &b), E_OK);
    bufCleanup(&b);
  }
  // Flattens the list's pieces into one contiguous vector by reading its whole length from
  // position 0.
  static std::vector<uint8_t> bytes(BufList* l) {
    std::vector<uint8_t> v(bufListGetLength(l));
    bufListReadPos(BufListPos{l, 0}, v.data(), uint32_t(v.size()));
    return v;
  }
  // Expected byte at pattern index i, the same formula setPattern writes: pat(0) = 3, pat(1) = 10,
  // pat(37) = uint8_t(262) = 6.
  static uint8_t pat(uint32_t i) { return uint8_t(i * 7 + 3); }
};
}  // namespace

// Type 1 starts as 8192 zero bytes; types 2 and 3 start empty, with type 2 allowed to grow to
// 49152 bytes; types 0 and 4 lie outside the store and give no buffer.
TEST_F(Payloads, InitialStore) {
  EXPECT_EQ(vxTestBufGetSize(1), 8192u);
  EXPECT_EQ(vxTestBufGetSize(2), 0u);
  EXPECT_EQ(vxTestBufGetSize(3), 0u);
  EXPECT_EQ(vxTestBufGetMaxSize(1), 8192u);
  EXPECT_EQ(vxTestBufGetMaxSize(2), 49152u);
  EXPECT_EQ(vxTestBufGetMaxSize(3), 0u);
  EXPECT_EQ(vxTestBufGetMaxSize(4), 0u);
  EXPECT_EQ(vxTestPayloadBuf(0), nullptr);
  EXPECT_EQ(vxTestPayloadBuf(4), nullptr);
  const uint8_t* d = bufGetData(vxTestPayloadBuf(1));
  for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(d[i], 0) << i;
  EXPECT_EQ(vxTestBufInit(), E_OK);  // a second call changes nothing
  EXPECT_EQ(vxTestBufGetSize(1), 8192u);
}

// Set refuses types 0 and 4 with E_INVAL and takes type 3 by sharing the caller's body. The stored
// payload still reads "abc" after the caller's cleanup. Once the store is cleaned up, Set answers
// E_NOTINITIALIZED until it is initialised again.
TEST_F(Payloads, SetSharesTheBytesAndChecksType) {
  Buf b;
  bufInit(&b);
  ASSERT_EQ(bufPrintStr(&b, "abc"), E_OK);
  EXPECT_EQ(vxTestBufSet(0, &b), E_INVAL);
  EXPECT_EQ(vxTestBufSet(4, &b), E_INVAL);
  ASSERT_EQ(vxTestBufSet(3, &b), E_OK);
  EXPECT_EQ(vxTestPayloadBuf(3)->body, b.body);
  EXPECT_EQ(vxTestBufGetSize(3), 3u);
  bufCleanup(&b);
  EXPECT_STREQ(bufGetStr(vxTestPayloadBuf(3)), "abc");
  vxTestBufCleanup();
  Buf c;
  bufInit(&c);
  EXPECT_EQ(vxTestBufSet(1, &c), E_NOTINITIALIZED);
}

TEST_F(Payloads, WindowWrapsAtThePatternEnd) {
  // 500 bytes starting 92 bytes before the end of an 8192-byte pattern.
  setPattern(1, 8192);
  BufList l;
  bufListInit(&l);
  // With the whole payload as the period, 8192 - 8100 = 92 bytes remain before the end. The other
  // 408 bytes continue from pattern index 0.
  ASSERT_EQ(vxTestBufAppendTo(&l, 1, VX_PERIOD_WHOLE, 8100, 500), E_OK);
  auto v = bytes(&l);
  ASSERT_EQ(v.size(), 500u);
  for (uint32_t i = 0; i < 92; ++i) ASSERT_EQ(v[i], pat(8100 + i)) << i;
  for (uint32_t i = 92; i < 500; ++i) ASSERT_EQ(v[i], pat(i - 92)) << i;
  bufListCleanup(&l);
}

TEST_F(Payloads, PeriodRepeatsOnlyThePatternStart) {
  setPattern(2, 49152);
  BufList l;
  bufListInit(&l);
  // Offset 1500 in a 1000-byte period starts at 500, so byte 500 of the result is pat(0). Only the
  // first 1000 bytes of the 49152-byte payload are ever read.
  ASSERT_EQ(vxTestBufAppendTo(&l, 2, 1000, 1500, 2600), E_OK);  // starts at 500 within the period
  auto v = bytes(&l);
  ASSERT_EQ(v.size(), 2600u);
  for (uint32_t i = 0; i < 2600; ++i) ASSERT_EQ(v[i], pat((500 + i) % 1000)) << i;
  bufListCleanup(&l);
}

TEST_F(Payloads, LargeWindowsAreReferencedNotCopied) {
  setPattern(2, 49152);
  Buf* payload = vxTestPayloadBuf(2);
  const uint32_t before = payload->body->refCount;
  BufList l;
  bufListInit(&l);
  ASSERT_EQ(vxTestBufAppendTo(&l, 2, VX_PERIOD_WHOLE, 0, 40960), E_OK);
  // One block sharing the payload's body: 80 pieces, one buffer slot.
  EXPECT_EQ(l.pieceCount, 80u);
  // 40960 bytes in 80 pieces is 512 bytes a piece, all held through a single buffer slot. The
  // body's refCount rising by one shows that slot references the payload rather than copying it.
  EXPECT_EQ(l.bufCount, 1u);
  EXPECT_EQ(l.bufs[0].body, payload->body);
  EXPECT_EQ(payload->body->refCount, before + 1);
  // Replacing the payload keeps the list's bytes alive.
  setPattern(2, 100);
  auto v = bytes(&l);
  // Sampling every 997th byte is enough to show the old body's bytes outlived the replacement of
  // the payload.
  for (uint32_t i = 0; i < 40960; i += 997) ASSERT_EQ(v[i], pat(i)) << i;
  bufListCleanup(&l);
}

TEST_F(Payloads, PrivatePagesTakeWritesWithoutTouchingThePayload) {
  setPattern(2, 49152);
  Buf* payload = vxTestPayloadBuf(2);
  BufList l;
  bufListInit(&l);
  const uint8_t head[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(bufListAppendCopyMem(&l, head, sizeof head), E_OK);
  // Written later: a 4-byte field straddling pages 3/4 and 8 bytes in page 40.
  const VxWriteRange ranges[] = {{2046, 2050}, {20480, 20488}};
  VxPrivatePages pp;
  vxPrivatePagesInit(&pp);
  ASSERT_EQ(vxPrivatePagesSet(&pp, ranges, 2), E_OK);
  ASSERT_EQ(pp.count, 3u);
  ASSERT_EQ(vxTestBufAppendToPriv(&l, 2, VX_PERIOD_WHOLE, 0, 40000, &pp), E_OK);
  // 10 bytes of head plus the 40000-byte window.
  ASSERT_EQ(bufListGetLength(&l), 40010u);
  const uint8_t stamp[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  std::vector<BufBody*> shared;
  for (uint32_t i = 0; i < l.bufCount; ++i)
    if (l.bufs[i].body == payload->body) shared.push_back(l.bufs[i].body);
  EXPECT_EQ(shared.size(), 3u);  // three shared blocks around the two private stretches
  // These writes land in the private copies; the loop over all 49152 payload bytes below proves
  // the shared body was not written.
  EXPECT_EQ(bufListWritePos(BufListPos{&l, 2046}, stamp, 4), 4u);
  EXPECT_EQ(bufListWritePos(BufListPos{&l, 20480}, stamp, 8), 8u);
  // The shared blocks are still shared: nothing was privatised by the writes.
  uint32_t stillShared = 0;
  for (uint32_t i = 0; i < l.bufCount; ++i) stillShared += l.bufs[i].body == payload->body;
  EXPECT_EQ(stillShared, 3u);
  const uint8_t* p = bufGetData(payload);
  for (uint32_t i = 0; i < 49152; ++i) ASSERT_EQ(p[i], pat(i)) << i;
  auto v = bytes(&l);
  for (uint32_t i = 0; i < 40010; ++i) {
    // Expected list bytes: head, then the pattern shifted by the 10 head bytes, overridden by the
    // two stamps.
    uint8_t want = i < 10 ? head[i] : pat(i - 10);
    if (i >= 2046 && i < 2050) want = stamp[i - 2046];
    if (i >= 20480 && i < 20488) want = stamp[i - 20480];
    ASSERT_EQ(v[i], want) << i;
  }
  vxPrivatePagesCleanup(&pp);
  bufListCleanup(&l);
}

// Checks run in this order: a null list gives E_FAULT before the bad type 9 is looked at. Then
// come an unknown type, an empty payload, a zero period, a zero length, and a period of 8193,
// larger than type 1's 8192 bytes. A refused append adds nothing to the list.
TEST_F(Payloads, AppendChecksInOrder) {
  BufList l;
  bufListInit(&l);
  EXPECT_EQ(vxTestBufAppendTo(nullptr, 9, 0, 0, 0), E_FAULT);
  EXPECT_EQ(vxTestBufAppendTo(&l, 4, 100, 0, 10), E_NOTSUPPORTED);
  EXPECT_EQ(vxTestBufAppendTo(&l, 2, 100, 0, 10), E_INVAL);  // empty payload
  EXPECT_EQ(vxTestBufAppendTo(&l, 1, 0, 0, 10), E_INVAL);
  EXPECT_EQ(vxTestBufAppendTo(&l, 1, 100, 0, 0), E_INVAL);
  EXPECT_EQ(vxTestBufAppendTo(&l, 1, 8193, 0, 10), E_NORESOURCES);
  EXPECT_EQ(bufListGetLength(&l), 0u);
  bufListCleanup(&l);
}

TEST_F(Payloads, ValidateComparesRuns) {
  setPattern(2, 49152);
  BufList l;
  bufListInit(&l);
  ASSERT_EQ(vxTestBufAppendTo(&l, 2, 1000, 300, 5000), E_OK);
  // 9 is a sentinel, so the asserts show that Validate really wrote both outputs.
  uint32_t valid = 9, count = 9;
  EXPECT_EQ(vxTestBufValidate(BufListPos{&l, 0}, 2, 1000, 300, 5000, &valid, &count), E_OK);
  EXPECT_EQ(valid, 1u);
  EXPECT_EQ(count, 5000u);
  // From the middle, with the matching offset.
  EXPECT_EQ(vxTestBufValidate(BufListPos{&l, 1234}, 2, 1000, 1534, 100, &valid, &count), E_OK);
  EXPECT_EQ(valid, 1u);
  // A window that differs in its last byte.
  const uint8_t x = uint8_t(pat((300 + 4999) % 1000) ^ 0xFF);
  ASSERT_EQ(bufListWritePos(BufListPos{&l, 4999}, &x, 1), 1u);
  EXPECT_EQ(vxTestBufValidate(BufListPos{&l, 0}, 2, 1000, 300, 5000, &valid, &count), E_OK);
  EXPECT_EQ(valid, 0u);
  // A wrong offset fails at the first run.
  EXPECT_EQ(vxTestBufValidate(BufListPos{&l, 0}, 2, 1000, 301, 100, &valid, &count), E_OK);
  EXPECT_EQ(valid, 0u);
  // Received bytes shorter than asked: compared as far as they go.
  EXPECT_EQ(vxTestBufValidate(BufListPos{&l, 4900}, 2, 1000, 200, 500, &valid, &count), E_OK);
  EXPECT_EQ(count, 100u);
  bufListCleanup(&l);
}

TEST_F(Payloads, ValidateChecksInOrder) {
  BufList l;
  bufListInit(&l);
  ASSERT_EQ(bufListAppendEmpty(&l, 100), E_OK);
  uint32_t valid, count;
  BufListPos at{&l, 0};
  // Unlike AppendTo, the period's upper bound (8193) is checked before the zero period and zero
  // length. A null list or a position at the list's end (100 of 100) is E_INVAL.
  EXPECT_EQ(vxTestBufValidate(at, 1, 10, 0, 10, nullptr, &count), E_FAULT);
  EXPECT_EQ(vxTestBufValidate(at, 0, 10, 0, 10, &valid, &count), E_NOTSUPPORTED);
  EXPECT_EQ(vxTestBufValidate(at, 2, 10, 0, 10, &valid, &count), E_NOIMPL);  // before any SetPayload
  EXPECT_EQ(vxTestBufValidate(at, 1, 8193, 0, 10, &valid, &count), E_NORESOURCES);
  EXPECT_EQ(vxTestBufValidate(at, 1, 0, 0, 10, &valid, &count), E_INVAL);
  EXPECT_EQ(vxTestBufValidate(at, 1, 10, 0, 0, &valid, &count), E_INVAL);
  EXPECT_EQ(vxTestBufValidate(BufListPos{nullptr, 0}, 1, 10, 0, 10, &valid, &count), E_INVAL);
  EXPECT_EQ(vxTestBufValidate(BufListPos{&l, 100}, 1, 10, 0, 10, &valid, &count), E_INVAL);
  bufListCleanup(&l);
}
