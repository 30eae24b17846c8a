/*
 * Handlers for the create-socket command: a socket kind, 0 after Init, sent and read back as one
 * byte.
 */
#include "codec/cmdcreatesocket.h"

#include "codec/cmd.h"

Status cmdCreateSocketInit(Cmd* cmd) {
  cmd->createSocket.socketKind = 0;
  return E_OK;
}

void cmdCreateSocketCleanup(Cmd*) {}

Status cmdCreateSocketEncode(const Cmd* cmd, MsgEncoder* e) {
  return msgEncodeUInt8(e, uint8_t(cmd->createSocket.socketKind));
}

Status cmdCreateSocketDecode(Cmd* cmd, MsgDecoder* d) {
  cmd->createSocket.socketKind = msgDecodeUInt8(d);
  return E_OK;
}
