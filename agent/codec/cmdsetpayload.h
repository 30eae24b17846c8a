// Set-payload command (CMD_SET_PAYLOAD): a test payload type and its bytes.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

struct CmdSetPayload {
  uint32_t payloadType;  // BTAG_UINT8
  Buf payload;           // BTAG_BYTES
};

Status cmdSetPayloadInit(Cmd* cmd);
void cmdSetPayloadCleanup(Cmd* cmd);
Status cmdSetPayloadEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdSetPayloadDecode(Cmd* cmd, MsgDecoder* decoder);
