/*
 * Keeps get-user-information results as a flat list of owned text buffers, each name followed by
 * its value. AddPair pushes both entries together so the count stays even, and Encode refuses an
 * odd count with E_BUG.
 */
#include "codec/resultgetuserinfo.h"

#include "codec/result.h"

Status resGetUserInfoInit(Res* res) {
  res->getUserInfo.pairs = {};
  return E_OK;
}

void resGetUserInfoCleanup(Res* res) {
  MsgList<Buf*>& l = res->getUserInfo.pairs;
  // Each buffer is deleted before the array, since the list owns them.
  for (uint32_t i = 0; i < l.count; ++i) bufDelete(l.items[i]);
  msgListFree(&l);
}

Buf* resGetUserInfoPush(MsgList<Buf*>* list) {
  // The slot is counted only after its buffer exists, so a failed bufNew leaves the count
  // unchanged.
  Buf** slot = msgListReserve(list);
  if (!slot || bufNew(slot) != E_OK) return nullptr;
  ++list->count;
  return *slot;
}

void resGetUserInfoPop(MsgList<Buf*>* list) {
  if (Buf** b = msgListPop(list)) bufDelete(*b);
}

Status resGetUserInfoAddPair(MsgList<Buf*>* list, const char* name, const char* value) {
  Buf* n = resGetUserInfoPush(list);
  if (!n) return E_NOMEM;
  Buf* v = resGetUserInfoPush(list);
  if (!v) {
    // Dropping the name entry leaves the list as it was before the call.
    resGetUserInfoPop(list);
    return E_NOMEM;
  }
  // If writing a text fails, both entries stay in place, still paired.
  Status st = bufPrintStr(n, name);
  if (st == E_OK) st = bufPrintStr(v, value);
  return st;
}

Status resGetUserInfoEncode(const Res* res, MsgEncoder* e) {
  const MsgList<Buf*>& l = res->getUserInfo.pairs;
  if (l.count % 2 != 0) return E_BUG;
  return msgEncodeList(e, &l, [&](const Buf* b) { return msgEncodeBytes(e, b); });
}

Status resGetUserInfoDecode(Res* res, MsgDecoder* d) {
  MsgList<Buf*>* l = &res->getUserInfo.pairs;
  return msgDecodeList(d, [&]() -> Status {
    Buf* b = resGetUserInfoPush(l);
    if (!b) return E_NOMEM;
    return msgDecodeBytes(d, b);
  });
}
