// Receive result body (CMD_RECV and CMD_RECV_FETCH): whether the receive
// timed out, bytes received, sender, and one part per part of the command.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Res;

enum : uint32_t {
  RES_RECV_PART_DATA = 1,       // received bytes as they came
  RES_RECV_PART_VALIDATED = 2,  // whether they matched, and the bytes kept
};

// A structure tagged with the kind.
struct ResRecvPart {
  uint32_t kind;
  uint32_t valid;  // RES_RECV_PART_VALIDATED: BTAG_BOOL, true after push
  Buf data;        // both kinds: BTAG_BYTES
};

struct ResRecv {
  uint32_t timedOut;       // BTAG_BOOL
  uint32_t received;       // BTAG_UINT32
  Address* remoteAddress;  // owned; BTAG_IP4ADDR or BTAG_NONE
  MsgList<ResRecvPart> parts;
};

Status resRecvInit(Res* res);
void resRecvCleanup(Res* res);
Status resRecvEncode(const Res* res, MsgEncoder* encoder);
Status resRecvDecode(Res* res, MsgDecoder* decoder);
// Bytes resRecvEncode appends for the body.
uint64_t resRecvEncodedSize(const Res* res);

// Appends a part of the kind with its initial fields; null when the array
// cannot grow. Pop releases the removed part's buffer.
ResRecvPart* resRecvPushPart(ResRecv* body, uint32_t kind);
void resRecvPopPart(ResRecv* body);
