// Command records: what the controller asks the agent to do on one test
// socket. One structure element on the wire, tagged with the command type,
// holding reportResult and then the type's fields.
#pragma once
#include <cstdint>

#include "codec/cmdaccept.h"
#include "codec/cmdbind.h"
#include "codec/cmdcheckfeatures.h"
#include "codec/cmdclosesocket.h"
#include "codec/cmdconnect.h"
#include "codec/cmdcreatesocket.h"
#include "codec/cmdgetconfig.h"
#include "codec/cmdgetinterfaces.h"
#include "codec/cmdgettime.h"
#include "codec/cmdgetuserinfo.h"
#include "codec/cmdloop.h"
#include "codec/cmdrecv.h"
#include "codec/cmdrecvfetch.h"
#include "codec/cmdsend.h"
#include "codec/cmdsendsilent.h"
#include "codec/cmdsetconfig.h"
#include "codec/cmdsetpayload.h"
#include "codec/cmdsetsockopt.h"
#include "codec/cmdsleep.h"

// Command types; also the types of their results.
enum : uint32_t {
  CMD_CHECK_FEATURES = 1,
  CMD_GET_CONFIG = 2,
  CMD_GET_USER_INFO = 3,
  CMD_GET_INTERFACES = 4,
  CMD_SET_PAYLOAD = 5,
  CMD_BIND = 6,
  CMD_CONNECT = 7,
  CMD_CREATE_SOCKET = 8,
  CMD_CLOSE_SOCKET = 9,
  CMD_ACCEPT = 10,
  CMD_SEND = 11,
  CMD_SEND_SILENT = 12,
  CMD_RECV = 13,
  CMD_RECV_PERSISTENT = 14,
  CMD_RECV_FETCH = 15,
  CMD_SET_SOCK_OPT = 16,
  CMD_SLEEP = 17,
  CMD_SET_CONFIG = 18,
  CMD_LOOP = 19,
  CMD_GET_TIME = 20,
};

inline constexpr uint32_t CMD_TYPE_FIRST = 1;
inline constexpr uint32_t CMD_TYPE_LAST = 20;
inline constexpr bool cmdTypeIsValid(uint32_t type) { return type >= CMD_TYPE_FIRST && type <= CMD_TYPE_LAST; }

// Fixed size, so commands can be held in arrays (the loop's list).
struct Cmd {
  uint32_t type;          // 0 = no command
  uint32_t reportResult;  // truth value: false sends no result on success
  union {
    CmdCheckFeatures checkFeatures;
    CmdGetConfig getConfig;
    CmdSetConfig setConfig;
    CmdSetPayload setPayload;
    CmdBind bind;
    CmdConnect connect;
    CmdCreateSocket createSocket;
    CmdCloseSocket closeSocket;
    CmdSend send;
    CmdSendSilent sendSilent;
    CmdRecv recv;  // CMD_RECV and CMD_RECV_PERSISTENT
    CmdRecvFetch recvFetch;
    CmdSetSockOpt setSockOpt;
    CmdSleep sleep;
    CmdLoop loop;
  };
};

// Sets type and reportResult = true, then the type's Init (types 1-20; any
// other type gets none and E_OK).
Status cmdInit(Cmd* cmd, uint32_t type);
// The type's Cleanup, then type 0.
void cmdCleanup(Cmd* cmd);
// The envelope and the type's fields. E_BUG for a type outside 1-20.
Status cmdEncode(const Cmd* cmd, MsgEncoder* encoder);
// One command element at the position; the decoder always ends just past
// it. E_NOTSUPPORTED for an unknown type, E_NOIMPL for CMD_GET_INTERFACES,
// E_BADMSG for an element that breaks its bounds, E_NOMEM. The record must
// be cleaned up with cmdCleanup even when this fails.
Status cmdDecode(Cmd* cmd, MsgDecoder* decoder);
// cmdDecode with a fresh decoder on the buffer; failures are recorded under
// "cmdDecodeBuf".
Status cmdDecodeBuf(Cmd* cmd, Buf* buffer, ErrorContext* ctx = nullptr);
// The result type answering the command: its type for 1-20; otherwise 0,
// with E_BUG recorded under "cmdGetResultType".
uint32_t cmdGetResultType(const Cmd* cmd, ErrorContext* ctx = nullptr);

// Bytes of heap the record holds (its lists, buffers and addresses, Loop
// elements included): what keeping the decoded command costs. 0 for null.
uint32_t cmdGetHeapSize(const Cmd* cmd);

// Constant name of a command type ("CMD_BIND"), or null.
const char* cmdTypeName(uint32_t type);
