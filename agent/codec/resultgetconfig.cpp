/*
 * Handles the get-configuration result body. Encoding, decoding and setting up list entries are
 * left to the configuration-value list functions.
 */
#include "codec/resultgetconfig.h"

#include "codec/result.h"

Status resGetConfigInit(Res* res) {
  res->getConfig.values = {};
  return E_OK;
}

void resGetConfigCleanup(Res* res) { msgListFree(&res->getConfig.values); }

Status resGetConfigEncode(const Res* res, MsgEncoder* e) { return cfgValEncodeList(&res->getConfig.values, e); }
Status resGetConfigDecode(Res* res, MsgDecoder* d) { return cfgValDecodeList(&res->getConfig.values, d); }

CfgVal* resGetConfigPush(MsgList<CfgVal>* list, uint32_t kind) { return cfgValListPush(list, kind); }
void resGetConfigPop(MsgList<CfgVal>* list) { msgListPop(list); }
