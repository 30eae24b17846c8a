// Tags of the tagged binary encoding, the value-size table, and the counted
// arrays that the codec's records use for their lists.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/memop.h"

// Value tags (0x80-0xFF). Tags 0x00-0x7F are structure tags: the tag carries
// the record's kind and is followed by a 4-byte content length.
enum : uint8_t {
  BTAG_NONE = 0x80,  // no value; an absent address
  BTAG_SINT8 = 0x81,
  BTAG_UINT8 = 0x82,
  BTAG_SINT16 = 0x83,
  BTAG_UINT16 = 0x84,
  BTAG_SINT32 = 0x85,
  BTAG_UINT32 = 0x86,
  BTAG_SINT64 = 0x87,
  BTAG_UINT64 = 0x88,
  BTAG_BOOL = 0x89,  // writers send 1 or 0; readers take non-zero as true
  BTAG_STATUS = 0x8A,
  BTAG_TIME = 0x8B,     // seconds, microseconds
  BTAG_BYTES = 0x8C,    // 4-byte length, then the bytes
  BTAG_LIST = 0x8D,     // 4-byte count, then that many elements
  BTAG_IP4ADDR = 0x8E,  // 4-byte address, 2-byte port
};

inline constexpr uint8_t BTAG_VALUE_FIRST = 0x80;

// Value bytes after each value tag 0x80-0xFF (index tag - 0x80). For BYTES
// and LIST this is only the length/count field; unassigned tags have none.
extern const uint32_t g_btagSizeValue[128];

inline constexpr bool msgTagIsStruct(uint32_t tag) { return tag < BTAG_VALUE_FIRST; }

// Nesting bound of the decoder: elements entered inside one another, and
// lists stepped over inside one another, count together. Deep enough for
// CMD_LOOP_MAX_DEPTH loops around the deepest command.
inline constexpr int32_t MSG_DECODER_MAX_DEPTH = 80;

// A counted array owned by its record: items[0..count) are in use, room for
// capacity. All zero is the empty list.
template <class T>
struct MsgList {
  T* items;
  uint32_t count;
  uint32_t capacity;
};

// Makes room for one more entry (capacity max(2 x capacity, count + 1)) and
// returns the free slot at items[count], count unchanged; null when the
// array cannot grow (the list is unchanged).
template <class T>
T* msgListReserve(MsgList<T>* list) {
  if (list->count < list->capacity) return &list->items[list->count];
  uint64_t want = uint64_t(list->capacity) * 2;
  if (want < uint64_t(list->count) + 1) want = uint64_t(list->count) + 1;
  if (want > UINT32_MAX || want > SIZE_MAX / sizeof(T)) return nullptr;
  T* items = static_cast<T*>(memRealloc(list->items, size_t(want) * sizeof(T)));
  if (!items) return nullptr;
  list->items = items;
  list->capacity = uint32_t(want);
  return &items[list->count];
}

// Reserve, then count + 1: the new entry's contents are the caller's to set.
template <class T>
T* msgListPush(MsgList<T>* list) {
  T* e = msgListReserve(list);
  if (e) ++list->count;
  return e;
}

// count - 1 (nothing on an empty list); returns the removed entry or null.
template <class T>
T* msgListPop(MsgList<T>* list) {
  if (list->count == 0) return nullptr;
  return &list->items[--list->count];
}

// Frees the array; the list is empty again.
template <class T>
void msgListFree(MsgList<T>* list) {
  memFree(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
}
