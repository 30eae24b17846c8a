/*
 * Creates, resets and reads demultiplexer events. Each event carries a kind, a union whose active
 * member follows that kind, and a data word. Reset is the one place that picks the member. Every
 * socket accessor first checks the kind, so the union is read or written only as a socket.
 */
#include "runtime/dpxevent.h"

#include "runtime/memop.h"

Status dpxEventNew(DpxEvent** out, uint32_t type, void* data, ErrorContext* ctx) {
  ErrorScope es(ctx, "dpxEventNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  DpxEvent* e = static_cast<DpxEvent*>(memAlloc(sizeof(DpxEvent)));
  if (!e) return es.ret(E_NOMEM);
  *e = DpxEvent{};
  dpxEventReset(e, type, data);
  *out = e;
  return es.ret(E_OK);
}

void dpxEventDelete(DpxEvent* event) { memFree(event); }

void dpxEventReset(DpxEvent* event, uint32_t type, void* data) {
  if (!event) return;
  if (type == DPX_EVENT_SOCKET) {
    event->type = type;
    event->u.socket = DpxEventSocket{nullptr, 0, 0};
  } else if (type == DPX_EVENT_SIGNAL) {
    event->type = type;
    event->u.signal = DpxEventSignal{0};
  } else {
    *event = DpxEvent{};
    event->type = DPX_EVENT_NONE;
  }
  // This is set after the branch, so every kind, the unknown ones included, keeps the caller's
  // word.
  event->data = data;
}

uint32_t dpxEventGetType(const DpxEvent* event) { return event ? event->type : DPX_EVENT_NONE; }
void* dpxEventGetData(const DpxEvent* event) { return event ? event->data : nullptr; }

DpxEventSocket* dpxEventSocket(DpxEvent* event) {
  return event && event->type == DPX_EVENT_SOCKET ? &event->u.socket : nullptr;
}

DpxEventSignal* dpxEventSignal(DpxEvent* event) {
  return event && event->type == DPX_EVENT_SIGNAL ? &event->u.signal : nullptr;
}

namespace {
inline bool isSocket(const DpxEvent* e) { return e && e->type == DPX_EVENT_SOCKET; }
}  // namespace

Socket* dpxEventSocketGetSocket(const DpxEvent* event) { return isSocket(event) ? event->u.socket.socket : nullptr; }
uint32_t dpxEventSocketGetInEvents(const DpxEvent* event) { return isSocket(event) ? event->u.socket.inEvents : 0; }
uint32_t dpxEventSocketGetOutEvents(const DpxEvent* event) { return isSocket(event) ? event->u.socket.outEvents : 0; }

void dpxEventSocketSetSocket(DpxEvent* event, Socket* socket) {
  if (isSocket(event)) event->u.socket.socket = socket;
}
// On a signal or empty event this does nothing, e.g. setting in-events on a signal event leaves
// its word as it was.
void dpxEventSocketSetInEvents(DpxEvent* event, uint32_t events) {
  if (isSocket(event)) event->u.socket.inEvents = events;
}
void dpxEventSocketSetOutEvents(DpxEvent* event, uint32_t events) {
  if (isSocket(event)) event->u.socket.outEvents = events;
}
