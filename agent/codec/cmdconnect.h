// Connect command (CMD_CONNECT): the peer to connect to.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

struct CmdConnect {
  Address* address;  // owned; BTAG_IP4ADDR, or BTAG_NONE when unset
};

Status cmdConnectInit(Cmd* cmd);
void cmdConnectCleanup(Cmd* cmd);
Status cmdConnectEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdConnectDecode(Cmd* cmd, MsgDecoder* decoder);
