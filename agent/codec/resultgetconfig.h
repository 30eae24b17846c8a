// Get-configuration result body: the configuration values reported.
#pragma once
#include <cstdint>

#include "codec/cfgval.h"
#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Res;

struct ResGetConfig {
  MsgList<CfgVal> values;  // BTAG_LIST of configuration-value structures
};

Status resGetConfigInit(Res* res);
void resGetConfigCleanup(Res* res);
Status resGetConfigEncode(const Res* res, MsgEncoder* encoder);
Status resGetConfigDecode(Res* res, MsgDecoder* decoder);

// Grows the array and initialises the new entry as the kind; null when it
// cannot grow.
CfgVal* resGetConfigPush(MsgList<CfgVal>* list, uint32_t kind);
void resGetConfigPop(MsgList<CfgVal>* list);
