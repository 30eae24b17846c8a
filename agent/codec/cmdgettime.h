// Get-time command (CMD_GET_TIME): no fields.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

// Declared only, because cmd.h includes this header and defines Cmd, whose envelope these handlers
// receive.
struct Cmd;

Status cmdGetTimeInit(Cmd* cmd);
void cmdGetTimeCleanup(Cmd* cmd);
Status cmdGetTimeEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdGetTimeDecode(Cmd* cmd, MsgDecoder* decoder);
