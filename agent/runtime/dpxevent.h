// Demultiplexer events: a ready socket (with the events wanted and those
// that occurred) or a wake-up signal, plus an opaque data word of whoever
// registered it (the scheduler keeps its FSM event there).
#pragma once
#include <cstdint>

#include "runtime/error.h"

struct Socket;

inline constexpr uint32_t DPX_EVENT_NONE = 0;
inline constexpr uint32_t DPX_EVENT_SOCKET = 1;
inline constexpr uint32_t DPX_EVENT_SIGNAL = 2;

struct DpxEventSocket {
  Socket* socket;
  uint32_t inEvents;   // wanted (SOCK_EV_* bits)
  uint32_t outEvents;  // ready after the last wait
};

struct DpxEventSignal {
  uint32_t word;
};

struct DpxEvent {
  uint32_t type;  // DPX_EVENT_*
  union {
    DpxEventSocket socket;
    DpxEventSignal signal;
  } u;
  void* data;
};

// Allocates and resets an event. E_FAULT, E_NOMEM.
Status dpxEventNew(DpxEvent** out, uint32_t type, void* data, ErrorContext* ctx = nullptr);
void dpxEventDelete(DpxEvent* event);  // null ignored
// Socket: socket and both event words cleared; signal: the word cleared;
// any other kind: everything cleared, kind 0. The data word is set always.
void dpxEventReset(DpxEvent* event, uint32_t type, void* data);

uint32_t dpxEventGetType(const DpxEvent* event);  // 0 for null
void* dpxEventGetData(const DpxEvent* event);     // null for null
DpxEventSocket* dpxEventSocket(DpxEvent* event);  // null unless a socket event
DpxEventSignal* dpxEventSignal(DpxEvent* event);  // null unless a signal event

// Socket part; reads give 0 and writes do nothing on other kinds.
Socket* dpxEventSocketGetSocket(const DpxEvent* event);
uint32_t dpxEventSocketGetInEvents(const DpxEvent* event);
uint32_t dpxEventSocketGetOutEvents(const DpxEvent* event);
void dpxEventSocketSetSocket(DpxEvent* event, Socket* socket);
void dpxEventSocketSetInEvents(DpxEvent* event, uint32_t events);
void dpxEventSocketSetOutEvents(DpxEvent* event, uint32_t events);
