// Bind command (CMD_BIND): local address, and whether to listen after binding.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

struct CmdBind {
  Address* address;  // owned; BTAG_IP4ADDR, or BTAG_NONE when unset
  uint32_t listen;   // truth value
};

Status cmdBindInit(Cmd* cmd);
void cmdBindCleanup(Cmd* cmd);
Status cmdBindEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdBindDecode(Cmd* cmd, MsgDecoder* decoder);
