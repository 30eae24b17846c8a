/*
 * Handlers for the bind command. Init allocates the owned address and Cleanup releases it. The
 * wire form is the address followed by the listen flag, and decoding reads them back in that same
 * order.
 */
#include "codec/cmdbind.h"

#include "codec/cmd.h"

Status cmdBindInit(Cmd* cmd) {
  cmd->bind.listen = 0;
  return addressNew(&cmd->bind.address, 0);
}

void cmdBindCleanup(Cmd* cmd) {
  addressDelete(cmd->bind.address);
  cmd->bind.address = nullptr;
}

Status cmdBindEncode(const Cmd* cmd, MsgEncoder* e) {
  Status st = msgEncodeAddress(e, cmd->bind.address);
  if (st == E_OK) st = msgEncodeBool(e, cmd->bind.listen);
  return st;
}

Status cmdBindDecode(Cmd* cmd, MsgDecoder* d) {
  msgDecodeAddress(d, cmd->bind.address);
  cmd->bind.listen = msgDecodeBool(d);
  return E_OK;
}
