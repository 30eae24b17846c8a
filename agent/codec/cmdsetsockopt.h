// Set-socket-options command (CMD_SET_SOCK_OPT): options to set, in order.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

enum : uint32_t {
  SOCK_OPT_TCP_NODELAY = 1,
  SOCK_OPT_SNDBUF = 2,
  SOCK_OPT_RCVBUF = 3,
  SOCK_OPT_UDP_CHECKSUM = 4,
  SOCK_OPT_TCP_MAXSEG = 5,
  SOCK_OPT_TOS = 6,
  SOCK_OPT_MCAST_JOIN = 7,
  SOCK_OPT_MCAST_DROP = 8,
  SOCK_OPT_MCAST_TTL = 9,
  SOCK_OPT_MCAST_IF = 10,
};

// A structure tagged with the option id.
struct SockOpt {
  uint32_t id;
  uint32_t value;         // ids 1-6, 9: BTAG_UINT32
  Address* localAddress;  // ids 7, 8, 10 (owned)
  Address* groupAddress;  // ids 7, 8 (owned)
};

struct CmdSetSockOpt {
  MsgList<SockOpt> options;
};

Status cmdSetSockOptInit(Cmd* cmd);
void cmdSetSockOptCleanup(Cmd* cmd);
Status cmdSetSockOptEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdSetSockOptDecode(Cmd* cmd, MsgDecoder* decoder);

// Appends an option of the id with its address objects (ids 7, 8, 10);
// null, count unchanged, when the array or an address cannot be allocated.
// Pop deletes the removed option's addresses.
SockOpt* cmdSetSockOptPush(Cmd* cmd, uint32_t id);
void cmdSetSockOptPop(Cmd* cmd);
