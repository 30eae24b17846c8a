/*
 * Handlers for the close-socket command: one close mode, abort by default, sent as a single byte,
 * so only its low 8 bits travel.
 */
#include "codec/cmdclosesocket.h"

#include "codec/cmd.h"

Status cmdCloseSocketInit(Cmd* cmd) {
  cmd->closeSocket.closeMode = CLOSE_MODE_ABORT;
  return E_OK;
}

void cmdCloseSocketCleanup(Cmd*) {}

Status cmdCloseSocketEncode(const Cmd* cmd, MsgEncoder* e) {
  return msgEncodeUInt8(e, uint8_t(cmd->closeSocket.closeMode));
}

Status cmdCloseSocketDecode(Cmd* cmd, MsgDecoder* d) {
  cmd->closeSocket.closeMode = msgDecodeUInt8(d);
  return E_OK;
}
