// Silent-send command (CMD_SEND_SILENT): bytes accounted per step and steps.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

struct CmdSendSilent {
  uint32_t stepSize;   // BTAG_UINT32
  uint32_t stepCount;  // BTAG_UINT32; steps after the first one
};

Status cmdSendSilentInit(Cmd* cmd);
void cmdSendSilentCleanup(Cmd* cmd);
Status cmdSendSilentEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdSendSilentDecode(Cmd* cmd, MsgDecoder* decoder);
