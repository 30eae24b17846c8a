// Bind result body: the port the socket was bound to.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Res;

struct ResBind {
  uint16_t port;  // BTAG_UINT16
};

Status resBindInit(Res* res);
void resBindCleanup(Res* res);
Status resBindEncode(const Res* res, MsgEncoder* encoder);
Status resBindDecode(Res* res, MsgDecoder* decoder);
