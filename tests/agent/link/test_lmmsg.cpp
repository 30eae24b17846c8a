// Link messages: wire vectors both ways, completeness, forward
// compatibility, hostile input and allocation failures.
#include <gtest/gtest.h>

#include "codec_util.h"
#include "link/lmmsg.h"

namespace {

// Tests link messages: fixed vectors are encoded and decoded, prefixes of a message are checked
// for how many bytes are still missing, and decoding is checked against extra, mistyped or
// truncated fields, other versions, inner lengths that cross the message end, and allocation
// failures. encodeLm runs lmMsgEncode through encodeWith, which returns the encoded bytes.
inline Bytes encodeLm(const LmMsg* m, Status* st = nullptr) {
  return encodeWith([&](MsgEncoder* e) { return lmMsgEncode(m, e); }, st);
}

// One vector used in both directions: the field values and payload must encode to wire, and wire
// must decode back to them.
struct LmCase {
  const char* what;
  uint32_t announced, sid;
  Bytes payload;
  Bytes wire;
};

TEST(LmMsg, WireVectorsBothWays) {
  const LmCase cases[] = {
      {"empty payload", 0xFFFFFFFF, 0xFFFFFFFF, {}, hex("01 00 00 00 0F 86 FF FF FF FF 86 FF FF FF FF 8C 00 00 00 00")},
      {"announcing socket id 3 with a command", 3, 3, hex("09 00 00 00 04 89 01 82 03"),
       hex("01 00 00 00 18 86 00 00 00 03 86 00 00 00 03 8C 00 00 00 09 09 00 00 00 04 89 01 82 03")},
  };
  for (const LmCase& c : cases) {
    LmMsg* m = nullptr;
    ASSERT_EQ(lmMsgNew(&m), E_OK);
    EXPECT_EQ(m->version, 1u);
    EXPECT_EQ(m->announcedSocketId, LM_MSG_SID_NONE);
    EXPECT_EQ(m->socketId, LM_MSG_SID_NONE);
    m->announcedSocketId = c.announced;
    m->socketId = c.sid;
    if (!c.payload.empty()) bufAppendMem(&m->payload, c.payload.data(), uint32_t(c.payload.size()));
    Bytes got = encodeLm(m);
    EXPECT_EQ(toHex(got), toHex(c.wire)) << c.what;
    // The size check holds for both an empty and a non-empty payload, so the header has a fixed
    // size whatever the field values.
    EXPECT_EQ(got.size(), LM_MSG_HEADER_SIZE + c.payload.size()) << c.what;
    lmMsgDelete(m);

    ASSERT_EQ(lmMsgNew(&m), E_OK);
    // The wire is doubled so the decoder could run past the first message; it must report nothing
    // missing and stop exactly at one copy's end.
    TestDecoder d(c.wire + c.wire);
    EXPECT_EQ(msgDecoderGetMissingSize(d.get(), uint32_t(c.wire.size())), 0u);
    EXPECT_EQ(lmMsgDecode(m, d.get()), E_OK) << c.what;
    EXPECT_EQ(d->position, c.wire.size()) << c.what;
    EXPECT_EQ(m->announcedSocketId, c.announced) << c.what;
    EXPECT_EQ(m->socketId, c.sid) << c.what;
    EXPECT_EQ(toHex(bufBytes(&m->payload)), toHex(c.payload)) << c.what;
    lmMsgDelete(m);
  }
  // Deleting null is allowed, while creating into a null out-pointer is refused with E_FAULT.
  lmMsgDelete(nullptr);
  EXPECT_EQ(lmMsgNew(nullptr), E_FAULT);
}

TEST(LmMsg, Completeness) {
  Bytes wire = hex("01 00 00 00 0F 86 FF FF FF FF 86 FF FF FF FF 8C 00 00 00 00");
  Buffer b(wire);
  MsgDecoder d = msgDecoderOn(b.get());
  // With 3 bytes the expected answer is 2 more, with 5 bytes the remaining 15, with 19 bytes 1,
  // and with all 20 bytes nothing.
  EXPECT_EQ(msgDecoderGetMissingSize(&d, 3), 2u);
  EXPECT_EQ(msgDecoderGetMissingSize(&d, 5), 15u);
  EXPECT_EQ(msgDecoderGetMissingSize(&d, 19), 1u);
  EXPECT_EQ(msgDecoderGetMissingSize(&d, 20), 0u);
}

TEST(LmMsg, ForwardCompatibilityAndVersions) {
  struct Case {
    const char* what;
    Bytes wire;
    Status want;
    uint32_t version, announced, sid;
    std::string payload;
  } cases[] = {
      {"a fourth element after the payload", S(1, "86 00 00 00 01 86 00 00 00 02 8C 00 00 00 01 41 86 00 00 00 09 90"),
       E_OK, 1, 1, 2, "A"},
      {"first element not 0x86", S(1, "84 00 01 86 00 00 00 02 8C 00 00 00 00"), E_OK, 1, 0, 2, ""},
      {"payload not a byte string", S(1, "86 00 00 00 01 86 00 00 00 02 86 00 00 00 00"), E_OK, 1, 1, 2, ""},
      {"version 2 reads no fields", S(2, "86 00 00 00 01 86 00 00 00 02 8C 00 00 00 01 41"), E_OK, 2, 7, 7, ""},
      {"version as a value tag", hex("90"), E_OK, 0x90, 7, 7, ""},
      {"fields past the message are absent", S(1, "86 00 00 00 01"), E_OK, 1, 1, 0, ""},
      {"field cut inside its value", S(1, "86 00 00 00 01 86 00"), E_BADMSG, 1, 1, 0, ""},
      {"payload past the message", S(1, "86 00 00 00 01 86 00 00 00 02 8C 00 00 00 09 41"), E_BADMSG, 1, 1, 2, ""},
  };
  for (const Case& c : cases) {
    LmMsg* m = nullptr;
    ASSERT_EQ(lmMsgNew(&m), E_OK);
    // Presetting both ids to 7 shows which fields a case leaves untouched: the version-2 and
    // value-tag cases expect 7, while a message ending early expects 0 for the absent field.
    m->announcedSocketId = m->socketId = 7;
    // A second message follows each case, so the position check proves decoding stops at the
    // case's own end, even when it returns E_BADMSG.
    TestDecoder d(c.wire + hex("01 00 00 00 00"));
    EXPECT_EQ(lmMsgDecode(m, d.get()), c.want) << c.what;
    EXPECT_EQ(d->position, c.wire.size()) << c.what;
    EXPECT_EQ(m->version, c.version) << c.what;
    EXPECT_EQ(m->announcedSocketId, c.announced) << c.what;
    EXPECT_EQ(m->socketId, c.sid) << c.what;
    EXPECT_EQ(bufText(&m->payload), c.payload) << c.what;
    lmMsgDelete(m);
  }
}

TEST(LmMsg, InnerElementsStayInsideTheMessage) {
  // The length field covers 15 bytes but the payload claims 4 more that lie
  // in the next message: they must not be taken.
  Bytes wire = hex("01 00 00 00 0F 86 00 00 00 01 86 00 00 00 02 8C 00 00 00 04") +
               hex("01 00 00 00 0F 86 00 00 00 05 86 00 00 00 06 8C 00 00 00 00");
  TestDecoder d(wire);
  LmMsg* m = nullptr;
  ASSERT_EQ(lmMsgNew(&m), E_OK);
  ErrorContext ctx{nullptr, E_OK, nullptr, 0, nullptr};
  // The payload's claimed length reaches into the next message, so decoding fails, but the
  // position still moves past the whole first message (20 bytes) and no payload bytes are kept.
  EXPECT_EQ(lmMsgDecode(m, d.get(), &ctx), E_BADMSG);
  EXPECT_STREQ(ctx.function, "lmMsgDecode");
  EXPECT_EQ(d->position, 20u);
  EXPECT_EQ(bufGetLength(&m->payload), 0u);
  lmMsgDelete(m);
}

TEST(LmMsg, AllocationFailures) {
  Bytes wire = hex("01 00 00 00 12 86 00 00 00 03 86 00 00 00 03 8C 00 00 00 03 61 62 63");
  Buffer in(wire);
  expectNoMemSweep("decode", [&] {
    LmMsg* m = nullptr;
    Status st = lmMsgNew(&m);
    if (st == E_OK) {
      MsgDecoder d = msgDecoderOn(in.get());
      st = lmMsgDecode(m, &d);
      // Even when an allocation fails, the decoder is expected to end at the end of the wire.
      EXPECT_EQ(d.position, wire.size());
    }
    lmMsgDelete(m);
    return st;
  });
  LmMsg* m = nullptr;
  ASSERT_EQ(lmMsgNew(&m), E_OK);
  bufSet(&m->payload, "abc");
  Buffer out;
  expectNoMemSweep("encode", [&] {
    // Clearing first means each run's output holds only what that run encoded.
    out.clear();
    MsgStackEncoder enc(out.get());
    return lmMsgEncode(m, enc.get());
  });
  lmMsgDelete(m);
}

}  // namespace
