// Get-interfaces command (CMD_GET_INTERFACES): not implemented on the wire;
// its Encode and Decode give E_NOIMPL.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

Status cmdGetInterfacesInit(Cmd* cmd);
void cmdGetInterfacesCleanup(Cmd* cmd);
Status cmdGetInterfacesEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdGetInterfacesDecode(Cmd* cmd, MsgDecoder* decoder);
