// Counted, doubly linked list of non-null element pointers. The list only
// links the caller's pointers; it frees elements only through the clean-up
// callback of listCleanup. No operation takes an error context.
#pragma once
#include <cstdint>

#include "runtime/error.h"

struct ListNode {
  ListNode* next;
  ListNode* prev;
  void* element;  // never null (the sentinel's is null)
};

// List header, embedded in its owner and set up with listInit. The ring is
// circular through the sentinel: sentinel.next = first, sentinel.prev = last.
// Holds pointers to itself: never copy or move an initialised header.
// Nodes of removed elements are kept for the next appends (up to
// LIST_SPARE_NODES, chained through next); listCleanup frees them.
struct List {
  uint32_t count;
  ListNode sentinel;
  ListNode* spare;
  uint32_t spareCount;
};
inline constexpr uint32_t LIST_SPARE_NODES = 32;

// A place in a list, kept by value; node == &list->sentinel is the end.
struct ListPos {
  List* list;
  ListNode* node;
};

typedef void (*ListCleanupFn)(void* element);

void listInit(List* list);  // empty list
// Removes every element, first to last, handing each to cleanup when given,
// and frees the kept nodes: the list owns nothing afterwards.
void listCleanup(List* list, ListCleanupFn cleanup);

// Adds element after the last one, in a kept node when there is one.
// E_FAULT for a null list, E_INVAL for a null element, E_NOMEM when the node
// cannot be allocated (list unchanged).
Status listAppend(List* list, void* element);

// First node holding exactly this pointer: 1 and its position, else 0 and a
// position at the end.
int listFindFirst(List* list, const void* element, ListPos* pos);

// Unlinks the position's node, returns its element and leaves pos at the end.
// A position at the end returns null and changes nothing.
void* listRemove(ListPos* pos);
void* listRemoveFirst(List* list);  // null when empty
void* listRemoveLast(List* list);   // null when empty

uint32_t listGetCount(const List* list);  // 0 for null
bool listIsEmpty(const List* list);
void* listGetFirst(const List* list);  // null when empty
void* listGetLast(const List* list);   // null when empty

// Walking: listPosFirst puts pos on the first node (the end when empty);
// listPosNext moves one on (staying at the end). Advance before removing.
void listPosFirst(List* list, ListPos* pos);
void listPosNext(ListPos* pos);
bool listPosIsEnd(const ListPos* pos);
void* listPosGetElement(const ListPos* pos);  // null at the end
