// Check-features command (CMD_CHECK_FEATURES): the feature codes asked about.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

struct CmdCheckFeatures {
  MsgList<uint32_t> features;  // BTAG_LIST of BTAG_UINT16 items
};

Status cmdCheckFeaturesInit(Cmd* cmd);
void cmdCheckFeaturesCleanup(Cmd* cmd);
Status cmdCheckFeaturesEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdCheckFeaturesDecode(Cmd* cmd, MsgDecoder* decoder);

// List helpers: Push grows the array and returns the new entry (null when it
// cannot grow); Pop removes the last; Add pushes and stores (E_NOMEM).
uint32_t* cmdCheckFeaturesPush(Cmd* cmd);
void cmdCheckFeaturesPop(Cmd* cmd);
Status cmdCheckFeaturesAdd(Cmd* cmd, uint32_t feature);
