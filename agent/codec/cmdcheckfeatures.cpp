/*
 * Handlers for the check-features command, whose only field is a list of feature codes sent as
 * 16-bit items. Init empties the list and Cleanup frees it. The Push, Pop and Add helpers grow or
 * shrink the list one entry at a time.
 */
#include "codec/cmdcheckfeatures.h"

#include "codec/cmd.h"

Status cmdCheckFeaturesInit(Cmd* cmd) {
  cmd->checkFeatures.features = {};
  return E_OK;
}

void cmdCheckFeaturesCleanup(Cmd* cmd) { msgListFree(&cmd->checkFeatures.features); }

Status cmdCheckFeaturesEncode(const Cmd* cmd, MsgEncoder* e) {
  return msgEncodeUInt16List(e, &cmd->checkFeatures.features);
}

Status cmdCheckFeaturesDecode(Cmd* cmd, MsgDecoder* d) { return msgDecodeUInt16List(d, &cmd->checkFeatures.features); }

uint32_t* cmdCheckFeaturesPush(Cmd* cmd) { return msgListPush(&cmd->checkFeatures.features); }
void cmdCheckFeaturesPop(Cmd* cmd) { msgListPop(&cmd->checkFeatures.features); }

Status cmdCheckFeaturesAdd(Cmd* cmd, uint32_t feature) {
  uint32_t* e = cmdCheckFeaturesPush(cmd);
  if (!e) return E_NOMEM;
  *e = feature;
  return E_OK;
}
