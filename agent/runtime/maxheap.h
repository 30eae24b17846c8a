// Binary max-heap of caller-embedded nodes ordered by a caller-given
// comparison: a is nearer the top than b when compare(a, b) > 0. Each node
// knows its slot, so any node is removed in logarithmic time.
#pragma once
#include <cstdint>

#include "runtime/error.h"

// Heap node, embedded in the record it orders; position 0 = in no heap.
struct MaxHeapData {
  uint32_t position;
  void* value;
};

typedef int32_t (*MaxHeapCompareFn)(void* a, void* b);
typedef void (*MaxHeapCleanupFn)(void* value);

struct MaxHeap {
  MaxHeapData** slots;  // capacity + 1 entries; slot 0 always null
  uint32_t capacity;    // at least 1
  uint32_t count;
  MaxHeapCompareFn compare;
};

// Empty heap with capacity max(initialCapacity, 1). E_FAULT for a null
// output or compare, E_NOMEM on allocation failure (*out stays null).
Status maxHeapNew(MaxHeap** out, uint32_t initialCapacity, MaxHeapCompareFn compare, ErrorContext* ctx = nullptr);
// Hands every value to cleanup (when given), clears every node's position,
// frees the heap. Null ignored.
void maxHeapDelete(MaxHeap* heap, MaxHeapCleanupFn cleanup);
void maxHeapDataInit(MaxHeapData* node);  // position 0, value null; null ignored

// Reallocates the slots for newCapacity (0 counts as 1); must not be below
// count. E_NOMEM leaves the heap unchanged.
Status maxHeapResize(MaxHeap* heap, uint32_t newCapacity, ErrorContext* ctx = nullptr);

// E_FAULT for a null heap/value/node, E_INVAL for a node already in a heap,
// E_NOMEM when growing fails (heap unchanged).
Status maxHeapAdd(MaxHeap* heap, void* value, MaxHeapData* node, ErrorContext* ctx = nullptr);
void* maxHeapTop(const MaxHeap* heap);          // null when null or empty
uint32_t maxHeapGetCount(const MaxHeap* heap);  // 0 for null
// Removes slot 1; outputs may be null. E_FAULT null heap, E_INVAL empty heap.
Status maxHeapRemoveTop(MaxHeap* heap, void** value, MaxHeapData** node, ErrorContext* ctx = nullptr);
// Removes node wherever it is; a node in no heap is E_OK and left alone.
// E_FAULT null heap/node, E_INVAL when the position does not fit the heap.
Status maxHeapRemove(MaxHeap* heap, MaxHeapData* node, ErrorContext* ctx = nullptr);
