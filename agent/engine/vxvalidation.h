// Validation configuration: where in the test pattern a received packet
// belongs (running offsets, sequence numbers, or an offset field).
#pragma once
#include <cstdint>

#include "runtime/buflist.h"
#include "runtime/error.h"

struct CfgVal;

enum : uint32_t {
  VX_VALIDATION_OFFSET = 2,        // running offset per payload type
  VX_VALIDATION_SEQ16 = 3,         // 16-bit sequence number in each packet
  VX_VALIDATION_SEQ32 = 4,         // 32-bit sequence number in each packet
  VX_VALIDATION_OFFSET_FIELD = 5,  // 32-bit offset field in each packet
};

// Word indices by mode.
enum : uint32_t {
  VX_VW_SEQ_POSITION = 0,  // modes 3, 4
  VX_VW_INITIAL_SEQ = 1,
  VX_VW_SEQ_MODULUS = 2,
  VX_VW_MESSAGE_SIZE = 3,
  VX_VW_PACKET_SIZE = 4,
  VX_VW_PACKETS_PER_MSG = 5,
  VX_VW_LAST_SEQ = 6,
  VX_VW_PACKET_COUNT = 7,
  VX_VW_OFFSET_POSITION = 0,  // mode 5
};

struct VxValidation {
  uint32_t mode;
  uint32_t words[8];  // modes 3-5
  // Mode 2: the running offsets of payload types 1-3. They have words of
  // their own, so that configuring another mode and coming back to mode 2
  // finds them as they were.
  uint32_t running[3];
};

// Mode 2 with the running offsets at 0.
void vxValidationInit(VxValidation* v);
void vxValidationCleanup(VxValidation* v);
// Applies a value of kinds 2-5; other kinds leave the configuration as it is
// (E_OK). Only a kind-2 value changes a running offset, and only that of
// the type it names. A sequence-number value with packet or message size 0
// (no packets per message) is refused with E_INVAL, the configuration
// unchanged.
Status vxValidationSetCfg(VxValidation* v, const CfgVal* value, ErrorContext* ctx = nullptr);
// Pattern offset of the packet whose first byte is at the cursor. Modes 3
// and 4 move the packet count and last sequence number for packets that
// advance the sequence. Always leaves the context at E_OK.
uint32_t vxValidationGetOffset(VxValidation* v, BufListPos cursor, uint32_t type, ErrorContext* ctx = nullptr);
// Mode 2: the type's running offset moves on by len within the period.
void vxValidationAdvance(VxValidation* v, uint32_t type, uint32_t len, uint32_t period);

// Sequence arithmetic of modes 3, 4: the signed step from the last sequence
// number to seq under the modulus (0 = the field's full range), with the
// forward wrap and late packets from before the wrap taken into account.
int64_t vxValidationSeqDelta(uint32_t seq, uint32_t last, uint64_t modulus);
