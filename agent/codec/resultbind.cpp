/*
 * Handles the bind result body: a single port value with nothing to free.
 */
#include "codec/resultbind.h"

#include "codec/result.h"

Status resBindInit(Res* res) {
  res->bind.port = 0;
  return E_OK;
}

void resBindCleanup(Res*) {}

Status resBindEncode(const Res* res, MsgEncoder* e) { return msgEncodeUInt16(e, res->bind.port); }

Status resBindDecode(Res* res, MsgDecoder* d) {
  res->bind.port = msgDecodeUInt16(d);
  return E_OK;
}
