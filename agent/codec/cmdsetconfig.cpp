/*
 * Keeps the set-configuration command's list of values and hands its wire form and entry setup to
 * the configuration-value list helpers; cleanup frees the array.
 */
#include "codec/cmdsetconfig.h"

#include "codec/cmd.h"

// An all-zero list is the empty list, so nothing is allocated until the first push.
Status cmdSetConfigInit(Cmd* cmd) {
  cmd->setConfig.values = {};
  return E_OK;
}

void cmdSetConfigCleanup(Cmd* cmd) { msgListFree(&cmd->setConfig.values); }

Status cmdSetConfigEncode(const Cmd* cmd, MsgEncoder* e) { return cfgValEncodeList(&cmd->setConfig.values, e); }
Status cmdSetConfigDecode(Cmd* cmd, MsgDecoder* d) { return cfgValDecodeList(&cmd->setConfig.values, d); }

CfgVal* cmdSetConfigPush(Cmd* cmd, uint32_t kind) { return cfgValListPush(&cmd->setConfig.values, kind); }
void cmdSetConfigPop(Cmd* cmd) { msgListPop(&cmd->setConfig.values); }
