// Sleep command (CMD_SLEEP): milliseconds to wait.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

struct CmdSleep {
  uint32_t duration;  // BTAG_UINT32
};

Status cmdSleepInit(Cmd* cmd);
void cmdSleepCleanup(Cmd* cmd);
Status cmdSleepEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdSleepDecode(Cmd* cmd, MsgDecoder* decoder);
