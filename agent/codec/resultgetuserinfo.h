// Get-user-information result body: name/value pairs of text.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Res;

struct ResGetUserInfo {
  MsgList<Buf*> pairs;  // entries 2k, 2k + 1: name and value of pair k; BTAG_LIST of BTAG_BYTES
};

Status resGetUserInfoInit(Res* res);
void resGetUserInfoCleanup(Res* res);
Status resGetUserInfoEncode(const Res* res, MsgEncoder* encoder);
Status resGetUserInfoDecode(Res* res, MsgDecoder* decoder);

// Push appends a new empty buffer and returns it (null, count unchanged, when
// the array or the buffer cannot be allocated); Pop deletes the last.
Buf* resGetUserInfoPush(MsgList<Buf*>* list);
void resGetUserInfoPop(MsgList<Buf*>* list);
// Two entries holding the texts. E_NOMEM when either cannot be pushed (the
// list is then as before), else the status of writing the texts.
Status resGetUserInfoAddPair(MsgList<Buf*>* list, const char* name, const char* value);
