/*
 * Keeps the link's socket ids in two growable tables: one for ids the agent creates (marked by
 * SOCK_ID_LOCAL_BIT) and one for ids the controller announces. Each slot holds an in-use mark, a
 * remote-known mark and a queue of received payloads that flows wait on. A shared empty flag is
 * set while no id is in use. Aborting puts the manager's marker buffer into every queue so waiting
 * flows wake and fail with E_INTR; sockIdMgrResetAbortFlag must follow once those flows have
 * ended. cmdBytes totals the cost of held payloads.
 */
#include "link/sockidmgr.h"

#include "runtime/flow.h"
#include "runtime/fsmflag.h"
#include "runtime/fsmqueue.h"
#include "runtime/memop.h"

namespace {

constexpr int kRemote = 0;
constexpr int kLocal = 1;

// The local bit picks the local table; callers take the slot index from the bits under
// SOCK_ID_INDEX_MASK.
SockIdTable* tableOf(SockIdMgr* mgr, uint32_t id) { return &mgr->tables[(id & SOCK_ID_LOCAL_BIT) ? kLocal : kRemote]; }

// Empties a slot: not in use, not known, every queued payload deleted (the
// abort marker is only dropped). The queue's flag ends reset.
void clearSlot(SockIdMgr* mgr, SockIdEntry* e) {
  e->inUse = 0;
  e->remoteKnown = 0;
  if (!e->recvd) return;
  void* item = nullptr;
  // Each queued payload's cost is released from cmdBytes as it is deleted. The marker belongs to
  // the manager and is deleted only by sockIdMgrDelete.
  while (fsmQueueRem(e->recvd, &item) == E_OK) {
    if (item == mgr->abortMarker) continue;
    sockIdMgrReleaseBytes(mgr, sockIdMsgCost(bufGetLength(static_cast<Buf*>(item))));
    bufDelete(static_cast<Buf*>(item));
  }
  // An abort may have woken the slot's flow through the flag alone.
  fsmFlagReset(fsmQueueGetFlag(e->recvd));
}

// Resizes a table to n slots. Slots beyond n are cleared and their queues
// deleted; new slots start free with an empty queue of their own. Growth
// is all or nothing: when a new queue cannot be made, the queues made so far
// are deleted again and the table keeps its size (its array may have grown).
Status resize(SockIdMgr* mgr, SockIdTable* t, uint32_t n, ErrorContext* ctx) {
  ErrorScope es(ctx, "sockIdMgrResize");
  // Each dropped slot is cleared first, so its payloads and their cost are released before its
  // queue is deleted.
  for (uint32_t i = n; i < t->size; ++i) {
    clearSlot(mgr, &t->entries[i]);
    fsmQueueDelete(t->entries[i].recvd, nullptr);
    t->entries[i].recvd = nullptr;
  }
  if (n == 0) {
    memFree(t->entries);
    t->entries = nullptr;
    t->size = 0;
    t->count = 0;
    return es.ret(E_OK);
  }
  if (n < t->size) {
    // Only shrinking to 0 is used; a smaller array keeps its storage.
    t->size = n;
    return es.ret(E_OK);
  }
  // memRealloc keeps the existing slots and their queues; only slots from the old size up are set
  // up below.
  auto* entries = static_cast<SockIdEntry*>(memRealloc(t->entries, size_t(n) * sizeof(SockIdEntry)));
  if (!entries) return es.ret(E_NOMEM);
  t->entries = entries;
  for (uint32_t i = t->size; i < n; ++i) {
    SockIdEntry* e = &entries[i];
    e->inUse = 0;
    e->remoteKnown = 0;
    e->recvd = nullptr;
    Status st = fsmQueueNew(&e->recvd, ctx);
    if (st != E_OK) {
      for (uint32_t j = t->size; j < i; ++j) {
        fsmQueueDelete(entries[j].recvd, nullptr);
        entries[j].recvd = nullptr;
      }
      return es.ret(st);
    }
  }
  t->size = n;
  return es.ret(E_OK);
}

void markUsed(SockIdMgr* mgr, SockIdTable* t, SockIdEntry* e, uint32_t known) {
  e->inUse = 1;
  e->remoteKnown = known;
  // A new id means the manager is no longer empty, so waiters on emptyFlag stay blocked.
  ++t->count;
  fsmFlagReset(mgr->emptyFlag);
}

}  // namespace

// The entry of an id in use, else null.
static SockIdEntry* sockIdMgrData(SockIdMgr* mgr, uint32_t id) {
  if (!mgr || id == SOCK_ID_NONE) return nullptr;
  SockIdTable* t = tableOf(mgr, id);
  uint32_t index = id & SOCK_ID_INDEX_MASK;
  // An index beyond the table or a free slot both give null, which callers turn into E_INVAL.
  if (index >= t->size || !t->entries[index].inUse) return nullptr;
  return &t->entries[index];
}

Status sockIdMgrNew(SockIdMgr** out, ErrorContext* ctx) {
  ErrorScope es(ctx, "sockIdMgrNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  auto* mgr = static_cast<SockIdMgr*>(memAlloc(sizeof(SockIdMgr)));
  if (!mgr) return es.ret(E_NOMEM);
  memSet(mgr, 0, sizeof(*mgr));
  Status st = bufNew(&mgr->abortMarker);
  // The empty flag starts set because no id is in use yet.
  if (st == E_OK) st = fsmFlagNew(&mgr->emptyFlag, 1, ctx);
  if (st == E_OK) st = resize(mgr, &mgr->tables[kRemote], SOCK_ID_TABLE_INITIAL, ctx);
  if (st == E_OK) st = resize(mgr, &mgr->tables[kLocal], SOCK_ID_TABLE_INITIAL, ctx);
  if (st != E_OK) {
    // The manager was zeroed first, so any part not yet made is null or of size 0 when the partial
    // manager is deleted.
    sockIdMgrDelete(mgr);
    return es.ret(st);
  }
  *out = mgr;
  return es.ret(E_OK);
}

void sockIdMgrDelete(SockIdMgr* mgr) {
  if (!mgr) return;
  resize(mgr, &mgr->tables[kRemote], 0, nullptr);
  resize(mgr, &mgr->tables[kLocal], 0, nullptr);
  bufDelete(mgr->abortMarker);
  fsmFlagDelete(mgr->emptyFlag);
  memFree(mgr);
}

Status sockIdMgrSidNewLocal(SockIdMgr* mgr, uint32_t* id, ErrorContext* ctx) {
  ErrorScope es(ctx, "sockIdMgrSidNewLocal");
  if (id) *id = SOCK_ID_NONE;
  if (!mgr || !id) return es.ret(E_FAULT);
  // The limit counts ids in both tables together.
  if (sockIdMgrGetCount(mgr) >= SOCK_ID_MAX_IN_USE) return es.ret(E_NORESOURCES);
  SockIdTable* t = &mgr->tables[kLocal];
  if (t->count >= t->size) {
    // A full table doubles: 4 slots all in use grow to 8, and the new id then takes slot 4, the
    // first free one.
    uint32_t n = t->size ? 2 * t->size : SOCK_ID_TABLE_INITIAL;
    Status st = resize(mgr, t, n, ctx);
    if (st != E_OK) return es.ret(st);
  }
  // The lowest free slot is reused, so a deleted id's index comes back on the next request.
  for (uint32_t i = 0; i < t->size; ++i) {
    if (!t->entries[i].inUse) {
      markUsed(mgr, t, &t->entries[i], 0);
      *id = i | SOCK_ID_LOCAL_BIT;
      return es.ret(E_OK);
    }
  }
  return es.ret(E_BUG);  // count below size, yet no free slot
}

Status sockIdMgrSidNewRemote(SockIdMgr* mgr, uint32_t id, ErrorContext* ctx) {
  ErrorScope es(ctx, "sockIdMgrSidNewRemote");
  if (!mgr) return es.ret(E_FAULT);
  if (id == SOCK_ID_NONE) return es.ret(E_INVAL);
  uint32_t index = id & SOCK_ID_INDEX_MASK;
  if (index >= SOCK_ID_REMOTE_INDEX_LIMIT) return es.ret(E_INVAL);
  SockIdTable* t = tableOf(mgr, id);
  // An id already in use is refused before the limit check, so a duplicate gives E_INVAL even when
  // the manager is full.
  if (index < t->size && t->entries[index].inUse) return es.ret(E_INVAL);
  if (sockIdMgrGetCount(mgr) >= SOCK_ID_MAX_IN_USE) return es.ret(E_NORESOURCES);
  if (index >= t->size) {
    // Growth at least doubles and always reaches the index: size 4 with index 5 gives 8, size 4
    // with index 20 gives 21.
    uint32_t n = 2 * t->size;
    if (n < index + 1) n = index + 1;
    Status st = resize(mgr, t, n, ctx);
    if (st != E_OK) return es.ret(st);
  }
  SockIdEntry* e = &t->entries[index];
  markUsed(mgr, t, e, 1);
  return es.ret(E_OK);
}

void sockIdMgrSidDelete(SockIdMgr* mgr, uint32_t id) {
  if (!mgr || id == SOCK_ID_NONE) return;
  SockIdTable* t = tableOf(mgr, id);
  uint32_t index = id & SOCK_ID_INDEX_MASK;
  if (index >= t->size) return;
  SockIdEntry* e = &t->entries[index];
  // Only an id in use lowers the count, and the last one to go sets the empty flag. A free slot is
  // still cleared, which drops an abort marker left in its queue.
  if (e->inUse) {
    --t->count;
    if (mgr->tables[kRemote].count == 0 && mgr->tables[kLocal].count == 0) fsmFlagSet(mgr->emptyFlag);
  }
  clearSlot(mgr, e);
}

Status sockIdMgrSidSetRemoteKnown(SockIdMgr* mgr, uint32_t id, uint32_t known, ErrorContext* ctx) {
  ErrorScope es(ctx, "sockIdMgrSidSetRemoteKnown");
  if (!mgr) return es.ret(E_FAULT);
  SockIdEntry* e = sockIdMgrData(mgr, id);
  if (!e) return es.ret(E_INVAL);
  e->remoteKnown = known ? 1 : 0;
  return es.ret(E_OK);
}

Status sockIdMgrSidGetRemoteKnown(SockIdMgr* mgr, uint32_t id, uint32_t* known, ErrorContext* ctx) {
  ErrorScope es(ctx, "sockIdMgrSidGetRemoteKnown");
  if (!mgr || !known) return es.ret(E_FAULT);
  SockIdEntry* e = sockIdMgrData(mgr, id);
  if (!e) return es.ret(E_INVAL);
  *known = e->remoteKnown;
  return es.ret(E_OK);
}

Status sockIdMgrAddRecvdMsg(SockIdMgr* mgr, uint32_t id, Buf* payload, ErrorContext* ctx) {
  ErrorScope es(ctx, "sockIdMgrAddRecvdMsg");
  if (!mgr || !payload) return es.ret(E_FAULT);
  SockIdEntry* e = sockIdMgrData(mgr, id);
  if (!e) return es.ret(E_INVAL);
  // The cost is held only once the payload is queued. It is released when the payload is taken out
  // or its slot is cleared.
  Status st = fsmQueueAdd(e->recvd, payload, ctx);
  if (st == E_OK) sockIdMgrHoldBytes(mgr, sockIdMsgCost(bufGetLength(payload)));
  return es.ret(st);
}

Status sockIdMgrRemRecvdMsg(SockIdMgr* mgr, uint32_t id, Buf** payload, ErrorContext* ctx) {
  ErrorScope es(ctx, "sockIdMgrRemRecvdMsg");
  if (payload) *payload = nullptr;
  if (!mgr || !payload) return es.ret(E_FAULT);
  // After an abort no payload is handed out, even one queued before the marker.
  if (mgr->aborted) return es.ret(E_INTR);
  SockIdEntry* e = sockIdMgrData(mgr, id);
  if (!e) return es.ret(E_INVAL);
  void* item = nullptr;
  Status st = fsmQueueRem(e->recvd, &item, ctx);
  if (st != E_OK) return es.ret(st);
  // The marker is taken out and not put back; later calls still fail on the aborted mark.
  if (item == mgr->abortMarker) return es.ret(E_INTR);
  *payload = static_cast<Buf*>(item);
  sockIdMgrReleaseBytes(mgr, sockIdMsgCost(bufGetLength(*payload)));
  return es.ret(E_OK);
}

Status sockIdMgrTransitionOnRem(SockIdMgr* mgr, uint32_t id, Flow* flow, FsmState target, ErrorContext* ctx) {
  ErrorScope es(ctx, "sockIdMgrTransitionOnRem");
  if (!mgr) return es.ret(E_FAULT);
  if (mgr->aborted) return es.ret(E_INTR);
  SockIdEntry* e = sockIdMgrData(mgr, id);
  if (!e) return es.ret(E_INVAL);
  return es.ret(fsmQueueTransitionOnRem(e->recvd, flow, target, ctx));
}

uint32_t sockIdMgrGetRecvdCount(SockIdMgr* mgr, uint32_t id) {
  SockIdEntry* e = sockIdMgrData(mgr, id);
  return e ? fsmQueueGetCount(e->recvd) : 0;
}

uint32_t sockIdMgrIsAborted(const SockIdMgr* mgr) { return mgr ? mgr->aborted : 0; }

void sockIdMgrAbort(SockIdMgr* mgr) {
  if (!mgr) return;
  // Every slot gets the marker, free ones included, and the aborted mark is set only after all
  // queues are woken.
  for (SockIdTable& t : mgr->tables) {
    for (uint32_t i = 0; i < t.size; ++i) {
      FsmQueue* q = t.entries[i].recvd;
      // Without memory for the marker's list node, setting the queue's flag
      // still wakes the flow; its take then fails on the aborted mark.
      if (fsmQueueAdd(q, mgr->abortMarker) != E_OK) fsmFlagSet(fsmQueueGetFlag(q));
    }
  }
  mgr->aborted = 1;
}

void sockIdMgrResetAbortFlag(SockIdMgr* mgr) {
  if (!mgr) return;
  for (SockIdTable& t : mgr->tables) {
    // Clearing drops markers and leftover payloads from every slot, free or not, so the tables
    // start empty.
    for (uint32_t i = 0; i < t.size; ++i) clearSlot(mgr, &t.entries[i]);
    t.count = 0;
  }
  fsmFlagSet(mgr->emptyFlag);
  mgr->aborted = 0;
  // Every flow has ended and released what it held.
  mgr->cmdBytes = 0;
}

Status sockdIdMgrTransitionOnEmpty(SockIdMgr* mgr, Flow* flow, FsmState target, ErrorContext* ctx) {
  ErrorScope es(ctx, "sockdIdMgrTransitionOnEmpty");
  if (!mgr) return es.ret(E_FAULT);
  return es.ret(flowTransitionOnFlagWait(flow, target, mgr->emptyFlag, ctx));
}

uint32_t sockIdMgrGetCount(const SockIdMgr* mgr) {
  return mgr ? mgr->tables[kRemote].count + mgr->tables[kLocal].count : 0;
}

void sockIdMgrHoldBytes(SockIdMgr* mgr, uint32_t bytes) {
  // Saturates: with cmdBytes at UINT32_MAX - 10, holding 20 leaves UINT32_MAX.
  if (mgr) mgr->cmdBytes = bytes > UINT32_MAX - mgr->cmdBytes ? UINT32_MAX : mgr->cmdBytes + bytes;
}

void sockIdMgrReleaseBytes(SockIdMgr* mgr, uint32_t bytes) {
  // Floors at 0: with cmdBytes 5, releasing 8 leaves 0.
  if (mgr) mgr->cmdBytes = bytes > mgr->cmdBytes ? 0 : mgr->cmdBytes - bytes;
}

uint32_t sockIdMgrGetCmdBytes(const SockIdMgr* mgr) { return mgr ? mgr->cmdBytes : 0; }
