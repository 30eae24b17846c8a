// Validation configuration and the pattern offset of received packets.
#include <gtest/gtest.h>

#include "codec/cfgval.h"
#include "engine/vxvalidation.h"

namespace {
// Builds a validation value of the given sequence kind (16- or 32-bit): the arguments are, in
// order, the byte position of the sequence number, the initial sequence, the modulus, the message
// size and the packet size.
CfgVal seqValue(uint32_t kind, uint32_t pos, uint32_t initial, uint32_t modulus, uint32_t msg, uint32_t pkt) {
  CfgVal v;
  cfgValInit(&v, kind);
  v.validationSeq.seqPosition = pos;
  v.validationSeq.initialSeq = initial;
  v.validationSeq.seqModulus = modulus;
  v.validationSeq.messageSize = msg;
  v.validationSeq.packetSize = pkt;
  return v;
}

// A one-packet list: bytes big-endian at `pos`.
struct Packet {
  // Holds one 64-byte buffer, zero apart from the value written in it, so pos + size must stay
  // within 64 bytes.
  BufList list;
  Packet(uint32_t pos, uint64_t value, uint32_t size) {
    bufListInit(&list);
    uint8_t b[64] = {};
    // Byte i takes the bits shifted down by 8 * (size - 1 - i). With pos 8, value 0x01020304 and
    // size 4, bytes 8 to 11 are 01 02 03 04.
    for (uint32_t i = 0; i < size; ++i) b[pos + i] = uint8_t(value >> (8 * (size - 1 - i)));
    bufListAppendCopyMem(&list, b, sizeof b);
  }
  ~Packet() { bufListCleanup(&list); }
  // Points at the first byte of the one buffer, which is where the sequence-number and
  // offset-field positions count from.
  BufListPos at() { return BufListPos{&list, 0}; }
};
}  // namespace

TEST(Validation, SeqDeltaWrapsForwardAndRecognisesLatePackets) {
  struct Row {
    uint32_t seq, last;
    uint64_t m;
    int64_t delta;
  };
  // Each expected delta is seq minus last, taken in the shorter direction round the modulus. For
  // {0, 65535}: 0 - 65535 = -65535, plus 65536 gives 1. For {65535, 1}: the forward distance of
  // 65534 is more than half of 65536, so the delta is 65535 - 1 - 65536 = -2.
  const Row rows[] = {
      {5, 4, 65536, 1},
      {4, 5, 65536, -1},
      {0, 65535, 65536, 1},  // wrapped forward
      {3, 65530, 65536, 9},
      {65535, 1, 65536, -2},  // late, from before the wrap
      {65530, 3, 65536, -9},
      {0, 0xFFFFFFFF, uint64_t(1) << 32, 1},
      {0xFFFFFFFE, 0, uint64_t(1) << 32, -2},
      {100, 100, 65536, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(vxValidationSeqDelta(r.seq, r.last, r.m), r.delta) << r.seq << " " << r.last;
}

TEST(Validation, Seq16OffsetsAcrossTheWrapAndALatePacket) {
  VxValidation v;
  vxValidationInit(&v);
  // Messages of 300 bytes in packets of 100: 3 packets per message.
  CfgVal c = seqValue(CFG_VALIDATION_SEQ16, 6, 65535, 65536, 300, 100);
  ASSERT_EQ(vxValidationSetCfg(&v, &c), E_OK);
  EXPECT_EQ(v.mode, uint32_t(VX_VALIDATION_SEQ16));
  // 300 / 100 gives 3 packets to each message.
  EXPECT_EQ(v.words[VX_VW_PACKETS_PER_MSG], 3u);
  struct Step {
    uint32_t seq, offset, count;
  };
  // The offset is the packet's distance from the first sequence times 100. The count follows the
  // highest sequence seen: the repeat of 3 leaves it at 4, and the loss of 4 still takes it to 6.
  const Step steps[] = {
      {0, 0, 1},                   // initial + 1 (wrapped): the first packet
      {1, 100, 2}, {65535, 0, 2},  // late: its offset is not checked, the count stays
      {2, 200, 3}, {3, 300, 4},    // next message
      {3, 300, 4},                 // repeated
      {5, 500, 6},                 // one lost
  };
  for (const Step& s : steps) {
    // Writes the sequence number as 2 big-endian bytes at byte 6, matching seqPosition in the
    // value above.
    Packet p(6, s.seq, 2);
    uint32_t off = vxValidationGetOffset(&v, p.at(), 2);
    if (s.seq != 65535) {
      EXPECT_EQ(off, s.offset) << s.seq;
    }
    EXPECT_EQ(v.words[VX_VW_PACKET_COUNT], s.count) << s.seq;
  }
  // The last sequence stays at the highest one, 5. Neither the late 65535 nor the repeated 3 moves
  // it back.
  EXPECT_EQ(v.words[VX_VW_LAST_SEQ], 5u);
}

TEST(Validation, Seq32WithMessagesNotAMultipleOfThePacket) {
  VxValidation v;
  vxValidationInit(&v);
  // 250-byte messages in 100-byte packets: 3 per message, the last short.
  CfgVal c = seqValue(CFG_VALIDATION_SEQ32, 0, 10, 0, 250, 100);
  ASSERT_EQ(vxValidationSetCfg(&v, &c), E_OK);
  // Packet k is chunk k % 3 of message k / 3, so its offset is (k / 3) * 250 + (k % 3) * 100. For
  // k = 4 that gives 250 + 100 = 350; for k = 6 it gives 2 * 250 = 500.
  const uint32_t want[] = {0, 100, 200, 250, 350, 450, 500};
  for (uint32_t k = 0; k < 7; ++k) {
    Packet p(0, 11 + k, 4);
    EXPECT_EQ(vxValidationGetOffset(&v, p.at(), 1), want[k]) << k;
  }
}

TEST(Validation, ZeroPacketOrMessageSizeIsRefused) {
  VxValidation v;
  vxValidationInit(&v);
  CfgVal off;
  cfgValInit(&off, CFG_VALIDATION_OFFSET);
  off.validationOffset.payloadType = 2;
  off.validationOffset.offset = 77;
  ASSERT_EQ(vxValidationSetCfg(&v, &off), E_OK);
  // The first value has packet size 0 and the second has message size 0. Each must be refused and
  // leave the earlier offset configuration in place.
  for (CfgVal c :
       {seqValue(CFG_VALIDATION_SEQ16, 0, 0, 65536, 1000, 0), seqValue(CFG_VALIDATION_SEQ32, 0, 0, 0, 0, 100)}) {
    EXPECT_EQ(vxValidationSetCfg(&v, &c), E_INVAL);
    EXPECT_EQ(v.mode, uint32_t(VX_VALIDATION_OFFSET));
    // The type-2 running offset is stored at index 1.
    EXPECT_EQ(v.running[1], 77u);
  }
}

TEST(Validation, RunningOffsetsAndOffsetField) {
  VxValidation v;
  vxValidationInit(&v);
  Packet p(8, 0x01020304, 4);
  EXPECT_EQ(vxValidationGetOffset(&v, p.at(), 2), 0u);
  // Each advance moves type 2 forward by 600 and wraps at 1000: 0, then 600, then 1200 - 1000 =
  // 200. Type 1 stays at 0.
  vxValidationAdvance(&v, 2, 600, 1000);
  EXPECT_EQ(vxValidationGetOffset(&v, p.at(), 2), 600u);
  vxValidationAdvance(&v, 2, 600, 1000);
  EXPECT_EQ(vxValidationGetOffset(&v, p.at(), 2), 200u);
  EXPECT_EQ(vxValidationGetOffset(&v, p.at(), 1), 0u);
  CfgVal off;
  cfgValInit(&off, CFG_VALIDATION_OFFSET);
  off.validationOffset.payloadType = 1;
  off.validationOffset.offset = 42;
  ASSERT_EQ(vxValidationSetCfg(&v, &off), E_OK);
  // Setting type 1 to 42 leaves type 2 at 200.
  EXPECT_EQ(vxValidationGetOffset(&v, p.at(), 1), 42u);
  EXPECT_EQ(vxValidationGetOffset(&v, p.at(), 2), 200u);
  CfgVal field;
  cfgValInit(&field, CFG_VALIDATION_OFFSET_FIELD);
  field.validationOffsetField.offsetPosition = 8;
  ASSERT_EQ(vxValidationSetCfg(&v, &field), E_OK);
  // In field mode the offset is read big-endian from the 4 bytes at position 8 of the packet.
  EXPECT_EQ(vxValidationGetOffset(&v, p.at(), 1), 0x01020304u);
  // A field past the packet's end reads as 0 rather than outside the list.
  field.validationOffsetField.offsetPosition = 62;
  ASSERT_EQ(vxValidationSetCfg(&v, &field), E_OK);
  EXPECT_EQ(vxValidationGetOffset(&v, p.at(), 1), 0u);
  // Kinds the validation does not take leave it as it is.
  CfgVal other;
  cfgValInit(&other, CFG_TIMESTAMP64);
  ASSERT_EQ(vxValidationSetCfg(&v, &other), E_OK);
  EXPECT_EQ(v.mode, uint32_t(VX_VALIDATION_OFFSET_FIELD));
}

// The running offsets change only through a kind-2 value, and only for the
// type it names: other modes come and go without touching them.
TEST(Validation, OnlyTheNamedRunningOffsetChanges) {
  auto offsetValue = [](uint32_t type, uint32_t offset) {
    CfgVal v;
    cfgValInit(&v, CFG_VALIDATION_OFFSET);
    v.validationOffset.payloadType = type;
    v.validationOffset.offset = offset;
    return v;
  };
  CfgVal field;
  cfgValInit(&field, CFG_VALIDATION_OFFSET_FIELD);
  field.validationOffsetField.offsetPosition = 8;
  CfgVal stamp;
  cfgValInit(&stamp, CFG_TIMESTAMP64);
  // Each step applies a value, then checks the mode and the running offsets of types 1 to 3, in
  // that order.
  struct Step {
    const char* what;
    CfgVal value;
    uint32_t mode;
    uint32_t running[3];
  } steps[] = {
      {"offset of type 1", offsetValue(1, 100), VX_VALIDATION_OFFSET, {100, 0, 0}},
      {"offset of type 2 in mode 2", offsetValue(2, 200), VX_VALIDATION_OFFSET, {100, 200, 0}},
      {"offset field", field, VX_VALIDATION_OFFSET_FIELD, {100, 200, 0}},
      {"offset of type 3 from mode 5", offsetValue(3, 300), VX_VALIDATION_OFFSET, {100, 200, 300}},
      {"offset field again", field, VX_VALIDATION_OFFSET_FIELD, {100, 200, 300}},
      {"16-bit sequence numbers",
       seqValue(CFG_VALIDATION_SEQ16, 0, 5, 0, 1000, 100),
       VX_VALIDATION_SEQ16,
       {100, 200, 300}},
      {"offset of type 2 from mode 3", offsetValue(2, 7), VX_VALIDATION_OFFSET, {100, 7, 300}},
      {"32-bit sequence numbers",
       seqValue(CFG_VALIDATION_SEQ32, 0, 5, 0, 1000, 100),
       VX_VALIDATION_SEQ32,
       {100, 7, 300}},
      {"type 0 names no offset, mode 2 again", offsetValue(0, 9), VX_VALIDATION_OFFSET, {100, 7, 300}},
      {"type 4 names no offset", offsetValue(4, 9), VX_VALIDATION_OFFSET, {100, 7, 300}},
      {"a timestamp value is no validation value", stamp, VX_VALIDATION_OFFSET, {100, 7, 300}},
  };
  VxValidation v;
  vxValidationInit(&v);
  Packet p(8, 0x01020304, 4);
  for (const Step& s : steps) {
    ASSERT_EQ(vxValidationSetCfg(&v, &s.value), E_OK) << s.what;
    EXPECT_EQ(v.mode, s.mode) << s.what;
    for (uint32_t t = 0; t < 3; ++t) EXPECT_EQ(v.running[t], s.running[t]) << s.what << ", type " << t + 1;
    // Only in offset mode does vxValidationGetOffset return the stored running offset of the type
    // asked for.
    if (s.mode == VX_VALIDATION_OFFSET) {
      for (uint32_t t = 0; t < 3; ++t) EXPECT_EQ(vxValidationGetOffset(&v, p.at(), t + 1), s.running[t]) << s.what;
    }
  }
}
