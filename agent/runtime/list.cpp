/*
 * Keeps a circular list through an embedded sentinel, plus a chain of up to LIST_SPARE_NODES
 * recycled nodes. Every removal path goes through takeNode, which returns the element and then
 * keeps or frees its node. listAppend draws from that chain before it allocates.
 */
#include "runtime/list.h"

#include "runtime/memop.h"

namespace {
void unlink(List* list, ListNode* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  --list->count;
}

void* takeNode(List* list, ListNode* n) {
  void* e = n->element;
  unlink(list, n);
  // The spare chain is singly linked through next; prev is ignored until the node is appended
  // again.
  if (list->spareCount < LIST_SPARE_NODES) {
    n->next = list->spare;
    list->spare = n;
    ++list->spareCount;
  } else {
    memFree(n);
  }
  return e;
}
}  // namespace

void listInit(List* list) {
  if (!list) return;
  list->count = 0;
  list->sentinel.next = &list->sentinel;
  list->sentinel.prev = &list->sentinel;
  list->sentinel.element = nullptr;
  list->spare = nullptr;
  list->spareCount = 0;
}

void listCleanup(List* list, ListCleanupFn cleanup) {
  if (!list) return;
  while (list->sentinel.next != &list->sentinel) {
    void* e = takeNode(list, list->sentinel.next);
    if (cleanup) cleanup(e);
  }
  // Runs after the live nodes have gone to the spare chain (up to the limit) or been freed, so
  // this loop frees every node left.
  while (ListNode* n = list->spare) {
    list->spare = n->next;
    memFree(n);
  }
  list->spareCount = 0;
}

Status listAppend(List* list, void* element) {
  if (!list) return E_FAULT;
  if (!element) return E_INVAL;
  // When a kept node exists, this append needs no allocation and cannot fail with E_NOMEM.
  ListNode* n = list->spare;
  if (n) {
    list->spare = n->next;
    --list->spareCount;
  } else {
    n = static_cast<ListNode*>(memAlloc(sizeof(ListNode)));
    if (!n) return E_NOMEM;
  }
  ListNode* s = &list->sentinel;
  n->element = element;
  n->next = s;
  n->prev = s->prev;
  s->prev->next = n;
  s->prev = n;
  ++list->count;
  return E_OK;
}

int listFindFirst(List* list, const void* element, ListPos* pos) {
  if (!list) {
    if (pos) *pos = ListPos{nullptr, nullptr};
    return 0;
  }
  ListNode* s = &list->sentinel;
  ListNode* n = s->next;
  while (n != s && n->element != element) n = n->next;
  if (pos) *pos = ListPos{list, n};
  return n != s ? 1 : 0;
}

void* listRemove(ListPos* pos) {
  if (!pos || !pos->list || !pos->node || pos->node == &pos->list->sentinel) return nullptr;
  void* e = takeNode(pos->list, pos->node);
  // The position is set to the end rather than the next node, because the removed node may already
  // be freed or queued for reuse.
  pos->node = &pos->list->sentinel;
  return e;
}

void* listRemoveFirst(List* list) {
  if (!list || list->count == 0) return nullptr;
  return takeNode(list, list->sentinel.next);
}

void* listRemoveLast(List* list) {
  if (!list || list->count == 0) return nullptr;
  return takeNode(list, list->sentinel.prev);
}

uint32_t listGetCount(const List* list) { return list ? list->count : 0; }
bool listIsEmpty(const List* list) { return listGetCount(list) == 0; }
// On an empty list sentinel.next is the sentinel itself, whose element is null.
void* listGetFirst(const List* list) { return list ? list->sentinel.next->element : nullptr; }
void* listGetLast(const List* list) { return list ? list->sentinel.prev->element : nullptr; }

void listPosFirst(List* list, ListPos* pos) {
  if (!pos) return;
  *pos = ListPos{list, list ? list->sentinel.next : nullptr};
}

void listPosNext(ListPos* pos) {
  if (!listPosIsEnd(pos)) pos->node = pos->node->next;
}

bool listPosIsEnd(const ListPos* pos) { return !pos || !pos->list || !pos->node || pos->node == &pos->list->sentinel; }

void* listPosGetElement(const ListPos* pos) { return listPosIsEnd(pos) ? nullptr : pos->node->element; }
