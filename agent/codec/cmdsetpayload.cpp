/*
 * Encodes the set-payload command as a BTAG_UINT8 type followed by a BTAG_BYTES payload, and
 * decodes both back, the bytes into the owned buffer.
 */
#include "codec/cmdsetpayload.h"

#include "codec/cmd.h"

Status cmdSetPayloadInit(Cmd* cmd) {
  cmd->setPayload.payloadType = 0;
  bufInit(&cmd->setPayload.payload);
  return E_OK;
}

void cmdSetPayloadCleanup(Cmd* cmd) { bufCleanup(&cmd->setPayload.payload); }

Status cmdSetPayloadEncode(const Cmd* cmd, MsgEncoder* e) {
  Status st = msgEncodeUInt8(e, uint8_t(cmd->setPayload.payloadType));
  if (st == E_OK) st = msgEncodeBytes(e, &cmd->setPayload.payload);
  return st;
}

Status cmdSetPayloadDecode(Cmd* cmd, MsgDecoder* d) {
  cmd->setPayload.payloadType = msgDecodeUInt8(d);
  // The bytes are appended, so only a buffer left empty by init ends up holding just this payload;
  // E_OK or E_NOMEM.
  return msgDecodeBytes(d, &cmd->setPayload.payload);
}
