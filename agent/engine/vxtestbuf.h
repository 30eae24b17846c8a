// Test payloads: one byte pattern per payload type, global to the agent,
// appended by reference into send buffers and compared with received data.
#pragma once
#include <cstdint>

#include "runtime/buf.h"
#include "runtime/buflist.h"
#include "runtime/error.h"

inline constexpr uint32_t VX_PAYLOAD_TYPES = 3;
// A period of this value stands for the payload's whole length.
inline constexpr uint32_t VX_PERIOD_WHOLE = 0xFFFFFFFF;

// Once per run, before the link manager: type 1 gets 8192 zero bytes, types
// 2 and 3 start empty. A second call does nothing.
Status vxTestBufInit(ErrorContext* ctx = nullptr);
// At exit: releases the payloads.
void vxTestBufCleanup(void);

// The payload of type 1-3, or null.
Buf* vxTestPayloadBuf(uint32_t type);
// Largest size answered to the controller (8192, 49152, 0); not enforced.
uint32_t vxTestBufGetMaxSize(uint32_t type);
// Current length of the type's payload (0 for other types).
uint32_t vxTestBufGetSize(uint32_t type);
// The type's payload shares the buffer's bytes from now on.
// E_NOTINITIALIZED before vxTestBufInit, E_INVAL for a type outside 1-3.
Status vxTestBufSet(uint32_t type, const Buf* buffer, ErrorContext* ctx = nullptr);
// A number that changes whenever a payload is set (or the store is set up
// or cleaned up): a send list built from the payloads is still current
// while it stays the same.
uint32_t vxTestBufGeneration();
// The period in effect: the payload length for VX_PERIOD_WHOLE.
uint32_t vxTestBufEffectivePeriod(uint32_t type, uint32_t period);

// List positions [begin, end) that the send path overwrites after building
// (variant fields, time stamps). Pages holding them are appended as private
// copies so writing there never copies a large shared block.
struct VxWriteRange {
  uint32_t begin;
  uint32_t end;
};
struct VxPrivatePages {
  uint32_t* pages;  // sorted page indices (list position >> 9), no repeats
  uint32_t count;
  uint32_t capacity;
};
void vxPrivatePagesInit(VxPrivatePages* pp);
void vxPrivatePagesCleanup(VxPrivatePages* pp);
// Replaces the set with the pages the ranges touch. E_NOMEM (set emptied).
Status vxPrivatePagesSet(VxPrivatePages* pp, const VxWriteRange* ranges, uint32_t count);

// Appends count bytes of the source from offset on (clipped to its length),
// sharing whole pages except those in the private set (may be null).
Status vxBufListAppendShared(BufList* list, const Buf* source, uint32_t offset, uint32_t count,
                             const VxPrivatePages* priv, ErrorContext* ctx = nullptr);

// Appends `length` bytes of the type's pattern (its first `period` bytes,
// repeated) from `offset` within the pattern on.
Status vxTestBufAppendTo(BufList* list, uint32_t type, uint32_t period, uint32_t offset, uint32_t length,
                         ErrorContext* ctx = nullptr);
Status vxTestBufAppendToPriv(BufList* list, uint32_t type, uint32_t period, uint32_t offset, uint32_t length,
                             const VxPrivatePages* priv, ErrorContext* ctx = nullptr);

// Compares `length` bytes at the cursor with the pattern from `offset` on.
// valid = 1 when every byte matched, count = bytes compared. A mismatch is
// no failure (E_OK with valid 0).
Status vxTestBufValidate(BufListPos cursor, uint32_t type, uint32_t period, uint32_t offset, uint32_t length,
                         uint32_t* valid, uint32_t* count, ErrorContext* ctx = nullptr);
