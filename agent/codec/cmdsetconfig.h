// Set-configuration command (CMD_SET_CONFIG): configuration values to apply.
#pragma once
#include <cstdint>

#include "codec/cfgval.h"
#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

struct CmdSetConfig {
  MsgList<CfgVal> values;  // BTAG_LIST of configuration-value structures
};

Status cmdSetConfigInit(Cmd* cmd);
void cmdSetConfigCleanup(Cmd* cmd);
Status cmdSetConfigEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdSetConfigDecode(Cmd* cmd, MsgDecoder* decoder);

// Grows the array and initialises the new entry as the kind; null when the
// array cannot grow.
CfgVal* cmdSetConfigPush(Cmd* cmd, uint32_t kind);
void cmdSetConfigPop(Cmd* cmd);
