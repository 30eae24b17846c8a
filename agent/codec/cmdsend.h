// Send command (CMD_SEND): destination, the pieces of the send buffer, pacing
// size, repetitions and the counters stepped between repetitions.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

enum : uint32_t {
  SEND_PART_DATA = 1,
  SEND_PART_PAYLOAD = 2,
};

// One piece of the send buffer: a structure tagged with the kind.
struct SendPart {
  uint32_t kind;
  Buf data;              // SEND_PART_DATA: BTAG_BYTES
  uint32_t length;       // SEND_PART_PAYLOAD: BTAG_UINT32
  uint32_t payloadType;  //   BTAG_UINT8
  uint32_t offset;       //   BTAG_UINT32
  int32_t step;          //   BTAG_SINT32
};

// A counter in the send buffer: a structure tagged with its size.
struct SendVariant {
  uint32_t size;      // 1 = 8-bit, 2 = 16-bit, 3 = 32-bit
  uint32_t offset;    // BTAG_UINT32
  uint32_t modulus;   // BTAG_UINT32, 0 for none
  int32_t increment;  // BTAG_SINT32
};

struct CmdSend {
  Address* address;  // owned; unset for a connected socket
  MsgList<SendPart> parts;
  uint32_t sendSize;              // BTAG_UINT32
  uint32_t repeatCount;           // BTAG_UINT32; sends after the first
  MsgList<SendVariant> variants;  // on the wire only when repeatCount != 0
};

Status cmdSendInit(Cmd* cmd);
void cmdSendCleanup(Cmd* cmd);
Status cmdSendEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdSendDecode(Cmd* cmd, MsgDecoder* decoder);

// Append an entry of the kind (size) with its initial fields; null when the
// array cannot grow. PopPart releases a data part's buffer.
SendPart* cmdSendPushPart(Cmd* cmd, uint32_t kind);
void cmdSendPopPart(Cmd* cmd);
SendVariant* cmdSendPushVariant(Cmd* cmd, uint32_t size);
void cmdSendPopVariant(Cmd* cmd);
