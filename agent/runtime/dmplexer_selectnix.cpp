/*
 * Select-based variant of the demultiplexer: a table indexed by descriptor holds each registered
 * socket, and three fd_set masks mirror the wanted events, so a wait only copies them into select.
 * A connected socket pair carries wake-ups: selectSignal writes one byte under the mutex unless
 * one is pending, and the wait reads it back, marks the signal event ready and clears the pending
 * flag. After each successful wait the table is scanned once to store each socket's ready events.
 * selectGetNextEvent then returns the signal event first and the sockets in descriptor order,
 * resuming from scanIndex.
 */
#include "runtime/dmplexer_selectnix.h"

#include <sys/select.h>

#include <cerrno>

#include "runtime/memop.h"
#include "runtime/socket.h"
#include "runtime/socketconsts.h"
#include "runtime/thmutex.h"

namespace {

// Accept and read readiness both come from select's read set, connect and write from its write
// set.
constexpr uint32_t kReadSet = SOCK_EV_ACCEPT | SOCK_EV_READ;
constexpr uint32_t kWriteSet = SOCK_EV_CONNECT | SOCK_EV_WRITE;

inline DmplexerSelect* stateOf(Dmplexer* dpx) { return static_cast<DmplexerSelect*>(dpx->state); }
inline bool occupied(const DpxEvent& slot) { return slot.u.socket.socket != nullptr; }

// Also runs after a create that failed part-way; the fields not yet made are still null there.
void selectDestroy(Dmplexer* dpx) {
  DmplexerSelect* s = stateOf(dpx);
  if (!s) return;
  socketDelete(s->wakeWriter);
  socketDelete(s->wakeReader);
  thMutexDelete(s->lock, nullptr);
  memFree(s);
  dpx->state = nullptr;
}

Status selectCreate(Dmplexer* dpx, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerNewType");
  // Every field is set below before the state is attached to dpx, so a later failure leaves
  // destroy nothing uninitialised.
  DmplexerSelect* s = static_cast<DmplexerSelect*>(memAlloc(sizeof(DmplexerSelect)));
  if (!s) return es.ret(E_NOMEM);
  for (DpxEvent& slot : s->table) {
    slot = DpxEvent{};
    dpxEventReset(&slot, DPX_EVENT_SOCKET, nullptr);
  }
  s->signalEvent = DpxEvent{};
  dpxEventReset(&s->signalEvent, DPX_EVENT_SIGNAL, nullptr);
  // One counts the wake reader, which has no table slot; the wait scans registeredCount - 1
  // sockets.
  s->registeredCount = 1;
  s->readyCount = 0;
  s->signalReady = 0;
  s->scanIndex = 0;
  s->wakeWriter = nullptr;
  s->wakeReader = nullptr;
  s->wakePending = 0;
  s->lock = nullptr;
  FD_ZERO(&s->watchRead);
  FD_ZERO(&s->watchWrite);
  FD_ZERO(&s->watchExcept);
  s->watchHighest = -1;
  dpx->state = s;  // from here on selectDestroy cleans up a partial state

  Status st = socketPair(&s->wakeWriter, &s->wakeReader, SOCK_TYPE_STREAM, SOCK_PROTO_DEFAULT, ctx);
  if (st != E_OK) return es.ret(st);
  // The reader goes into every descriptor set, which cannot hold more.
  const int reader = s->wakeReader->descriptor;
  if (reader >= static_cast<int32_t>(DPX_MAX_FD)) return es.ret(E_BADF);
  FD_SET(reader, &s->watchRead);
  FD_SET(reader, &s->watchExcept);
  s->watchHighest = reader;
  // The lock is made last; selectSignal and the wait take it around wakePending and the wake byte.
  return es.ret(thMutexNew(&s->lock, ctx));
}

Status selectAddSocketEvent(Dmplexer* dpx, Socket* sock, uint32_t events, void* data, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerAddSocketEvent");
  DmplexerSelect* s = stateOf(dpx);
  if (sock->descriptor < 0) return es.ret(E_INVAL);
  if (sock->descriptor >= static_cast<int32_t>(DPX_MAX_FD)) return es.ret(E_BADF);
  DpxEvent& slot = s->table[sock->descriptor];
  // The descriptor is the table index, so a slot that already holds any socket, even this one,
  // refuses the registration.
  if (occupied(slot)) return es.ret(E_EXIST);
  dpxEventReset(&slot, DPX_EVENT_SOCKET, data);
  slot.u.socket.socket = sock;
  slot.u.socket.inEvents = events;
  ++s->registeredCount;
  const int fd = sock->descriptor;
  if (events & kReadSet) FD_SET(fd, &s->watchRead);
  if (events & kWriteSet) FD_SET(fd, &s->watchWrite);
  if (events & SOCK_EV_EXCEPT) FD_SET(fd, &s->watchExcept);
  // watchHighest + 1 is select's descriptor count: with the reader at 5 and a socket at 9 it is
  // 10.
  if (fd > s->watchHighest) s->watchHighest = fd;
  return es.ret(E_OK);
}

Status selectRemoveSocket(Dmplexer* dpx, Socket* sock, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerRemoveSocket");
  DmplexerSelect* s = stateOf(dpx);
  int32_t fd = sock->descriptor;
  if (fd >= 0 && fd < static_cast<int32_t>(DPX_MAX_FD)) {
    DpxEvent& slot = s->table[fd];
    // Only this socket's own registration is removed.
    if (slot.u.socket.socket == sock) {
      dpxEventReset(&slot, DPX_EVENT_SOCKET, nullptr);
      --s->registeredCount;
      FD_CLR(fd, &s->watchRead);
      FD_CLR(fd, &s->watchWrite);
      FD_CLR(fd, &s->watchExcept);
      // The reader stays in the sets: the highest is found at it at the latest.
      if (fd == s->watchHighest) {
        const int reader = s->wakeReader->descriptor;
        while (s->watchHighest > reader && !occupied(s->table[s->watchHighest])) --s->watchHighest;
        if (s->watchHighest < reader) s->watchHighest = reader;
      }
    }
  }
  return es.ret(E_OK);
}

Status selectWaitEvents(Dmplexer* dpx, uint32_t timeoutMs, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerWaitEvents");
  DmplexerSelect* s = stateOf(dpx);
  // select overwrites the sets it is given, so it works on copies and the watch masks keep the
  // registrations.
  fd_set rd = s->watchRead, wr = s->watchWrite, ex = s->watchExcept;
  timeval tv{};
  timeval* limit = nullptr;
  if (timeoutMs != DPX_WAIT_FOREVER) {
    // Example: 2500 ms gives 2 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    limit = &tv;
  }
  const int reader = s->wakeReader->descriptor;
  int r = select(s->watchHighest + 1, &rd, &wr, &ex, limit);
  if (r == 0) return es.ret(E_TIMEDOUT);
  if (r < 0) {
    if (errno == EINTR) return es.ret(E_OK);
    return es.os("select");
  }

  // Results are reset only after a successful select; a timeout or interruption leaves them
  // untouched.
  s->readyCount = 0;
  s->signalReady = 0;
  s->scanIndex = 0;
  Status st = E_OK;
  // The signal counts as one ready event. Reading the single byte under the lock clears
  // wakePending only once that byte is gone; if the read fails the flag stays set and its error is
  // returned, but sockets are still scanned.
  if (FD_ISSET(reader, &rd) || FD_ISSET(reader, &ex)) {
    s->signalReady = 1;
    s->readyCount = 1;
    thMutexLockSafe(s->lock, nullptr);
    uint8_t byte = 0;
    uint32_t got = 0;
    st = socketRecv(s->wakeReader, &byte, 1, &got, ctx);
    if (st == E_OK) s->wakePending = 0;
    thMutexUnlockSafe(s->lock, nullptr);
  }
  // Counts the registered sockets still to visit, so the scan stops at the last one instead of
  // running to DPX_MAX_FD.
  uint32_t left = s->registeredCount - 1;
  for (uint32_t fd = 0; fd < DPX_MAX_FD && left > 0; ++fd) {
    DpxEvent& slot = s->table[fd];
    if (!occupied(slot)) continue;
    --left;
    uint32_t wanted = slot.u.socket.inEvents;
    uint32_t ready = 0;
    // Only wanted events of the set are reported: a socket wanting READ alone, found readable,
    // gets READ but not ACCEPT.
    if (FD_ISSET(fd, &rd)) ready |= wanted & kReadSet;
    if (FD_ISSET(fd, &wr)) ready |= wanted & kWriteSet;
    if (FD_ISSET(fd, &ex)) ready |= SOCK_EV_EXCEPT;
    // Written for every registered slot, which clears readiness left from the previous wait.
    slot.u.socket.outEvents = ready;
    if (ready) ++s->readyCount;
  }
  return es.ret(st);
}

uint32_t selectGetEventCount(Dmplexer* dpx) { return stateOf(dpx)->readyCount; }

DpxEvent* selectGetNextEvent(Dmplexer* dpx) {
  DmplexerSelect* s = stateOf(dpx);
  if (s->signalReady) {
    s->signalReady = 0;
    --s->readyCount;
    return &s->signalEvent;
  }
  if (s->readyCount == 0) return nullptr;
  --s->readyCount;
  // scanIndex resumes just past the slot returned last, so each ready socket comes out once per
  // wait.
  for (uint32_t fd = s->scanIndex; fd < DPX_MAX_FD; ++fd) {
    DpxEvent& slot = s->table[fd];
    if (occupied(slot) && slot.u.socket.outEvents) {
      s->scanIndex = fd + 1;
      return &slot;
    }
  }
  // Slots removed since the wait: nothing more to return.
  s->readyCount = 0;
  s->scanIndex = DPX_MAX_FD;
  return nullptr;
}

Status selectSignal(Dmplexer* dpx, ErrorContext* ctx) {
  ErrorScope es(ctx, "dmplexerSignal");
  DmplexerSelect* s = stateOf(dpx);
  Status st = E_OK;
  thMutexLockSafe(s->lock, nullptr);
  // Signals repeated before the wait reads the byte send nothing more; a failed send leaves the
  // flag clear so the next signal tries again.
  if (!s->wakePending) {
    const uint8_t byte = 0x01;
    uint32_t sent = 0;
    st = socketSend(s->wakeWriter, &byte, 1, &sent, ctx);
    if (st == E_OK) s->wakePending = 1;
  }
  thMutexUnlockSafe(s->lock, nullptr);
  return es.ret(st);
}

}  // namespace

// Positional initialisation: the order must match the fields of DmplexerOps.
const DmplexerOps g_dmplexerSelectOps = {
    selectCreate,     selectDestroy,       selectAddSocketEvent, selectRemoveSocket,
    selectWaitEvents, selectGetEventCount, selectGetNextEvent,   selectSignal,
};
