/*
 * Encodes the sleep command as a single BTAG_UINT32 duration; decoding yields 0 when that field is
 * absent or has another tag.
 */
#include "codec/cmdsleep.h"

#include "codec/cmd.h"

Status cmdSleepInit(Cmd* cmd) {
  cmd->sleep.duration = 0;
  return E_OK;
}

void cmdSleepCleanup(Cmd*) {}

Status cmdSleepEncode(const Cmd* cmd, MsgEncoder* e) { return msgEncodeUInt32(e, cmd->sleep.duration); }

Status cmdSleepDecode(Cmd* cmd, MsgDecoder* d) {
  cmd->sleep.duration = msgDecodeUInt32(d);
  return E_OK;
}
