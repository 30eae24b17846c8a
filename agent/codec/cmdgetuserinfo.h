// Get-user-information command (CMD_GET_USER_INFO): no fields.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

// Declared only, because cmd.h includes this header before defining Cmd; the handlers need just a
// pointer to it.
struct Cmd;

Status cmdGetUserInfoInit(Cmd* cmd);
void cmdGetUserInfoCleanup(Cmd* cmd);
Status cmdGetUserInfoEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdGetUserInfoDecode(Cmd* cmd, MsgDecoder* decoder);
