// Socket-id manager: allocates the 32-bit ids that name test sockets on the
// controller link, keeps one queue of received command payloads per id,
// remembers whether the controller knows an id the agent created, tells
// when no id is left in use, and aborts every command flow at once when the
// link fails.
//
// Id layout: bit 31 names the creator (0 = announced by the controller,
// "remote"; 1 = created by the agent, "local"); bits 0-30 index that side's
// table. SOCK_ID_NONE is never a valid id.
#pragma once
#include <cstdint>

#include "runtime/buf.h"
#include "runtime/error.h"
#include "runtime/fsmevent.h"

struct Flow;
struct FsmFlag;
struct FsmQueue;

inline constexpr uint32_t SOCK_ID_NONE = 0xFFFFFFFFu;
inline constexpr uint32_t SOCK_ID_LOCAL_BIT = 0x80000000u;
inline constexpr uint32_t SOCK_ID_INDEX_MASK = 0x7FFFFFFFu;
inline constexpr uint32_t SOCK_ID_TABLE_INITIAL = 10;
// Ids announced by the controller must have an index below this; larger
// ones would make the manager allocate tables of up to 2^31 slots.
inline constexpr uint32_t SOCK_ID_REMOTE_INDEX_LIMIT = 65536;
// Ids in use at once, both tables together: each costs an engine flow and
// its context. A new id beyond it is refused with E_NORESOURCES. (The
// agent's sockets share 1024 descriptors anyway.)
inline constexpr uint32_t SOCK_ID_MAX_IN_USE = 1024;

struct SockIdEntry {
  uint32_t inUse;        // 0 or 1
  uint32_t remoteKnown;  // 0 or 1: the controller knows this id
  FsmQueue* recvd;       // received payloads (Buf*) waiting for the id's flow
};

struct SockIdTable {
  SockIdEntry* entries;
  uint32_t size;   // slots
  uint32_t count;  // slots in use
};

struct SockIdMgr {
  SockIdTable tables[2];  // [0] remote ids, [1] local ids
  Buf* abortMarker;       // queued to signal an abort; never a real payload
  uint32_t aborted;       // 0 or 1
  FsmFlag* emptyFlag;     // set exactly while no id is in use
  // Bytes of commands the agent holds: payloads queued for the ids
  // (SOCK_ID_MSG_COST each) and what the command flows hold of the ones
  // they took (sockIdMgrHoldBytes).
  uint32_t cmdBytes;
};

// What a queued payload of n bytes costs: the bytes, its buffer and its
// place in the queue.
inline constexpr uint32_t sockIdMsgCost(uint32_t n) { return n > UINT32_MAX - 64 ? UINT32_MAX : n + 64; }

// Two 10-slot tables, the empty flag set. E_FAULT, E_NOMEM (nothing left).
Status sockIdMgrNew(SockIdMgr** out, ErrorContext* ctx = nullptr);
// Drains and deletes every queue (payloads deleted), frees the rest. Null ignored.
void sockIdMgrDelete(SockIdMgr* mgr);

// The lowest free local id (table doubled when full). *id is SOCK_ID_NONE
// until it succeeds. E_FAULT, E_NORESOURCES with SOCK_ID_MAX_IN_USE ids in
// use, E_NOMEM (the table keeps its size).
Status sockIdMgrSidNewLocal(SockIdMgr* mgr, uint32_t* id, ErrorContext* ctx = nullptr);
// Registers an id announced by the controller (marked known). E_INVAL for
// SOCK_ID_NONE, an index of SOCK_ID_REMOTE_INDEX_LIMIT or more, or an id in
// use; E_NORESOURCES with SOCK_ID_MAX_IN_USE ids in use; E_NOMEM when the
// table cannot grow (it keeps its size).
Status sockIdMgrSidNewRemote(SockIdMgr* mgr, uint32_t id, ErrorContext* ctx = nullptr);
// Frees an id and deletes the payloads still queued for it; sets the empty
// flag when it was the last one in use. Unknown ids are ignored.
void sockIdMgrSidDelete(SockIdMgr* mgr, uint32_t id);

// Remote-known mark of an id in use (else E_INVAL).
Status sockIdMgrSidSetRemoteKnown(SockIdMgr* mgr, uint32_t id, uint32_t known, ErrorContext* ctx = nullptr);
Status sockIdMgrSidGetRemoteKnown(SockIdMgr* mgr, uint32_t id, uint32_t* known, ErrorContext* ctx = nullptr);

// Queues a payload buffer (ownership passes on success) for an id in use
// (else E_INVAL); wakes the id's flow. Its cost counts in cmdBytes until it
// is taken or deleted.
Status sockIdMgrAddRecvdMsg(SockIdMgr* mgr, uint32_t id, Buf* payload, ErrorContext* ctx = nullptr);
// Takes the id's first payload (the caller owns it; its cost no longer
// counts). E_INTR while aborted or when the abort marker is next, E_INVAL
// for an id not in use, E_AGAIN when nothing is queued; *payload null
// unless E_OK.
Status sockIdMgrRemRecvdMsg(SockIdMgr* mgr, uint32_t id, Buf** payload, ErrorContext* ctx = nullptr);
// Transition of flow to target once the id's queue holds something. E_INTR
// while aborted, E_INVAL for an id not in use.
Status sockIdMgrTransitionOnRem(SockIdMgr* mgr, uint32_t id, Flow* flow, FsmState target, ErrorContext* ctx = nullptr);

// Payloads waiting in the queue of an id in use (the abort marker counts);
// 0 for an id not in use.
uint32_t sockIdMgrGetRecvdCount(SockIdMgr* mgr, uint32_t id);

// Wakes every command flow waiting on a queue; their next take fails with
// E_INTR until sockIdMgrResetAbortFlag.
void sockIdMgrAbort(SockIdMgr* mgr);
// 1 from sockIdMgrAbort until sockIdMgrResetAbortFlag, else 0 (0 for null).
uint32_t sockIdMgrIsAborted(const SockIdMgr* mgr);
// Clears every slot of both tables and the aborted mark (called once no id
// is in use any more).
void sockIdMgrResetAbortFlag(SockIdMgr* mgr);
// Transition of flow to target once no id is in use (at once if none is).
Status sockdIdMgrTransitionOnEmpty(SockIdMgr* mgr, Flow* flow, FsmState target, ErrorContext* ctx = nullptr);

// Ids in use, both tables together (0 for null).
uint32_t sockIdMgrGetCount(const SockIdMgr* mgr);

// Bytes a command flow holds of the commands it took (the decoded
// records), added to and taken from cmdBytes (never below 0). Null ignored.
void sockIdMgrHoldBytes(SockIdMgr* mgr, uint32_t bytes);
void sockIdMgrReleaseBytes(SockIdMgr* mgr, uint32_t bytes);
// cmdBytes (0 for null).
uint32_t sockIdMgrGetCmdBytes(const SockIdMgr* mgr);
