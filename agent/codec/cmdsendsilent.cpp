/*
 * Encodes the silent-send command as two BTAG_UINT32 values, step size then step count, and
 * decodes them in that order; nothing is owned, so cleanup does nothing.
 */
#include "codec/cmdsendsilent.h"

#include "codec/cmd.h"

Status cmdSendSilentInit(Cmd* cmd) {
  cmd->sendSilent = {};
  return E_OK;
}

void cmdSendSilentCleanup(Cmd*) {}

Status cmdSendSilentEncode(const Cmd* cmd, MsgEncoder* e) {
  Status st = msgEncodeUInt32(e, cmd->sendSilent.stepSize);
  if (st == E_OK) st = msgEncodeUInt32(e, cmd->sendSilent.stepCount);
  return st;
}

// Always E_OK: a missing or mistyped field reads as 0, and any overrun is left on the decoder's
// malformed flag.
Status cmdSendSilentDecode(Cmd* cmd, MsgDecoder* d) {
  cmd->sendSilent.stepSize = msgDecodeUInt32(d);
  cmd->sendSilent.stepCount = msgDecodeUInt32(d);
  return E_OK;
}
