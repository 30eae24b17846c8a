// Tagged encoding: the encoder's element forms, the decoder's enter/leave
// and step-over rules, the bounds it keeps on hostile input, and the
// configuration values built on them.
#include <gtest/gtest.h>

#include "codec_util.h"
#include "memfault.h"

namespace {

// g_btagSizeValue is indexed by tag minus 0x80 and gives each value tag's fixed value size. Index
// 6 (tag 0x86) is 4, which is why "86 00 00 01 02" carries 258 in four big-endian bytes. Index 14
// (tag 0x8E) is 6: four address bytes and two port bytes. Every index from 15 up, meaning tags
// 0x8F through 0xFF, must have size 0.
TEST(MsgConsts, SizeTable) {
  const uint32_t want[15] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 1, 4, 8, 4, 4, 6};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(g_btagSizeValue[i], want[i]) << "tag 0x" << std::hex << 0x80 + i;
  for (int i = 15; i < 128; ++i) EXPECT_EQ(g_btagSizeValue[i], 0u);
}

// Tags below 0x80 open a structure whose 4-byte big-endian length counts only the content after
// the header. Tags from 0x80 up are followed by exactly their table size in value bytes.
TEST(MsgEncoder, ElementForms) {
  struct Case {
    const char* what;
    Status (*fn)(MsgEncoder*);
    const char* want;
  } cases[] = {
      {"empty structure 0x05",
       [](MsgEncoder* e) {
         // End is called only when begin succeeded; otherwise begin's own status is returned, so a
         // failure is not reported as an unbalanced end.
         Status st = msgEncodeStructBegin(e, 5);
         return st == E_OK ? msgEncodeStructEnd(e) : st;
       },
       "05 00 00 00 00"},
      {"uint32 258", [](MsgEncoder* e) { return msgEncodeUInt32(e, 258); }, "86 00 00 01 02"},
      {"bool true", [](MsgEncoder* e) { return msgEncodeBool(e, 1); }, "89 01"},
      {"bool 7 is written as 1", [](MsgEncoder* e) { return msgEncodeBool(e, 7); }, "89 01"},
      {"bool false", [](MsgEncoder* e) { return msgEncodeBool(e, 0); }, "89 00"},
      {"sint8 -2", [](MsgEncoder* e) { return msgEncodeSInt8(e, -2); }, "81 FE"},
      {"sint16 -2", [](MsgEncoder* e) { return msgEncodeSInt16(e, -2); }, "83 FF FE"},
      {"sint32 -2", [](MsgEncoder* e) { return msgEncodeSInt32(e, -2); }, "85 FF FF FF FE"},
      {"uint64 high half first", [](MsgEncoder* e) { return msgEncodeUInt64(e, 0x0102030405060708ull); },
       "88 01 02 03 04 05 06 07 08"},
      {"sint64 -1", [](MsgEncoder* e) { return msgEncodeSInt64(e, -1); }, "87 FF FF FF FF FF FF FF FF"},
      {"status", [](MsgEncoder* e) { return msgEncodeStatus(e, E_BADMSG); }, "8A 00 00 00 25"},
      {"time",
       [](MsgEncoder* e) {
         // Both words go out big-endian in the order given: 0x11223344, then 999999 = 0x000F423F.
         TimeValue t{0x11223344, 999999};
         return msgEncodeTime(e, &t);
       },
       "8B 11 22 33 44 00 0F 42 3F"},
      {"bytes", [](MsgEncoder* e) { return msgEncodeBytesMem(e, "abc", 3); }, "8C 00 00 00 03 61 62 63"},
      {"list of two uint16",
       [](MsgEncoder* e) {
         // A list header carries the item count (2), not a byte length. The items are ordinary
         // elements and no end call closes the list.
         Status st = msgEncodeListBegin(e, 2);
         if (st == E_OK) st = msgEncodeUInt16(e, 1);
         if (st == E_OK) st = msgEncodeUInt16(e, 2);
         return st;
       },
       "8D 00 00 00 02 84 00 01 84 00 02"},
      {"address 10.0.0.1:80",
       [](MsgEncoder* e) {
         Address* a = nullptr;
         EXPECT_EQ(addressNew(&a, SOCK_DOMAIN_INET), E_OK);
         setAddress(a, 0x0A000001, 80);
         Status st = msgEncodeAddress(e, a);
         addressDelete(a);
         return st;
       },
       "8E 0A 00 00 01 00 50"},
      {"unset address",
       [](MsgEncoder* e) {
         Address* a = nullptr;
         // An address with domain 0 encodes as the bare size-0 tag 0x80, the same as a null
         // address.
         EXPECT_EQ(addressNew(&a, 0), E_OK);
         Status st = msgEncodeAddress(e, a);
         addressDelete(a);
         return st;
       },
       "80"},
      {"null address", [](MsgEncoder* e) { return msgEncodeAddress(e, nullptr); }, "80"},
      {"nested structures",
       [](MsgEncoder* e) {
         // Outer length 9 = inner header 5 + inner content 2 (89 01) + trailing UINT8 2 (82 09).
         // The inner length is patched to 2 before the outer one is.
         Status st = msgEncodeStructBegin(e, 1);
         if (st == E_OK) st = msgEncodeStructBegin(e, 2);
         if (st == E_OK) st = msgEncodeBool(e, 1);
         if (st == E_OK) st = msgEncodeStructEnd(e);
         if (st == E_OK) st = msgEncodeUInt8(e, 9);
         if (st == E_OK) st = msgEncodeStructEnd(e);
         return st;
       },
       "01 00 00 00 09 02 00 00 00 02 89 01 82 09"},
      {"empty element of a value tag keeps its size", [](MsgEncoder* e) { return msgEncodeEmpty(e, 0x86); },
       "86 00 00 00 00"},
      {"empty element of an unassigned tag", [](MsgEncoder* e) { return msgEncodeEmpty(e, 0x90); }, "90"},
  };
  for (const Case& c : cases) {
    Status st;
    // Comparing hex strings rather than raw bytes makes a mismatch readable in the failure
    // message.
    Bytes got = encodeWith(c.fn, &st);
    EXPECT_EQ(st, E_OK) << c.what;
    EXPECT_EQ(toHex(got), toHex(hex(c.want))) << c.what;
  }
}

TEST(MsgEncoder, EndWithoutBeginIsABug) {
  Buffer out;
  MsgStackEncoder enc(out.get());
  // An end with no open structure reports E_BUG. A zero-initialised encoder with no buffer reports
  // E_FAULT on any write.
  EXPECT_EQ(msgEncodeStructEnd(enc.get()), E_BUG);
  MsgEncoder none{};
  EXPECT_EQ(msgEncodeUInt8(&none, 1), E_FAULT);
}

TEST(MsgEncoder, HeapFormOwnsItsBuffer) {
  EXPECT_EQ(msgEncoderNew(nullptr), E_FAULT);
  MsgEncoder* e = nullptr;
  ASSERT_EQ(msgEncoderNew(&e), E_OK);
  // The encoder takes the buffer created here and frees it on delete, together with whatever
  // structures are still open. Deleting null is accepted.
  ASSERT_EQ(bufNew(&e->buffer), E_OK);
  EXPECT_EQ(msgEncodeStructBegin(e, 3), E_OK);
  EXPECT_EQ(msgEncodeStructBegin(e, 4), E_OK);
  msgEncoderDelete(e);  // buffer and open array freed (ASan checks)
  msgEncoderDelete(nullptr);

  MsgDecoder* d = nullptr;
  EXPECT_EQ(msgDecoderNew(nullptr), E_FAULT);
  ASSERT_EQ(msgDecoderNew(&d), E_OK);
  // A new decoder starts at position 0 and depth 0.
  EXPECT_EQ(d->position, 0u);
  EXPECT_EQ(d->depth, 0);
  ASSERT_EQ(bufNew(&d->buffer), E_OK);
  msgDecoderDelete(d);
}

// A structure length patched while another holder shares the body must not
// change that holder's bytes.
TEST(MsgEncoder, PatchesOnlyItsOwnCopy) {
  Buffer out;
  Buffer other;
  MsgStackEncoder enc(out.get());
  ASSERT_EQ(msgEncodeStructBegin(enc.get(), 7), E_OK);
  ASSERT_EQ(msgEncodeUInt8(enc.get(), 1), E_OK);
  // Releasing other's own body first means overwriting the pointer drops nothing still held.
  bufCleanup(other.get());
  other.get()->body = out.get()->body;  // share the body
  // The count now records two holders, so the destruction of each Buffer is balanced. The end
  // below must then patch a private copy: out shows length 2, while other keeps the placeholder 0
  // that begin wrote.
  ++out.get()->body->refCount;
  ASSERT_EQ(msgEncodeStructEnd(enc.get()), E_OK);
  EXPECT_EQ(toHex(out.bytes()), "07 00 00 00 02 82 01");
  EXPECT_EQ(toHex(other.bytes()), "07 00 00 00 00 82 01");
}

TEST(MsgEncoder, AllocationFailuresReportNoMem) {
  Buffer out;
  // Each run clears out first, so every attempt starts from an empty buffer and its status is
  // returned to the sweep.
  expectNoMemSweep("nested structures", [&] {
    out.clear();
    MsgStackEncoder enc(out.get());
    Status st = msgEncodeStructBegin(enc.get(), 1);
    for (int i = 0; i < 3 && st == E_OK; ++i) st = msgEncodeStructBegin(enc.get(), 2);
    for (int i = 0; i < 40 && st == E_OK; ++i) st = msgEncodeUInt32(enc.get(), uint32_t(i));
    for (int i = 0; i < 4 && st == E_OK; ++i) st = msgEncodeStructEnd(enc.get());
    return st;
  });
  // Deeper than the encoder holds in itself: the open structures move to a
  // heap array, at any depth.
  expectNoMemSweep("deeply nested structures", [&] {
    out.clear();
    MsgStackEncoder enc(out.get());
    Status st = E_OK;
    // Three times the inline capacity forces the open-structure list onto the heap, and beyond its
    // first growth.
    for (uint32_t i = 0; i < 3 * MSG_ENCODER_INLINE_OPEN && st == E_OK; ++i) st = msgEncodeStructBegin(enc.get(), 3);
    if (st == E_OK) st = msgEncodeUInt8(enc.get(), 9);
    for (uint32_t i = 0; i < 3 * MSG_ENCODER_INLINE_OPEN && st == E_OK; ++i) st = msgEncodeStructEnd(enc.get());
    return st;
  });
  // After the sweep, out holds the last run's bytes. The expected form is built inside out by
  // wrapping 82 09 in one structure of tag 3 per level.
  Bytes deep{0x82, 9};
  for (uint32_t i = 0; i < 3 * MSG_ENCODER_INLINE_OPEN; ++i) deep = S(3, deep);
  EXPECT_EQ(toHex(out.bytes()), toHex(deep));
  out.clear();
  MsgStackEncoder enc(out.get());
  // Failing the first allocation makes begin fail. It must leave the buffer empty rather than
  // holding a partial 5-byte header.
  memfault::failAt(1);
  EXPECT_EQ(msgEncodeStructBegin(enc.get(), 1), E_NOMEM);
  memfault::reset();
  EXPECT_EQ(out.bytes().size(), 0u) << "a failed begin appends nothing";
}

TEST(MsgDecoder, EnterAndLeave) {
  // structure 0x05 { uint8 7, bool 1 } then uint32 258
  TestDecoder d(hex("05 00 00 00 04 82 07 89 01 86 00 00 01 02"));
  // The saved start lets msgDecodeEndTag find the header again when leaving.
  uint32_t start = d->position;
  EXPECT_EQ(msgDecodeBeginTag(d.get()), 5u);
  EXPECT_EQ(d->position, 5u);
  EXPECT_EQ(d->depth, 1);
  EXPECT_EQ(msgDecodeUInt8(d.get()), 7u);
  EXPECT_EQ(msgDecodeBool(d.get()), 1u);
  EXPECT_EQ(d->depth, 1);
  // Leaving jumps to start + 5 + declared length, 0 + 5 + 4 = 9, however far the reads inside
  // went.
  msgDecodeEndTag(d.get(), start);
  EXPECT_EQ(d->depth, 0);
  EXPECT_EQ(d->position, 9u);
  EXPECT_EQ(msgDecodeUInt32(d.get()), 258u);
  EXPECT_EQ(d->position, 14u);
  EXPECT_FALSE(d->malformed);
}

TEST(MsgDecoder, ScalarsAndAddress) {
  TestDecoder d(
      hex("81 FE 84 12 34 85 FF FF FF FE 88 01 02 03 04 05 06 07 08 8A 00 00 00 01 "
          "8E C0 A8 01 02 13 89 80 8E 0A 00 00 01 00 50 86 00 00 00 01"));
  // A UINT8 read of a SINT8 element returns 0 but still consumes it, since the next read finds
  // 0x1234. A tag mismatch does not set malformed.
  EXPECT_EQ(msgDecodeUInt8(d.get()), 0u) << "SINT8 is not UINT8";
  EXPECT_EQ(msgDecodeUInt16(d.get()), 0x1234u);
  EXPECT_EQ(msgDecodeSInt32(d.get()), -2);
  EXPECT_EQ(msgDecodeUInt64(d.get()), 0x0102030405060708ull);
  EXPECT_EQ(msgDecodeStatus(d.get()), E_OK);
  Address* a = nullptr;
  ASSERT_EQ(addressNew(&a, 0), E_OK);
  msgDecodeAddress(d.get(), a);
  EXPECT_EQ(addressGetDomain(a), SOCK_DOMAIN_INET);
  EXPECT_EQ(addressIp4GetAddrUInt32(a), 0xC0A80102u);
  EXPECT_EQ(addressGetPortUInt16(a), 5001);
  msgDecodeAddress(d.get(), a);  // BTAG_NONE
  EXPECT_EQ(addressGetDomain(a), 0u);
  msgDecodeAddress(d.get(), nullptr);  // consumed only
  // The UINT32 element is consumed and the address is left unset, so the position ends at the
  // buffer length.
  msgDecodeAddress(d.get(), a);        // UINT32 where an address is expected
  EXPECT_EQ(addressGetDomain(a), 0u);
  addressDelete(a);
  EXPECT_EQ(d->position, bufGetLength(d.buf.get()));
  EXPECT_FALSE(d->malformed);
}

TEST(MsgDecoder, UnassignedTagIsOneByte) {
  TestDecoder d(hex("90 86 00 00 00 05"));
  // 0x90 has size 0, so the mismatched element is consumed as its single tag byte.
  EXPECT_EQ(msgDecodeUInt32(d.get()), 0u);
  EXPECT_EQ(d->position, 1u);
  EXPECT_EQ(msgDecodeUInt32(d.get()), 5u);
}

TEST(MsgDecoder, SkipNestedListsRestoresDepth) {
  // list[ list[uint8 1, bytes "ab"], struct{...}, 0x90 ] then uint32 9
  Bytes inner = hex("8D 00 00 00 02 82 01 8C 00 00 00 02 61 62");
  // The outer list claims three items: the inner list, a structure with tag 0x22, and the bare
  // 0x90.
  Bytes bytes = hex("8D 00 00 00 03") + inner + S(0x22, "86 00 00 00 01") + hex("90 86 00 00 00 09");
  TestDecoder d(bytes);
  // Depth is preset to 3 to show that stepping over leaves it as found. The return value equals 3
  // both here and in the zero-count call.
  d->depth = 3;
  EXPECT_EQ(msgDecoderSkipListElements(d.get(), 1), 3);
  // Everything but the trailing 5-byte UINT32 is stepped over.
  EXPECT_EQ(d->position, bytes.size() - 5);
  EXPECT_EQ(msgDecodeUInt32(d.get()), 9u);
  EXPECT_FALSE(d->malformed);
  EXPECT_EQ(msgDecoderSkipListElements(d.get(), 0), 3);
}

TEST(MsgDecoder, MissingSize) {
  Buffer b(hex("01 00 00 00 0A 00 00 00 00 00 00 00 00 00 00"));
  MsgDecoder d = msgDecoderOn(b.get());
  // The second argument is the count of bytes arrived. With 3, the 5-byte header still lacks 2.
  // With 5, the header declares 10 content bytes. With 15, all are present. With 0, the header
  // itself is missing.
  EXPECT_EQ(msgDecoderGetMissingSize(&d, 3), 2u);
  EXPECT_EQ(msgDecoderGetMissingSize(&d, 5), 10u);
  EXPECT_EQ(msgDecoderGetMissingSize(&d, 15), 0u);
  EXPECT_EQ(msgDecoderGetMissingSize(&d, 0), 5u);
  d.position = 10;
  EXPECT_EQ(msgDecoderGetMissingSize(&d, 15), 0u) << "5 bytes at 10: 00 00 00 00 00, an empty structure";
  d.position = 20;
  // At position 20 with 15 bytes arrived, the result is 5.
  EXPECT_EQ(msgDecoderGetMissingSize(&d, 15), 5u);
  // A length near 2^32 is reported, not overflowed.
  Buffer big(hex("01 FF FF FF FF"));
  MsgDecoder d2 = msgDecoderOn(big.get());
  // 5 + 0xFFFFFFFF would wrap in 32 bits, so the result saturates at 0xFFFFFFFF.
  EXPECT_EQ(msgDecoderGetMissingSize(&d2, 5), 0xFFFFFFFFu);
  // Bytes the buffer does not hold have not arrived.
  EXPECT_EQ(msgDecoderGetMissingSize(&d2, 100), 0xFFFFFFFFu);
}

// Hostile input: whatever the declared sizes, reads stay inside the buffer
// (ASan checks), the decoder is marked malformed, and a sound outer element
// is still stepped over whole.
TEST(MsgDecoder, BoundsOfElements) {
  struct Case {
    const char* what;
    Bytes bytes;
    // In each case the position clamps to the buffer end or to the end of the last whole item. For
    // example, a byte string that claims 9 bytes stops at 6, the buffer length.
    uint32_t endAfterOneElement;  // where stepping over the first element ends
  } cases[] = {
      {"truncated scalar", hex("86 00 00"), 3},
      {"truncated structure header", hex("05 00 00"), 3},
      {"structure longer than the buffer", hex("05 00 00 00 10 89 01"), 7},
      {"byte string longer than the buffer", hex("8C 00 00 00 09 61"), 6},
      {"byte string with a length near 2^32", hex("8C FF FF FF FE 61 62"), 7},
      {"list count beyond the bytes left", hex("8D 00 00 00 05 90 90 90 90"), 9},
      {"list count near 2^32", hex("8D FF FF FF FF 90"), 6},
      {"list whose item is truncated", hex("8D 00 00 00 02 90 86 00"), 8},
  };
  for (const Case& c : cases) {
    TestDecoder d(c.bytes);
    // Each case steps over one top-level element; depth must return to 0 even when nested items
    // were cut short.
    msgDecoderSkipListElements(d.get(), 1);
    EXPECT_TRUE(d->malformed) << c.what;
    EXPECT_EQ(d->position, c.endAfterOneElement) << c.what;
    EXPECT_EQ(d->depth, 0) << c.what;
  }
}

TEST(MsgDecoder, ReadsStopAtTheEndOfTheStructure) {
  // structure of 2 content bytes whose first field claims 4 value bytes; the
  // following uint32 outside it must not be read as that field's value.
  Bytes bytes = hex("05 00 00 00 02 86 00 86 00 00 00 07");
  TestDecoder d(bytes);
  uint32_t start = d->position;
  EXPECT_EQ(msgDecodeBeginTag(d.get()), 5u);
  // The structure holds only "86 00", so the 4-byte value is refused and the UINT32 with value 7
  // after the structure is not read as its value.
  EXPECT_EQ(msgDecodeUInt32(d.get()), 0u);
  EXPECT_TRUE(d->malformed);
  EXPECT_EQ(msgDecodeBeginTag(d.get()), BTAG_NONE) << "nothing left in the structure";
  // This end is paired with the begin that returned BTAG_NONE. The outer end below still lands at
  // 0 + 5 + 2 = 7.
  msgDecodeEndTag(d.get(), d->position);
  msgDecodeEndTag(d.get(), start);
  EXPECT_EQ(d->position, 7u) << "just past the intact outer structure";
  EXPECT_EQ(msgDecodeUInt32(d.get()), 7u);
  EXPECT_EQ(d->depth, 0);
}

// A field read where its structure has ended is absent: value 0, nothing
// consumed, not malformed. Outside a structure, or as a list item the list
// claims, the same read is malformed.
TEST(MsgDecoder, FieldPastItsStructureIsAbsent) {
  TestDecoder d(hex("05 00 00 00 02 82 07 86 00 00 00 09"));
  uint32_t start = d->position;
  EXPECT_EQ(msgDecodeBeginTag(d.get()), 5u);
  EXPECT_EQ(msgDecodeUInt8(d.get()), 7u);
  // The structure's 2 bytes are used up, so this read is absent: 0, position stays 7, and
  // malformed is unchanged.
  EXPECT_EQ(msgDecodeUInt32(d.get()), 0u);
  Address* a = nullptr;
  ASSERT_EQ(addressNew(&a, 0), E_OK);
  // Setting a domain first shows that an absent address is actively reset to 0, not just left
  // alone.
  addressReset(a, SOCK_DOMAIN_INET);
  msgDecodeAddress(d.get(), a);
  EXPECT_EQ(addressGetDomain(a), 0u) << "an absent address is unset";
  addressDelete(a);
  Buffer into;
  EXPECT_EQ(msgDecodeBytes(d.get(), into.get()), E_OK);
  // The callback returns E_BUG, so the E_OK result also shows it was never called.
  EXPECT_EQ(msgDecodeList(d.get(), [] { return E_BUG; }), E_OK) << "an absent list has no items";
  EXPECT_EQ(d->position, 7u);
  EXPECT_EQ(d->depth, 1);
  EXPECT_FALSE(d->malformed);
  msgDecodeEndTag(d.get(), start);
  EXPECT_EQ(msgDecodeUInt32(d.get()), 9u);
  EXPECT_FALSE(d->malformed);
  // At the top level there is no enclosing structure to make a field absent, so running off the
  // buffer is malformed.
  EXPECT_EQ(msgDecodeUInt32(d.get()), 0u) << "past the buffer at the top level";
  EXPECT_TRUE(d->malformed);

  // A list of two items inside a structure that holds only the first.
  TestDecoder l(S(5, "8D 00 00 00 02 82 01"));
  start = l->position;
  msgDecodeBeginTag(l.get());
  int items = 0;
  // The callback runs for both claimed items. The second item's read fails inside the structure,
  // and since the list claimed it, this is malformed rather than absent.
  msgDecodeList(l.get(), [&] {
    ++items;
    msgDecodeUInt8(l.get());
    return E_OK;
  });
  EXPECT_EQ(items, 2);
  EXPECT_TRUE(l->malformed);
  msgDecodeEndTag(l.get(), start);
  // Leaving goes to 0 + 5 + 7 = 12 whatever the list reads did.
  EXPECT_EQ(l->position, 12u);
}

TEST(MsgDecoder, ByteStringMustFitItsStructure) {
  // The structure's 6 content bytes hold the 5-byte string header and one byte. The string claims
  // 5 bytes, which the buffer holds but the structure does not.
  Bytes bytes = hex("05 00 00 00 06 8C 00 00 00 05 61 62 63 64 65");
  TestDecoder d(bytes);
  Buffer into;
  uint32_t start = d->position;
  msgDecodeBeginTag(d.get());
  EXPECT_EQ(msgDecodeBytes(d.get(), into.get()), E_OK);
  EXPECT_TRUE(d->malformed);
  EXPECT_EQ(into.bytes().size(), 0u);
  msgDecodeEndTag(d.get(), start);
  // Nothing is copied, and leaving still lands at 5 + 6 = 11.
  EXPECT_EQ(d->position, 11u);
}

TEST(MsgDecoder, CallerLimitBoundsTheTopLevel) {
  // The buffer holds stale bytes beyond what has arrived.
  TestDecoder d(hex("8C 00 00 00 04 61 62 63 64"));
  // The limit stands in for the arrived length. The string would end at 9, past 7, so it is
  // refused even though the buffer holds those bytes.
  d->limit = 7;
  Buffer into;
  EXPECT_EQ(msgDecodeBytes(d.get(), into.get()), E_OK);
  EXPECT_TRUE(d->malformed);
  EXPECT_EQ(into.bytes().size(), 0u);
  EXPECT_LE(d->position, 7u);
}

TEST(MsgDecoder, NestingIsBounded) {
  // 10000 lists inside one another: stepping over them must not recurse
  // without bound.
  const int n = 10000;
  Bytes bytes;
  // Each level is a list claiming one item. The single 0x90 at the bottom is never reached,
  // because stepping over stops at the depth bound and marks the input malformed.
  for (int i = 0; i < n; ++i) bytes = bytes + hex("8D 00 00 00 01");
  bytes.push_back(0x90);
  TestDecoder d(bytes);
  msgDecoderSkipListElements(d.get(), 1);
  EXPECT_TRUE(d->malformed);
  EXPECT_EQ(d->depth, 0);

  // Entering elements deeper than the bound gives BTAG_NONE.
  Bytes deep;
  // Wrapping MSG_DECODER_MAX_DEPTH + 5 times nests empty tag-1 structures five levels past the
  // bound.
  for (int i = 0; i < MSG_DECODER_MAX_DEPTH + 5; ++i) deep = S(1, deep);
  TestDecoder d2(deep);
  for (int i = 0; i < MSG_DECODER_MAX_DEPTH; ++i) {
    ASSERT_FALSE(d2->malformed);
    msgDecodeBeginTag(d2.get());
  }
  EXPECT_EQ(msgDecodeBeginTag(d2.get()), BTAG_NONE);
  EXPECT_TRUE(d2->malformed);
}

TEST(MsgDecoder, ListCountBeyondTheBytesAllocatesNothing) {
  MsgList<uint32_t> list{};
  // The count 0x7FFFFFFF far exceeds the 3 bytes left, so it is refused before any storage is
  // sized from it.
  TestDecoder d(hex("8D 7F FF FF FF 84 00 01"));
  // From here every allocation fails. fired() staying false proves none was attempted, not merely
  // that one failed.
  memfault::failFrom(1);  // any allocation would fail the test below
  EXPECT_EQ(msgDecodeUInt16List(d.get(), &list), E_OK);
  EXPECT_FALSE(memfault::fired());
  memfault::reset();
  EXPECT_TRUE(d->malformed);
  EXPECT_EQ(list.count, 0u);
  msgListFree(&list);
}

TEST(MsgList, GrowthAndPop) {
  MsgList<uint32_t> l{};
  // Capacity starts at 1 and doubles whenever a push finds the list full: 1, 2, 4, 4, 8.
  uint32_t caps[] = {1, 2, 4, 4, 8};
  for (uint32_t i = 0; i < 5; ++i) {
    uint32_t* e = msgListPush(&l);
    ASSERT_NE(e, nullptr);
    *e = i;
    EXPECT_EQ(l.capacity, caps[i]);
  }
  // Pop returns the last element, 4, and drops count to 4.
  EXPECT_EQ(*msgListPop(&l), 4u);
  EXPECT_EQ(l.count, 4u);
  memfault::failAt(1);
  l.count = l.capacity = 4;
  ++l.count;  // full again (5 of 8 would not be); force growth
  l.capacity = 5;
  // With count equal to capacity, the push must grow, and the injected failure makes it return
  // null without changing count.
  EXPECT_EQ(msgListPush(&l), nullptr);
  memfault::reset();
  EXPECT_EQ(l.count, 5u) << "a failed push leaves the list as it was";
  msgListFree(&l);
  // After free, pop on the empty list returns null.
  EXPECT_EQ(msgListPop(&l), nullptr);
}

// ---- configuration values ----

struct CfgCase {
  const char* what;
  CfgVal value;
  const char* wire;
};

CfgVal cfg(uint32_t kind, std::initializer_list<uint32_t> words = {}) {
  CfgVal v;
  cfgValInit(&v, kind);
  // The words fill successive uint32 slots starting at payloadSize.period. So {2, 16} for a
  // validation offset gives UINT8 2 and UINT32 16 on the wire.
  uint32_t* w = &v.payloadSize.period;
  for (uint32_t x : words) *w++ = x;
  return v;
}

TEST(CfgVal, EncodesAndDecodesEveryKind) {
  CfgVal ts = cfg(CFG_TIMESTAMP32, {16, 90000});
  // 90000 is 0x15F90. The 64-bit base time is written as 88 followed by its high word 1, then its
  // low word 2.
  ts.timestamp32.baseTime = 0x0000000100000002ull;
  const CfgCase cases[] = {
      {"data rate 1 Mbit/s", cfg(CFG_DATA_RATE, {1000000, 125000, 1000}),
       "08 00 00 00 0F 86 00 0F 42 40 86 00 01 E8 48 86 00 00 03 E8"},
      {"validation offset, type 2 at 16", cfg(CFG_VALIDATION_OFFSET, {2, 16}), "02 00 00 00 07 82 02 86 00 00 00 10"},
      {"payload size", cfg(CFG_PAYLOAD_SIZE, {49152}), "01 00 00 00 05 86 00 00 C0 00"},
      {"seq16", cfg(CFG_VALIDATION_SEQ16, {1, 2, 3, 4, 5}),
       "03 00 00 00 19 86 00 00 00 01 86 00 00 00 02 86 00 00 00 03 86 00 00 00 04 86 00 00 00 05"},
      {"seq32", cfg(CFG_VALIDATION_SEQ32, {6, 7, 8, 9, 10}),
       "04 00 00 00 19 86 00 00 00 06 86 00 00 00 07 86 00 00 00 08 86 00 00 00 09 86 00 00 00 0A"},
      {"offset field", cfg(CFG_VALIDATION_OFFSET_FIELD, {12}), "05 00 00 00 05 86 00 00 00 0C"},
      {"timestamp32", ts, "06 00 00 00 13 86 00 00 00 10 86 00 01 5F 90 88 00 00 00 01 00 00 00 02"},
      {"timestamp64", cfg(CFG_TIMESTAMP64, {8}), "07 00 00 00 05 86 00 00 00 08"},
      {"kind 0", cfg(0), "00 00 00 00 00"},
      {"kind 12", cfg(12), "0C 00 00 00 00"},
      {"kind 0x7F", cfg(0x7F), "7F 00 00 00 00"},
      {"kind 0x90 as a bare value tag", cfg(0x90), "90"},
      {"kind 0x86 as a bare value tag", cfg(0x86), "86 00 00 00 00"},
  };
  for (const CfgCase& c : cases) {
    Bytes wire = hex(c.wire);
    // Kinds 0, 12 and 0x7F encode as empty structures. 0x90 and 0x86 follow msgEncodeEmpty's rule
    // for value tags.
    EXPECT_EQ(toHex(encodeCfg(&c.value)), toHex(wire)) << c.what;
    CfgVal got;
    uint32_t end = 0;
    EXPECT_EQ(decodeCfg(&got, wire, &end), E_OK) << c.what;
    // Decoding must consume exactly one value, ending at the wire's length.
    EXPECT_EQ(end, wire.size()) << c.what;
    // The decoded value must match byte for byte, including the slots a kind does not use.
    EXPECT_EQ(memcmp(&got, &c.value, sizeof got), 0) << c.what;
  }
}

TEST(CfgVal, ForwardCompatibility) {
  struct Case {
    const char* what;
    Bytes wire;
    CfgVal want;
  } cases[] = {
      {"kind 7 field as UINT16", S(7, "84 00 10"), cfg(7, {0})},
      {"kind 1 with a second field", S(1, "86 00 00 00 05 86 00 00 00 06"), cfg(1, {5})},
      {"kind 2 with UINT32 where UINT8 is expected", S(2, "86 00 00 00 02 86 00 00 00 10"), cfg(2, {0, 16})},
      {"kind 6 trailing list and unknown tag",
       S(6,
         "86 00 00 00 01 86 00 00 00 02 88 00 00 00 00 00 00 00 03 "
         "8D 00 00 00 01 90 F0"),
       [] {
         CfgVal v = cfg(6, {1, 2});
         v.timestamp32.baseTime = 3;
         return v;
       }()},
      {"kind 12 with content", S(12, "86 00 00 00 01"), cfg(12)},
      // Fields past the end of the structure are absent.
      {"data rate carrying only the rate", S(8, "86 00 00 00 01"), cfg(8, {1, 0, 0})},
      {"sequence value carrying two fields", S(3, "86 00 00 00 01 86 00 00 00 02"), cfg(3, {1, 2, 0, 0, 0})},
      {"timestamp without its base time", S(6, "86 00 00 00 01 86 00 00 00 02"), cfg(6, {1, 2})},
      {"validation offset without fields", S(2, ""), cfg(2, {0, 0})},
  };
  for (const Case& c : cases) {
    CfgVal got;
    uint32_t end = 0;
    // A trailing UINT32 99 (0x63) is appended. The end must stop before it, showing each value is
    // left at its own structure's end.
    EXPECT_EQ(decodeCfg(&got, c.wire + hex("86 00 00 00 63"), &end), E_OK) << c.what;
    // Extra fields, lists and unknown tags inside the structure are stepped over, and mismatched
    // or missing fields come back as 0.
    EXPECT_EQ(end, c.wire.size()) << c.what;
    EXPECT_EQ(memcmp(&got, &c.want, sizeof got), 0) << c.what;
  }
}

TEST(CfgVal, MalformedIsRefused) {
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"field runs past the structure", hex("01 00 00 00 03 86 00 00 00 05")},
      {"last field cut inside its value", S(8, "86 00 00 00 01 86 00 00")},
      {"length past the buffer", hex("01 00 00 00 20 86 00 00 00 05")},
      {"nothing at all", {}},
  };
  for (const Case& c : cases) {
    CfgVal got;
    // Each case is refused with E_BADMSG, whether a field overruns its structure, a value is cut
    // short, a length exceeds the buffer, or the input is empty.
    EXPECT_EQ(decodeCfg(&got, c.wire), E_BADMSG) << c.what;
  }
}

TEST(CfgVal, EncodingFailsWithNoMem) {
  CfgVal v = cfg(CFG_DATA_RATE, {1, 2, 3});
  Buffer out;
  // Every allocation the data-rate encoding makes is run under the sweep, and each run starts from
  // an emptied buffer.
  expectNoMemSweep("data rate", [&] {
    out.clear();
    MsgStackEncoder enc(out.get());
    return cfgValEncode(&v, enc.get());
  });
}

}  // namespace
