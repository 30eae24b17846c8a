// Configuration values: one engine setting each (payload period, validation
// offset rule, timestamp, data rate), carried in set-configuration commands
// and get-configuration results.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

enum : uint32_t {
  CFG_PAYLOAD_SIZE = 1,
  CFG_VALIDATION_OFFSET = 2,
  CFG_VALIDATION_SEQ16 = 3,
  CFG_VALIDATION_SEQ32 = 4,
  CFG_VALIDATION_OFFSET_FIELD = 5,
  CFG_TIMESTAMP32 = 6,
  CFG_TIMESTAMP64 = 7,
  CFG_DATA_RATE = 8,
};

// Fixed size, so values can be held in arrays. Kinds 0 and 9-255 have no
// fields.
struct CfgVal {
  uint32_t kind;
  union {
    struct {
      uint32_t period;
    } payloadSize;  // CFG_PAYLOAD_SIZE
    struct {
      uint32_t payloadType;  // carried as one byte
      uint32_t offset;
    } validationOffset;  // CFG_VALIDATION_OFFSET
    struct {
      uint32_t seqPosition;
      uint32_t initialSeq;
      uint32_t seqModulus;
      uint32_t messageSize;
      uint32_t packetSize;
    } validationSeq;  // CFG_VALIDATION_SEQ16, CFG_VALIDATION_SEQ32
    struct {
      uint32_t offsetPosition;
    } validationOffsetField;  // CFG_VALIDATION_OFFSET_FIELD
    struct {
      uint32_t position;
      uint32_t clockRate;
      uint64_t baseTime;
    } timestamp32;  // CFG_TIMESTAMP32
    struct {
      uint32_t position;
    } timestamp64;  // CFG_TIMESTAMP64
    struct {
      uint32_t rate;        // bit/s
      uint32_t totalBytes;  // of the whole transfer
      uint32_t sendBytes;   // per send
    } dataRate;             // CFG_DATA_RATE
  };
};

// Sets the kind and clears every field. Always E_OK.
Status cfgValInit(CfgVal* value, uint32_t kind);
// One structure element tagged with the kind's low byte, holding the kind's
// fields. (A kind whose low byte is a value tag cannot head a structure: it
// goes out as that bare value element, which decodes back to the same kind.)
Status cfgValEncode(const CfgVal* value, MsgEncoder* encoder);
// One element at the position: its tag is the kind, the kind's fields are
// read in order (mistyped ones as 0), extra fields are stepped over.
// E_OK, or E_BADMSG for an element that breaks its bounds.
Status cfgValDecode(CfgVal* value, MsgDecoder* decoder);

// A list of configuration values (set-configuration command, get-configuration
// result): BTAG_LIST of value structures. Decoding appends one entry per item,
// initialised as kind 0 and decoded with cfgValDecode; an item that fails to
// decode is removed again and ends the list with its status; E_NOMEM when
// the list cannot grow.
Status cfgValEncodeList(const MsgList<CfgVal>* list, MsgEncoder* encoder);
Status cfgValDecodeList(MsgList<CfgVal>* list, MsgDecoder* decoder);
// Growth, entry initialised as the kind; null when the array cannot grow.
CfgVal* cfgValListPush(MsgList<CfgVal>* list, uint32_t kind);
