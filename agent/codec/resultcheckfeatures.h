// Check-features result body: the features the agent answers.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Res;

struct ResCheckFeatures {
  MsgList<uint32_t> features;  // BTAG_LIST of BTAG_UINT16 items
};

Status resCheckFeaturesInit(Res* res);
void resCheckFeaturesCleanup(Res* res);
Status resCheckFeaturesEncode(const Res* res, MsgEncoder* encoder);
Status resCheckFeaturesDecode(Res* res, MsgDecoder* decoder);

// List helpers: Push grows the array and returns the new entry (null when it
// cannot grow); Pop removes the last; Add pushes and stores (E_NOMEM).
uint32_t* resCheckFeaturesPush(MsgList<uint32_t>* list);
void resCheckFeaturesPop(MsgList<uint32_t>* list);
Status resCheckFeaturesAdd(MsgList<uint32_t>* list, uint32_t feature);
