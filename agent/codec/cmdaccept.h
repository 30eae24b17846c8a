// Accept command (CMD_ACCEPT): no fields.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

// Declared only, because cmd.h includes this header and defines Cmd in full.
struct Cmd;

// Reached through cmd.cpp's handler table.
Status cmdAcceptInit(Cmd* cmd);
void cmdAcceptCleanup(Cmd* cmd);
Status cmdAcceptEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdAcceptDecode(Cmd* cmd, MsgDecoder* decoder);
