// Receive and persistent-receive commands (CMD_RECV, CMD_RECV_PERSISTENT):
// how received bytes are split and processed, sender address, timeout.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

enum : uint32_t {
  RECV_PART_DATA = 1,
  RECV_PART_VALIDATE = 2,
};

// A structure tagged with the kind.
struct RecvPart {
  uint32_t kind;
  uint32_t length;       // both kinds: BTAG_UINT32
  uint32_t payloadType;  // RECV_PART_VALIDATE: BTAG_UINT8
  uint32_t keepLength;   //   BTAG_UINT32
};

struct CmdRecv {
  MsgList<RecvPart> parts;
  uint32_t recvFrom;  // BTAG_BOOL
  uint32_t timeout;   // BTAG_UINT32, milliseconds; 0xFFFFFFFF (Init) = none
};

Status cmdRecvInit(Cmd* cmd);
void cmdRecvCleanup(Cmd* cmd);
Status cmdRecvEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdRecvDecode(Cmd* cmd, MsgDecoder* decoder);

RecvPart* cmdRecvPushPart(Cmd* cmd, uint32_t kind);
void cmdRecvPopPart(Cmd* cmd);
