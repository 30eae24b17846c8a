// Close-socket command (CMD_CLOSE_SOCKET): how to close.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

enum : uint32_t {
  CLOSE_MODE_GRACEFUL = 1,
  CLOSE_MODE_GRACEFUL_TIMED = 2,
  CLOSE_MODE_ABORT = 3,
};

struct CmdCloseSocket {
  uint32_t closeMode;  // BTAG_UINT8; CLOSE_MODE_ABORT after Init
};

Status cmdCloseSocketInit(Cmd* cmd);
void cmdCloseSocketCleanup(Cmd* cmd);
Status cmdCloseSocketEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdCloseSocketDecode(Cmd* cmd, MsgDecoder* decoder);
