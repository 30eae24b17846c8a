// Fetch-receive-results command (CMD_RECV_FETCH): its receive timeout.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

struct CmdRecvFetch {
  uint32_t timeout;  // BTAG_UINT32, milliseconds; 0xFFFFFFFF (Init) = none
};

Status cmdRecvFetchInit(Cmd* cmd);
void cmdRecvFetchCleanup(Cmd* cmd);
Status cmdRecvFetchEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdRecvFetchDecode(Cmd* cmd, MsgDecoder* decoder);
