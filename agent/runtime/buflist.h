// Buffer lists: a byte sequence held as 512-byte pieces that point into
// shared buffers or outside memory, for gather sends and scatter receives
// without copying whole blocks.
//
// Invariants:
//  1. Piece i covers list positions 512*i .. 512*i + 511: position p lies in
//     piece p >> 9 at offset p & 511. Pieces are never searched.
//  2. A block of k whole pages contiguous in one buffer becomes k pieces; the
//     j-th (from 0) has length (k - j) * 512, the bytes up to the block's end,
//     so a reader at offset o of a piece may take length - o bytes from
//     data + o in one run.
//  3. Only the last piece may hold fewer than 512 bytes; it then lives alone
//     in a private tail page (a buffer of capacity and length 512) and its
//     piece length counts the bytes in use.
//  4. Free room = 512 - (total % 512) when that remainder is not 0, else 0.
//
// The "NoAvail" appends require a list without free room (E_BUG otherwise);
// the plain forms fill the free room first and are what callers normally use.
//
// Failed appends (E_NOMEM) leave the list's content as it was before the call
// (its tables may have grown); the list stays valid and cleanable.
//
// Readers may walk the piece table directly (gather sends). Writing through
// piece data directly (scatter receives) is only sound on bytes the list owns
// alone, as the Empty forms give; bufListWritePos copies shared blocks first.
#pragma once
#include <cstdint>

#include "runtime/buf.h"
#include "runtime/error.h"

inline constexpr uint32_t BUFLIST_PAGE_SIZE = 512;
inline constexpr uint32_t BUFLIST_PAGE_SHIFT = 9;
inline constexpr uint32_t BUFLIST_PAGE_MASK = 511;

struct BufListPiece {
  uint32_t bufferIndex;  // slot of the buffer table holding the bytes
  uint8_t* data;         // the piece's first byte
  uint32_t length;       // contiguous bytes from data on, same buffer
};

// All fields zero is the empty list.
struct BufList {
  Buf* bufs;               // buffer table; each slot holds one reference
  uint32_t bufCount;       // slots in use
  uint32_t bufCapacity;    // slots allocated
  BufListPiece* pieces;    // piece table, in list order
  uint32_t pieceCount;     // pieces in use
  uint32_t pieceCapacity;  // pieces allocated
  uint32_t totalLength;    // bytes in the list
  Buf spareTail;           // a tail page kept by bufListClear for the next one (body null when none)
};

// A list and a byte position in it, passed by value. The cursor operations
// never move it; callers advance pos by what was moved.
struct BufListPos {
  BufList* list;
  uint32_t pos;
};

// bufListNew sets *out to null first; E_FAULT for a null out; E_NOMEM.
Status bufListNew(BufList** out);
// Null ignored; bufListCleanup, then frees the list.
void bufListDelete(BufList* list);
// Sets an embedded list to empty (all fields zero); it owns nothing yet.
inline void bufListInit(BufList* list) { *list = BufList{}; }
// Releases every buffer, frees both tables, zeroes all fields. The list may
// be appended to again. E_OK, E_FAULT for a null list.
Status bufListCleanup(BufList* list);
// Empties the list for new appends but keeps the storage of both tables and
// its last tail page, which serves the next tail page (a list rebuilt over
// and over allocates nothing). Null ignored.
void bufListClear(BufList* list);

inline uint32_t bufListGetLength(const BufList* list) { return list ? list->totalLength : 0; }
inline uint32_t bufListGetFreeRoom(const BufList* list) {
  uint32_t r = list ? (list->totalLength & BUFLIST_PAGE_MASK) : 0;
  return r ? BUFLIST_PAGE_SIZE - r : 0;
}

// NoAvail appends (list without free room):
// count bytes of undefined content.
Status bufListAppendEmptyNoAvail(BufList* list, uint32_t count);
// a copy of count bytes.
Status bufListAppendCopyMemNoAvail(BufList* list, const void* memory, uint32_t count);
// bytes skip .. size - 1 of the memory; whole pages are referenced (the
// memory must outlive the list), the odd tail copied.
Status bufListAppendRefMemNoAvail(BufList* list, const void* memory, uint32_t size, uint32_t skip);
// count bytes of the source from offset on, clipped to its length; whole
// pages share the source's body.
Status bufListAppendBufRangeNoAvail(BufList* list, const Buf* source, uint32_t offset, uint32_t count);

// The same, filling the free room first.
Status bufListAppendEmpty(BufList* list, uint32_t count);
Status bufListAppendCopyMem(BufList* list, const void* memory, uint32_t count);
Status bufListAppendRefMem(BufList* list, const void* memory, uint32_t size);
Status bufListAppendBufRange(BufList* list, const Buf* source, uint32_t offset, uint32_t count);

// count bytes of another list from the cursor's position on (clipped to its
// end), sharing its buffers where whole pages allow. A missing source list or
// a position at or past its end appends nothing (E_OK).
Status bufListAppendBufListRange(BufList* list, BufListPos source, uint32_t count);

// Copy up to count bytes between the list at the cursor's position and the
// caller's memory; stop at the list's end (the list is never extended).
// Return the number of bytes moved. A write into bytes the list shares with
// other holders (or outside memory) first gives the list a private copy of
// that block; when that copy cannot be made the write stops there.
uint32_t bufListReadPos(BufListPos pos, void* dst, uint32_t count);
uint32_t bufListWritePos(BufListPos pos, const void* src, uint32_t count);
