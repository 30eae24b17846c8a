/*
 * Handlers for the fetch-receive-results command: a single timeout, 0xFFFFFFFF after Init, written
 * and read as a 32-bit value.
 */
#include "codec/cmdrecvfetch.h"

#include "codec/cmd.h"

Status cmdRecvFetchInit(Cmd* cmd) {
  cmd->recvFetch.timeout = 0xFFFFFFFFu;
  return E_OK;
}

void cmdRecvFetchCleanup(Cmd*) {}

Status cmdRecvFetchEncode(const Cmd* cmd, MsgEncoder* e) { return msgEncodeUInt32(e, cmd->recvFetch.timeout); }

Status cmdRecvFetchDecode(Cmd* cmd, MsgDecoder* d) {
  cmd->recvFetch.timeout = msgDecodeUInt32(d);
  return E_OK;
}
