/*
 * Handlers for the send command: a destination address, a list of parts, a send size, a repeat
 * count and, when repeating, a list of variants. Data parts own a buffer, so Push initialises it
 * and releasePart frees it on Pop and Cleanup; payload parts and variants are plain values.
 * Encoding and decoding walk the fields in the same order. The variant list is on the wire only
 * when repeatCount is non-zero; otherwise a BTAG_NONE element takes its place.
 */
#include "codec/cmdsend.h"

#include "codec/cmd.h"
#include "runtime/memop.h"

namespace {
void releasePart(SendPart* p) {
  if (p->kind == SEND_PART_DATA) bufCleanup(&p->data);
}
}  // namespace

Status cmdSendInit(Cmd* cmd) {
  cmd->send = {};
  return addressNew(&cmd->send.address, 0);
}

void cmdSendCleanup(Cmd* cmd) {
  CmdSend& s = cmd->send;
  addressDelete(s.address);
  s.address = nullptr;
  for (uint32_t i = 0; i < s.parts.count; ++i) releasePart(&s.parts.items[i]);
  msgListFree(&s.parts);
  msgListFree(&s.variants);
}

SendPart* cmdSendPushPart(Cmd* cmd, uint32_t kind) {
  SendPart* p = msgListPush(&cmd->send.parts);
  if (!p) return nullptr;
  // Zeroing first clears the fields of both part kinds; the buffer is then set up only for data
  // parts, to match releasePart.
  memSet(p, 0, sizeof(*p));
  p->kind = kind;
  if (kind == SEND_PART_DATA) bufInit(&p->data);
  return p;
}

void cmdSendPopPart(Cmd* cmd) {
  if (SendPart* p = msgListPop(&cmd->send.parts)) releasePart(p);
}

SendVariant* cmdSendPushVariant(Cmd* cmd, uint32_t size) {
  SendVariant* v = msgListPush(&cmd->send.variants);
  if (v) *v = {size, 0, 0, 0};
  return v;
}

void cmdSendPopVariant(Cmd* cmd) { msgListPop(&cmd->send.variants); }

Status cmdSendEncode(const Cmd* cmd, MsgEncoder* e) {
  const CmdSend& s = cmd->send;
  Status st = msgEncodeAddress(e, s.address);
  if (st == E_OK) {
    st = msgEncodeList(e, &s.parts, [&](const SendPart& p) -> Status {
      if (p.kind == SEND_PART_DATA)
        return msgEncodeStruct(e, uint8_t(p.kind), [&] { return msgEncodeBytes(e, &p.data); });
      if (p.kind == SEND_PART_PAYLOAD)
        return msgEncodeStruct(e, uint8_t(p.kind), [&] {
          Status s2 = msgEncodeUInt32(e, p.length);
          if (s2 == E_OK) s2 = msgEncodeUInt8(e, uint8_t(p.payloadType));
          if (s2 == E_OK) s2 = msgEncodeUInt32(e, p.offset);
          if (s2 == E_OK) s2 = msgEncodeSInt32(e, p.step);
          return s2;
        });
      return E_BUG;
    });
  }
  if (st == E_OK) st = msgEncodeUInt32(e, s.sendSize);
  if (st == E_OK) st = msgEncodeUInt32(e, s.repeatCount);
  if (st != E_OK) return st;
  // With no repeats the variant list is replaced by BTAG_NONE, and the decoder reads no variants
  // in that case.
  if (s.repeatCount == 0) return msgEncodeTag(e, BTAG_NONE);
  return msgEncodeList(e, &s.variants, [&](const SendVariant& v) -> Status {
    // Variant size must be 1 to 3 and becomes the structure's tag: size 2 is written under tag 2.
    if (v.size < 1 || v.size > 3) return E_BUG;
    return msgEncodeStruct(e, uint8_t(v.size), [&] {
      Status s2 = msgEncodeUInt32(e, v.offset);
      if (s2 == E_OK) s2 = msgEncodeUInt32(e, v.modulus);
      if (s2 == E_OK) s2 = msgEncodeSInt32(e, v.increment);
      return s2;
    });
  });
}

Status cmdSendDecode(Cmd* cmd, MsgDecoder* d) {
  CmdSend& s = cmd->send;
  msgDecodeAddress(d, s.address);
  Status st = msgDecodeTaggedList(
      d, [&](uint32_t kind) { return cmdSendPushPart(cmd, kind); },
      [&](SendPart& p, uint32_t kind) -> Status {
        if (kind == SEND_PART_DATA) return msgDecodeBytes(d, &p.data);
        if (kind != SEND_PART_PAYLOAD) return E_NOTSUPPORTED;
        p.length = msgDecodeUInt32(d);
        p.payloadType = msgDecodeUInt8(d);
        p.offset = msgDecodeUInt32(d);
        p.step = msgDecodeSInt32(d);
        return E_OK;
      },
      [&] { cmdSendPopPart(cmd); });
  // When the part list fails, decoding stops before sendSize and repeatCount.
  if (st != E_OK) return st;
  s.sendSize = msgDecodeUInt32(d);
  s.repeatCount = msgDecodeUInt32(d);
  // Clears the count so decoded variants start from an empty list; any allocated capacity stays.
  s.variants.count = 0;
  // A zero repeat count has no variants after it, matching the encoder's BTAG_NONE.
  if (s.repeatCount == 0) return E_OK;
  return msgDecodeTaggedList(
      d, [&](uint32_t size) { return cmdSendPushVariant(cmd, size); },
      [&](SendVariant& v, uint32_t size) -> Status {
        // The tag is the variant size; tags outside 1-3 give E_NOTSUPPORTED.
        if (size < 1 || size > 3) return E_NOTSUPPORTED;
        v.offset = msgDecodeUInt32(d);
        v.modulus = msgDecodeUInt32(d);
        v.increment = msgDecodeSInt32(d);
        return E_OK;
      },
      [&] { cmdSendPopVariant(cmd); });
}
