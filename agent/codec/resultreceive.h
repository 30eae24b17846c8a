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
  // Entries of the parts array whose data buffer is set up (a body, or null
  // for a part without data), the count and those kept for reuse after it.
  uint32_t partsHeld;
};

// Part buffers of at most this capacity are kept for reuse by resRecvReset.
inline constexpr uint32_t RES_RECV_KEEP_BYTES = 64 * 1024;

Status resRecvInit(Res* res);
void resRecvCleanup(Res* res);
// The body's Init state again without freeing or allocating: the address
// object is reset, the parts array and the part buffers (emptied; those
// above RES_RECV_KEEP_BYTES released) stay for the next parts.
void resRecvReset(Res* res);
Status resRecvEncode(const Res* res, MsgEncoder* encoder);
Status resRecvDecode(Res* res, MsgDecoder* decoder);
// Bytes resRecvEncode appends for the body.
uint64_t resRecvEncodedSize(const Res* res);

// Appends a part of the kind with its initial fields (its data empty, in a
// kept buffer when there is one); null when the array cannot grow. Pop
// releases the removed part's buffer.
ResRecvPart* resRecvPushPart(ResRecv* body, uint32_t kind);
void resRecvPopPart(ResRecv* body);
