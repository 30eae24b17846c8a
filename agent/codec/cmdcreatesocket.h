// Create-socket command (CMD_CREATE_SOCKET): the kind of socket.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

// Values for socketKind; decoding stores whatever byte arrives, so other values can reach the
// record.
enum : uint32_t {
  SOCK_KIND_TCP4 = 1,
  SOCK_KIND_TCP6 = 2,
  SOCK_KIND_UDP4 = 3,
  SOCK_KIND_UDP6 = 4,
};

// Init leaves socketKind at 0, which matches none of these kinds.
struct CmdCreateSocket {
  uint32_t socketKind;  // BTAG_UINT8
};

Status cmdCreateSocketInit(Cmd* cmd);
void cmdCreateSocketCleanup(Cmd* cmd);
Status cmdCreateSocketEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdCreateSocketDecode(Cmd* cmd, MsgDecoder* decoder);
