// Link messages: the envelope of everything on the controller link. One
// structure tagged 0x01 (the version) holding the announced socket id, the
// socket id and the payload (an encoded command or result) as a byte string.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"
#include "runtime/buf.h"
#include "runtime/error.h"

inline constexpr uint32_t LM_MSG_VERSION = 1;
inline constexpr uint32_t LM_MSG_SID_NONE = 0xFFFFFFFFu;
inline constexpr uint32_t LM_MSG_HEADER_SIZE = 20;  // a message is 20 + payload bytes

struct LmMsg {
  uint32_t version;            // 1 for every message created here
  uint32_t announcedSocketId;  // a socket id new to the receiver, or LM_MSG_SID_NONE
  uint32_t socketId;           // the payload's socket id, or LM_MSG_SID_NONE
  Buf payload;                 // shared storage; empty when created
};

// Version 1, both ids none, empty payload. E_FAULT for a null output,
// E_NOMEM (output null).
Status lmMsgNew(LmMsg** out, ErrorContext* ctx = nullptr);
void lmMsgDelete(LmMsg* msg);  // releases the payload storage; null ignored
// The same for a record the caller holds (on the stack, or kept for reuse):
// lmMsgInit sets the fields of a new message, lmMsgCleanup releases the
// payload (the record may be initialised again). Null ignored.
void lmMsgInit(LmMsg* msg);
void lmMsgCleanup(LmMsg* msg);

// Appends the wire form to the encoder's buffer. E_OK or E_NOMEM.
Status lmMsgEncode(const LmMsg* msg, MsgEncoder* encoder, ErrorContext* ctx = nullptr);

// Reads one message at the decoder's position (call it only once
// msgDecoderGetMissingSize gives 0 there). Version 1 fills the ids (0 for a
// mistyped field) and appends the payload bytes; another version leaves the
// fields as they were (the caller refuses it). The position ends just past
// the whole message. E_OK, E_NOMEM, or E_BADMSG when the inner elements run
// past the message's length or the message lacks them.
Status lmMsgDecode(LmMsg* msg, MsgDecoder* decoder, ErrorContext* ctx = nullptr);
