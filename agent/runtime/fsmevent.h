// FSM events (transition records): what a flow registered to be woken by -
// a socket becoming ready, a timer or a flag - and the state to run then.
// Records belong to their flow and are recycled through its free ring.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/error.h"
#include "runtime/maxheap.h"
#include "runtime/timevalue.h"

struct Flow;
struct FsmEvent;
struct FsmFlag;
struct Socket;

// A state function: runs to completion and registers the transitions that
// lead on. Its status is reported through the error context only.
typedef Status (*FsmState)(Flow* flow, FsmEvent* event, ErrorContext* ctx);

inline constexpr uint32_t FSM_EVENT_NONE = 0;  // not registered, or registration failed
inline constexpr uint32_t FSM_EVENT_SOCKET = 1;
inline constexpr uint32_t FSM_EVENT_TIMER = 2;
inline constexpr uint32_t FSM_EVENT_FLAG = 3;

// Link of an intrusive ring with a sentinel head. A link that is in no ring
// has both pointers null.
struct FsmLink {
  FsmLink* next;
  FsmLink* prev;
};

struct FsmEvent {
  uint32_t type;  // FSM_EVENT_*
  union {
    struct {
      Socket* socket;
      uint32_t inEvents;   // requested SOCK_EV_* bits
      uint32_t outEvents;  // occurred, 0 until the event fires
    } sock;
    struct {
      uint32_t duration;     // requested, ms
      uint32_t actual;       // actual duration, ms, once computed
      uint32_t actualKnown;  // 1 once `actual` has been computed
    } timer;
    struct {
      FsmFlag* flag;
      FsmLink waitLink;  // link in the flag's wait ring
    } flag;
  } u;
  TimeValue dispatchTime;  // timer: when it is due
  MaxHeapData heapNode;    // timer: node in the scheduler's timer heap
  FsmLink readyLink;       // in the scheduler's sync or ready ring
  Flow* flow;              // owner
  FsmState target;         // state to run when this event fires
  FsmLink flowLink;        // in the flow's registered or free ring
};

// Allocates a record of type 0 owned by flow, in no ring. E_FAULT, E_NOMEM.
Status fsmEventNew(FsmEvent** out, Flow* flow, ErrorContext* ctx = nullptr);
void fsmEventDelete(FsmEvent* event);  // null ignored; must be in no ring

// Accessors for state functions; a null or other-typed event reads as 0.
uint32_t fsmEventGetType(const FsmEvent* event);
Socket* fsmEventSocketGetSocket(const FsmEvent* event);
uint32_t fsmEventSocketGetOutEvents(const FsmEvent* event);
uint32_t fsmEventTimerGetRequestedDuration(const FsmEvent* event);
// requested + (now - dispatch time) in ms, or 0 when negative; computed at
// the first call and remembered, so later calls give the same value.
uint32_t fsmEventTimerGetActualDuration(FsmEvent* event);
FsmFlag* fsmEventFlagGetFlag(const FsmEvent* event);

// ---- Intrusive rings (scheduler, flows and flags) ----
inline void fsmRingInit(FsmLink* head) { head->next = head->prev = head; }
inline bool fsmRingIsEmpty(const FsmLink* head) { return head->next == head; }
inline bool fsmLinkIsLinked(const FsmLink* link) { return link->next != nullptr; }
inline void fsmLinkReset(FsmLink* link) { link->next = link->prev = nullptr; }
inline void fsmRingAppend(FsmLink* head, FsmLink* link) {
  link->prev = head->prev;
  link->next = head;
  head->prev->next = link;
  head->prev = link;
}
// Unlinks from whatever ring the link is in; a link in no ring is left alone.
inline void fsmLinkUnlink(FsmLink* link) {
  if (!link->next) return;
  link->prev->next = link->next;
  link->next->prev = link->prev;
  fsmLinkReset(link);
}
// Moves every link of `from`, in order, to the end of `to`.
inline void fsmRingSpliceTail(FsmLink* to, FsmLink* from) {
  if (fsmRingIsEmpty(from)) return;
  FsmLink* first = from->next;
  FsmLink* last = from->prev;
  first->prev = to->prev;
  to->prev->next = first;
  last->next = to;
  to->prev = last;
  fsmRingInit(from);
}

// The record that holds a link.
inline FsmEvent* fsmEventFromReadyLink(FsmLink* l) {
  return reinterpret_cast<FsmEvent*>(reinterpret_cast<char*>(l) - offsetof(FsmEvent, readyLink));
}
inline FsmEvent* fsmEventFromFlowLink(FsmLink* l) {
  return reinterpret_cast<FsmEvent*>(reinterpret_cast<char*>(l) - offsetof(FsmEvent, flowLink));
}
inline FsmEvent* fsmEventFromWaitLink(FsmLink* l) {
  return reinterpret_cast<FsmEvent*>(reinterpret_cast<char*>(l) - offsetof(FsmEvent, u.flag.waitLink));
}
