/*
 * Array-backed binary max-heap of nodes that the caller embeds. Slots are 1-based, so node i has
 * parent i/2 and children 2i and 2i+1. Every move goes through place, which keeps each node's
 * position equal to its slot index so that maxHeapRemove can find it. When the array is full,
 * maxHeapAdd doubles it.
 */
#include "runtime/maxheap.h"

#include "runtime/memop.h"

namespace {
// Every slot write must go through here, or node->position and the slot would disagree.
void place(MaxHeap* h, uint32_t i, MaxHeapData* n) {
  h->slots[i] = n;
  n->position = i;
}

void swapSlots(MaxHeap* h, uint32_t i, uint32_t j) {
  MaxHeapData* a = h->slots[i];
  MaxHeapData* b = h->slots[j];
  place(h, i, b);
  place(h, j, a);
}

int32_t cmp(const MaxHeap* h, uint32_t i, uint32_t j) { return h->compare(h->slots[i]->value, h->slots[j]->value); }

// A node equal to its parent moves above it.
void siftUp(MaxHeap* h, uint32_t i) {
  while (i >= 2) {
    uint32_t p = i / 2;
    if (cmp(h, p, i) > 0) break;
    swapSlots(h, p, i);
    i = p;
  }
}

// On equal children the left one is taken.
void siftDown(MaxHeap* h, uint32_t i) {
  for (;;) {
    uint32_t l = 2 * i;
    // With count 5 and i 2, l is 4 and slot 5 is compared as the right child. With i 3, l is 6,
    // which is more than 5, so the sift stops.
    if (l > h->count || l < i) break;  // l < i: index overflow
    uint32_t c = l;
    if (l != h->count && cmp(h, l + 1, l) > 0) c = l + 1;
    if (cmp(h, i, c) > 0) break;
    swapSlots(h, i, c);
    i = c;
  }
}

// Slot array for capacity c: c + 1 entries, 0 when that does not fit size_t.
size_t slotBytes(uint32_t c) {
  // One extra slot is needed because index 0 is unused. The size is computed in 64 bits so that a
  // capacity of UINT32_MAX does not wrap.
  uint64_t bytes = (static_cast<uint64_t>(c) + 1) * sizeof(MaxHeapData*);
  return bytes > SIZE_MAX ? 0 : static_cast<size_t>(bytes);
}
}  // namespace

Status maxHeapNew(MaxHeap** out, uint32_t initialCapacity, MaxHeapCompareFn compare, ErrorContext* ctx) {
  ErrorScope es(ctx, "maxHeapNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  if (!compare) return es.ret(E_FAULT);
  auto* h = static_cast<MaxHeap*>(memAlloc(sizeof(MaxHeap)));
  if (!h) return es.ret(E_NOMEM);
  h->slots = nullptr;
  h->capacity = 0;
  h->count = 0;
  h->compare = compare;
  if (maxHeapResize(h, initialCapacity) != E_OK) {
    memFree(h);
    return es.ret(E_NOMEM);
  }
  *out = h;
  return es.ret(E_OK);
}

void maxHeapDelete(MaxHeap* heap, MaxHeapCleanupFn cleanup) {
  if (!heap) return;
  for (uint32_t i = 1; i <= heap->count; ++i) {
    MaxHeapData* n = heap->slots[i];
    if (cleanup) cleanup(n->value);
    // Positions are cleared so the embedded nodes read as in no heap once the heap is gone.
    n->position = 0;
  }
  memFree(heap->slots);
  memFree(heap);
}

void maxHeapDataInit(MaxHeapData* node) {
  if (!node) return;
  node->position = 0;
  node->value = nullptr;
}

Status maxHeapResize(MaxHeap* heap, uint32_t newCapacity, ErrorContext* ctx) {
  ErrorScope es(ctx, "maxHeapResize");
  if (!heap) return es.ret(E_FAULT);
  if (newCapacity == 0) newCapacity = 1;
  // Shrinking below count is refused because live nodes would sit past the new end.
  if (newCapacity < heap->count) return es.ret(E_INVAL);
  size_t bytes = slotBytes(newCapacity);
  if (bytes == 0) return es.ret(E_NOMEM);
  auto* slots = static_cast<MaxHeapData**>(memRealloc(heap->slots, bytes));
  if (!slots) return es.ret(E_NOMEM);
  heap->slots = slots;
  heap->capacity = newCapacity;
  slots[0] = nullptr;
  for (uint32_t i = heap->count + 1; i <= newCapacity; ++i) slots[i] = nullptr;
  return es.ret(E_OK);
}

Status maxHeapAdd(MaxHeap* heap, void* value, MaxHeapData* node, ErrorContext* ctx) {
  ErrorScope es(ctx, "maxHeapAdd");
  if (!heap || !value || !node) return es.ret(E_FAULT);
  if (node->position != 0) return es.ret(E_INVAL);
  if (heap->count == heap->capacity) {
    // Twice the count; past half the 32-bit range the slot array cannot
    // be addressed any more.
    if (heap->count > UINT32_MAX / 2) return es.ret(E_NOMEM);
    // Starting from capacity 1, capacities grow 1, 2, 4, 8 and so on.
    if (maxHeapResize(heap, heap->count * 2) != E_OK) return es.ret(E_NOMEM);
  }
  ++heap->count;
  node->value = value;
  place(heap, heap->count, node);
  siftUp(heap, heap->count);
  return es.ret(E_OK);
}

void* maxHeapTop(const MaxHeap* heap) {
  if (!heap || heap->count == 0) return nullptr;
  return heap->slots[1]->value;
}

uint32_t maxHeapGetCount(const MaxHeap* heap) { return heap ? heap->count : 0; }

Status maxHeapRemoveTop(MaxHeap* heap, void** value, MaxHeapData** node, ErrorContext* ctx) {
  ErrorScope es(ctx, "maxHeapRemoveTop");
  if (value) *value = nullptr;
  if (node) *node = nullptr;
  if (!heap) return es.ret(E_FAULT);
  if (heap->count == 0) return es.ret(E_INVAL);
  MaxHeapData* top = heap->slots[1];
  if (value) *value = top->value;
  if (node) *node = top;
  // Slot 1 is cleared and the node's position and value are reset, so the node can be added to a
  // heap again.
  heap->slots[1] = nullptr;
  top->position = 0;
  top->value = nullptr;
  if (heap->count == 1) {
    heap->count = 0;
    return es.ret(E_OK);
  }
  // The last node moves to the root and sinks back into order.
  place(heap, 1, heap->slots[heap->count]);
  heap->slots[heap->count] = nullptr;
  --heap->count;
  siftDown(heap, 1);
  return es.ret(E_OK);
}

Status maxHeapRemove(MaxHeap* heap, MaxHeapData* node, ErrorContext* ctx) {
  ErrorScope es(ctx, "maxHeapRemove");
  if (!heap || !node) return es.ret(E_FAULT);
  if (node->position == 0) return es.ret(E_OK);
  if (heap->count == 0 || node->position > heap->count || heap->slots[node->position] != node) return es.ret(E_INVAL);
  while (node->position >= 2) swapSlots(heap, node->position, node->position / 2);
  return es.ret(maxHeapRemoveTop(heap, nullptr, nullptr));
}
