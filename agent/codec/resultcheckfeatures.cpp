/*
 * Lifecycle and list helpers of the check-features result body. The feature list is encoded as
 * 16-bit items, although each entry holds 32 bits.
 */
#include "codec/resultcheckfeatures.h"

#include "codec/result.h"

Status resCheckFeaturesInit(Res* res) {
  res->checkFeatures.features = {};
  return E_OK;
}

// Only the array is freed, since the entries are plain integers.
void resCheckFeaturesCleanup(Res* res) { msgListFree(&res->checkFeatures.features); }

Status resCheckFeaturesEncode(const Res* res, MsgEncoder* e) {
  return msgEncodeUInt16List(e, &res->checkFeatures.features);
}

Status resCheckFeaturesDecode(Res* res, MsgDecoder* d) { return msgDecodeUInt16List(d, &res->checkFeatures.features); }

uint32_t* resCheckFeaturesPush(MsgList<uint32_t>* list) { return msgListPush(list); }
void resCheckFeaturesPop(MsgList<uint32_t>* list) { msgListPop(list); }

Status resCheckFeaturesAdd(MsgList<uint32_t>* list, uint32_t feature) {
  uint32_t* e = resCheckFeaturesPush(list);
  if (!e) return E_NOMEM;
  *e = feature;
  return E_OK;
}
