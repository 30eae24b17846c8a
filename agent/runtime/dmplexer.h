// The event demultiplexer: the agent's only place that blocks. Sockets are
// registered with the events wanted and a data word; a wait returns when one
// is ready, a wake-up signal arrives or the time limit passes; the ready
// events are then taken one by one. Only the select variant exists.
//
// Per scheduler turn: add/remove sockets, dmplexerWaitEvents, then
// dmplexerGetNextEvent until it returns null. Ready events stay valid until
// the next wait.
#pragma once
#include <cstdint>

#include "runtime/dpxevent.h"
#include "runtime/error.h"

struct Socket;

inline constexpr uint32_t DPX_TYPE_SELECT = 1;
inline constexpr uint32_t DPX_TYPE_POLL = 2;

// Time limit meaning "wait without limit".
inline constexpr uint32_t DPX_WAIT_FOREVER = 0xFFFFFFFFu;

struct Dmplexer;

// A variant's operations; any may be absent.
struct DmplexerOps {
  Status (*create)(Dmplexer* dpx, ErrorContext* ctx);
  void (*destroy)(Dmplexer* dpx);
  Status (*addSocketEvent)(Dmplexer* dpx, Socket* sock, uint32_t events, void* data, ErrorContext* ctx);
  Status (*removeSocket)(Dmplexer* dpx, Socket* sock, ErrorContext* ctx);
  Status (*waitEvents)(Dmplexer* dpx, uint32_t timeoutMs, ErrorContext* ctx);
  uint32_t (*getEventCount)(Dmplexer* dpx);
  DpxEvent* (*getNextEvent)(Dmplexer* dpx);
  Status (*signal)(Dmplexer* dpx, ErrorContext* ctx);
};

struct Dmplexer {
  uint32_t type;    // DPX_TYPE_*
  DmplexerOps ops;  // the variant's operations
  void* state;      // the variant's private state, owned by the variant
};

// Type 1 (select) only; type 2 (poll) gives E_NOTSUPPORTED, others E_INVAL.
// *out is null on any failure.
Status dmplexerNewType(Dmplexer** out, uint32_t type, ErrorContext* ctx = nullptr);
Status dmplexerNew(Dmplexer** out, ErrorContext* ctx = nullptr);  // select variant
void dmplexerDelete(Dmplexer* dpx);                               // null ignored
uint32_t dmplexerGetType(const Dmplexer* dpx);                    // 0 for null
// Stores the module's log switch; nothing is logged.
void dmplexerEnableLog(uint32_t enable);

// Watches the socket for the wanted events (SOCK_EV_EXCEPT is always
// added). Select variant: negative descriptor E_INVAL, descriptor 1024 or
// above E_BADF, already registered E_EXIST.
Status dmplexerAddSocketEvent(Dmplexer* dpx, Socket* sock, uint32_t events, void* data, ErrorContext* ctx = nullptr);
// Removes the slot of the socket's current descriptor; E_OK also when
// nothing was registered (so remove before closing).
Status dmplexerRemoveSocket(Dmplexer* dpx, Socket* sock, ErrorContext* ctx = nullptr);
// Waits up to timeoutMs (DPX_WAIT_FOREVER: no limit). E_TIMEDOUT when
// nothing became ready; an interrupted wait is E_OK with no new events.
Status dmplexerWaitEvents(Dmplexer* dpx, uint32_t timeoutMs, ErrorContext* ctx = nullptr);
uint32_t dmplexerGetEventCount(Dmplexer* dpx);  // still to be returned
// The signal event first (if any), then ready sockets in ascending
// descriptor order; null when none is left.
DpxEvent* dmplexerGetNextEvent(Dmplexer* dpx);
// Wakes the wait in progress or the next one; at most one wake-up byte is
// ever in flight.
Status dmplexerSignal(Dmplexer* dpx, ErrorContext* ctx = nullptr);

// The private state when the object is of that variant, else null.
struct DmplexerSelect;
DmplexerSelect* dmplexer_selectnix(Dmplexer* dpx);
void* dmplexer_poll(Dmplexer* dpx);
void* dmplexer_selectwin(Dmplexer* dpx);  // no such variant here: always null
