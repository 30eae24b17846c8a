/*
 * Converts configuration values to and from the message wire format, and keeps them in growable
 * lists. Encoding writes a structure tagged with the kind's low byte, then that kind's fields in a
 * fixed order. Decoding takes the tag back as the kind, clears the record through cfgValInit, and
 * reads the same fields in the same order, so the two switches must list the fields identically.
 * The list functions wrap these per-item calls, and decoding removes any entry whose item fails.
 */
#include "codec/cfgval.h"

#include "runtime/memop.h"

Status cfgValInit(CfgVal* value, uint32_t kind) {
  // Clearing the whole record zeroes every union member, so any field that decoding does not read
  // stays 0.
  memSet(value, 0, sizeof(*value));
  value->kind = kind;
  return E_OK;
}

Status cfgValEncode(const CfgVal* v, MsgEncoder* e) {
  // Only the low byte of the kind reaches the wire: kind 0x108 would go out as tag 8 and decode as
  // CFG_DATA_RATE.
  uint8_t tag = uint8_t(v->kind);
  if (!msgTagIsStruct(tag)) return msgEncodeEmpty(e, tag);
  Status st = msgEncodeStructBegin(e, tag);
  // Each write runs only while every earlier one has succeeded, so the first failure status is
  // kept and later fields are skipped.
  auto u32 = [&](uint32_t x) {
    if (st == E_OK) st = msgEncodeUInt32(e, x);
  };
  switch (v->kind) {
    case CFG_PAYLOAD_SIZE: u32(v->payloadSize.period); break;
    case CFG_VALIDATION_OFFSET:
      if (st == E_OK) st = msgEncodeUInt8(e, uint8_t(v->validationOffset.payloadType));
      u32(v->validationOffset.offset);
      break;
    case CFG_VALIDATION_SEQ16:
    case CFG_VALIDATION_SEQ32:
      u32(v->validationSeq.seqPosition);
      u32(v->validationSeq.initialSeq);
      u32(v->validationSeq.seqModulus);
      u32(v->validationSeq.messageSize);
      u32(v->validationSeq.packetSize);
      break;
    case CFG_VALIDATION_OFFSET_FIELD: u32(v->validationOffsetField.offsetPosition); break;
    case CFG_TIMESTAMP32:
      u32(v->timestamp32.position);
      u32(v->timestamp32.clockRate);
      if (st == E_OK) st = msgEncodeUInt64(e, v->timestamp32.baseTime);
      break;
    case CFG_TIMESTAMP64: u32(v->timestamp64.position); break;
    case CFG_DATA_RATE:
      u32(v->dataRate.rate);
      u32(v->dataRate.totalBytes);
      u32(v->dataRate.sendBytes);
      break;
    // A kind with no fields, whose tag can head a structure, still gets an empty structure.
    default: break;
  }
  if (st == E_OK) st = msgEncodeStructEnd(e);
  return st;
}

Status cfgValDecode(CfgVal* v, MsgDecoder* d) {
  // The start position goes to msgDecodeEndTag, which leaves the decoder just past the element
  // even when fields go unread.
  uint32_t start = d->position;
  uint32_t tag = msgDecodeBeginTag(d);
  // cfgValInit always gives E_OK; the field reads return no status, and their problems come out
  // through msgDecoderResult at the end.
  Status st = cfgValInit(v, tag);
  // A value tag heads no structure, so switching on 0 reads no fields, while the kind still keeps
  // the tag.
  switch (msgTagIsStruct(tag) ? tag : 0) {
    case CFG_PAYLOAD_SIZE: v->payloadSize.period = msgDecodeUInt32(d); break;
    case CFG_VALIDATION_OFFSET:
      // Read as one byte but stored widened to 32 bits.
      v->validationOffset.payloadType = msgDecodeUInt8(d);
      v->validationOffset.offset = msgDecodeUInt32(d);
      break;
    case CFG_VALIDATION_SEQ16:
    case CFG_VALIDATION_SEQ32:
      v->validationSeq.seqPosition = msgDecodeUInt32(d);
      v->validationSeq.initialSeq = msgDecodeUInt32(d);
      v->validationSeq.seqModulus = msgDecodeUInt32(d);
      v->validationSeq.messageSize = msgDecodeUInt32(d);
      v->validationSeq.packetSize = msgDecodeUInt32(d);
      break;
    case CFG_VALIDATION_OFFSET_FIELD: v->validationOffsetField.offsetPosition = msgDecodeUInt32(d); break;
    case CFG_TIMESTAMP32:
      v->timestamp32.position = msgDecodeUInt32(d);
      v->timestamp32.clockRate = msgDecodeUInt32(d);
      v->timestamp32.baseTime = msgDecodeUInt64(d);
      break;
    case CFG_TIMESTAMP64: v->timestamp64.position = msgDecodeUInt32(d); break;
    case CFG_DATA_RATE:
      v->dataRate.rate = msgDecodeUInt32(d);
      v->dataRate.totalBytes = msgDecodeUInt32(d);
      v->dataRate.sendBytes = msgDecodeUInt32(d);
      break;
    default: break;
  }
  msgDecodeEndTag(d, start);
  return msgDecoderResult(d, st);
}

CfgVal* cfgValListPush(MsgList<CfgVal>* list, uint32_t kind) {
  CfgVal* v = msgListPush(list);
  // Only an entry that was actually added gets initialised; null is passed back for the caller to
  // turn into E_NOMEM.
  if (v) cfgValInit(v, kind);
  return v;
}

Status cfgValEncodeList(const MsgList<CfgVal>* list, MsgEncoder* e) {
  // The count goes first, then each item; the loop stops at the first item that fails.
  Status st = msgEncodeListBegin(e, list->count);
  for (uint32_t i = 0; i < list->count && st == E_OK; ++i) st = cfgValEncode(&list->items[i], e);
  return st;
}

Status cfgValDecodeList(MsgList<CfgVal>* list, MsgDecoder* d) {
  return msgDecodeList(d, [&]() -> Status {
    // Pushed as kind 0; cfgValDecode replaces the kind with the item's tag.
    CfgVal* v = cfgValListPush(list, 0);
    if (!v) return E_NOMEM;
    Status st = cfgValDecode(v, d);
    // Removing the failed entry leaves only fully decoded values in the list.
    if (st != E_OK) msgListPop(list);
    return st;
  });
}
