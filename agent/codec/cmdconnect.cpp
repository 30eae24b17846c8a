/*
 * Handlers for the connect command: Init allocates the owned peer address, Cleanup releases it,
 * and the address alone is encoded and decoded.
 */
#include "codec/cmdconnect.h"

#include "codec/cmd.h"

Status cmdConnectInit(Cmd* cmd) { return addressNew(&cmd->connect.address, 0); }

void cmdConnectCleanup(Cmd* cmd) {
  addressDelete(cmd->connect.address);
  cmd->connect.address = nullptr;
}

Status cmdConnectEncode(const Cmd* cmd, MsgEncoder* e) { return msgEncodeAddress(e, cmd->connect.address); }

Status cmdConnectDecode(Cmd* cmd, MsgDecoder* d) {
  msgDecodeAddress(d, cmd->connect.address);
  return E_OK;
}
