// Link manager: holds the agent's one connection to the test controller.
// It listens, accepts one controller, moves link messages both ways
// (incoming payloads are queued per socket id, outgoing results are queued
// and sent in batches), runs the clock synchronisation with each
// connection, and after a failure or disconnection stops the clock
// synchronisation, aborts every command flow, waits until all of them have
// ended, cleans up and listens again. It runs as a flow on a scheduler of
// its own making.
//
// The agent adapter (vxLm...) binds it to the engine: it starts a command
// flow for every socket id the controller announces and gives the engine
// its operations to take commands and send results.
#pragma once
#include <cstdint>

#include "link/lmclksync.h"
#include "link/sockidmgr.h"
#include "runtime/address.h"
#include "runtime/buf.h"
#include "runtime/error.h"
#include "runtime/fsmevent.h"
#include "runtime/timevalue.h"

struct Flow;
struct FsmQueue;
struct Socket;

inline constexpr uint32_t LINK_MGR_BACKLOG = 5;
inline constexpr uint32_t LINK_MGR_RECV_WINDOW = 1000;   // initial receive window
inline constexpr uint32_t LINK_MGR_RECV_RESERVE = 2000;  // storage reserved with it
// Largest content length a link message may announce; a larger one fails
// the connection (E_MSGSIZE) instead of growing the receive window to it.
inline constexpr uint32_t LINK_MGR_MAX_MSG_LENGTH = 16u * 1024 * 1024;
// Consecutive failures whose account is written to the trace file.
inline constexpr uint32_t LINK_MGR_MAX_DUMPED_FAILURES = 5;

// Called for every socket id the controller announces, from the link
// manager's flow. A failure makes the link manager free the id again and
// fails the connection.
typedef Status (*LinkMgrNewRemoteIdFn)(Flow* flow, void* data, uint32_t socketId, ErrorContext* ctx);

struct LinkMgr {
  SockIdMgr* sockIdMgr;
  FsmQueue* sendQueue;  // LmMsg* waiting to be sent
  uint32_t connected;   // 1 from a successful set-up to the next failure
  LmClkSyncData clkSync;
  Buf recvBuf;        // its length is the receive window
  uint32_t received;  // bytes received into recvBuf
  uint32_t parsed;    // bytes of recvBuf already decoded
  Buf sendBuf;        // encoded messages being sent
  uint32_t sent;      // bytes of sendBuf already sent
  Address listenAddr;
  Socket* listenSock;
  Socket* connSock;
  LinkMgrNewRemoteIdFn newRemoteId;
  void* newRemoteIdData;
  uint32_t failures;  // consecutive failures since the last set-up
};

// A link manager listening (once started) on a valid IPv4 address (the
// "any" address is valid; else E_INVAL). E_FAULT, E_NOMEM; *out stays null
// on failure.
Status linkMgrNewTcpVx(LinkMgr** out, const Address* listenAddr, LinkMgrNewRemoteIdFn newRemoteId, void* data,
                       ErrorContext* ctx = nullptr);
// Frees a link manager whose scheduler has stopped (the agent itself keeps
// its link manager until the process ends). Null ignored.
void linkMgrDelete(LinkMgr* lm);
// Creates a scheduler, runs the link manager's flow on it until the
// scheduler stops, deletes it; returns the scheduler's result.
Status linkMgrStart(LinkMgr* lm, ErrorContext* ctx = nullptr);

SockIdMgr* linkMgrGetSockIdMgr(const LinkMgr* lm);
FsmQueue* linkMgrGetSendQueue(const LinkMgr* lm);
// The controller's time (us) for a local time.
uint64_t linkMgrGetClkSyncSrvTime(const LinkMgr* lm, const TimeValue* local);

// One round of receiving on the connection: fills the receive window,
// decodes and delivers every complete message (new socket ids go to the
// new-remote-id operation with `flow`), keeps the incomplete rest and grows
// the window for it. E_OK when the window was filled (more may wait),
// E_AGAIN when the socket ran dry, else the failure that ends the
// connection (E_CONNRESET when the controller closed it).
Status linkMgrDoRecv(Flow* flow, LinkMgr* lm, ErrorContext* ctx = nullptr);

// States of the link manager's flow (context: the link manager).
Status linkMgrInitAcceptState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status linkMgrContAcceptState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status linkMgrIoState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status linkMgrGetSendMsgState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status linkMgrClkSyncStoppedState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status linkMgrConnFailedContState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
// The flow's context delete operation ("Link-Manager: End").
void linkMgrFlowEnded(void* context, ErrorContext* ctx);

// ---- Agent adapter: the engine's link-manager handle ----

struct VxLm {
  LinkMgr* lm;
  FsmState initState;  // first state of every command flow
  SockIdMgr* sockIdMgr;
  FsmQueue* sendQueue;
};

// Context a command flow starts with; its first state takes the adapter
// and the socket id from it and replaces it (execFlowContextDelete frees it).
struct VxLmExecFlowStart {
  VxLm* adapter;
  uint32_t socketId;
};
void execFlowContextDelete(void* context, ErrorContext* ctx);

// E_FAULT for a null output or initial state; E_INVAL for an invalid
// address; E_NOMEM. *out stays null on failure.
Status vxLmNewTcp(VxLm** out, const Address* listenAddr, FsmState initState, ErrorContext* ctx = nullptr);
// Frees the adapter and its link manager (see linkMgrDelete). Null ignored.
void vxLmDelete(VxLm* adapter);
Status vxLmStart(VxLm* adapter, ErrorContext* ctx = nullptr);
// The new-remote-id operation: starts a command flow in the initial state
// beside `flow` for the socket id.
Status vxLmNewFlowOnRemoteSid(Flow* flow, void* adapter, uint32_t socketId, ErrorContext* ctx);
// A new agent-side socket id (for an accepted connection).
Status vxLmNewSocketId(VxLm* adapter, Flow* flow, uint32_t* socketId, ErrorContext* ctx = nullptr);
void vxLmDeleteSocketId(VxLm* adapter, uint32_t socketId);
// Takes the socket id's next command payload: on E_OK `buf` shares its
// storage. E_AGAIN when nothing is queued, E_INTR after an abort, E_INVAL
// for an unknown id.
Status vxLmGetCmd(VxLm* adapter, uint32_t socketId, Buf* buf, ErrorContext* ctx = nullptr);
// Transition of flow to target once a command is queued for the id; the
// same errors.
Status vxLmTransitionOnGetCmd(VxLm* adapter, uint32_t socketId, Flow* flow, FsmState target,
                              ErrorContext* ctx = nullptr);
// Command payloads queued for the id (the abort marker counts); 0 for an
// unknown id.
uint32_t vxLmGetCmdCount(VxLm* adapter, uint32_t socketId);
// 1 while the link's socket ids are aborted (the controller link was lost
// and the link manager waits for every command flow to end), else 0.
uint32_t vxLmIsAborted(const VxLm* adapter);
// Queues an encoded result for the socket id. An announced id (not
// SOCK_ID_NONE) goes into the message the first time the controller is told
// of it; one not in use gives E_INVAL. The message shares the result's
// storage.
Status vxLmSendResult(VxLm* adapter, uint32_t socketId, uint32_t announcedSocketId, const Buf* result,
                      ErrorContext* ctx = nullptr);
// The controller's time (us) for a local time.
uint64_t vxLmTimeValueToPeTime(VxLm* adapter, const TimeValue* local);

// Stores the module's log switch; nothing is logged.
void vxLmEnableLog(uint32_t enable);
