// Get-configuration command (CMD_GET_CONFIG): the configuration kinds to report.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

struct CmdGetConfig {
  MsgList<uint32_t> keys;  // BTAG_LIST of empty structures tagged with the key
};

Status cmdGetConfigInit(Cmd* cmd);
void cmdGetConfigCleanup(Cmd* cmd);
Status cmdGetConfigEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdGetConfigDecode(Cmd* cmd, MsgDecoder* decoder);

uint32_t* cmdGetConfigPush(Cmd* cmd);
void cmdGetConfigPop(Cmd* cmd);
Status cmdGetConfigAdd(Cmd* cmd, uint32_t key);
