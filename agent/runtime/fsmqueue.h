// FSM queues: first-in first-out lists of non-null items with a flag that is
// set exactly while the queue is not empty, so flows can wait for an item.
#pragma once
#include <cstdint>

#include "runtime/error.h"
#include "runtime/fsmevent.h"
#include "runtime/list.h"

struct Flow;
struct FsmFlag;

struct FsmQueue {
  FsmFlag* flag;
  List items;  // owned by whoever put them there
};

// An empty queue with its flag reset. E_FAULT, E_NOMEM.
Status fsmQueueNew(FsmQueue** out, ErrorContext* ctx = nullptr);
// Deletes the flag, hands every remaining item to cleanup (when given),
// frees the queue. Null ignored.
void fsmQueueDelete(FsmQueue* queue, ListCleanupFn cleanup);
// Appends; sets the flag when the queue was empty. Null item: E_INVAL;
// E_NOMEM leaves the queue unchanged.
Status fsmQueueAdd(FsmQueue* queue, void* item, ErrorContext* ctx = nullptr);
// Takes the first item; resets the flag when the queue becomes empty.
// Empty queue: *item null and E_AGAIN.
Status fsmQueueRem(FsmQueue* queue, void** item, ErrorContext* ctx = nullptr);
uint32_t fsmQueueGetCount(const FsmQueue* queue);  // 0 for null
FsmFlag* fsmQueueGetFlag(const FsmQueue* queue);   // null for null
// A flag transition on the queue's flag: fires while an item is waiting.
Status fsmQueueTransitionOnRem(FsmQueue* queue, Flow* flow, FsmState target, ErrorContext* ctx = nullptr);
