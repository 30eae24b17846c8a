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
struct FsmFlag;
struct LmMsg;
struct FsmQueue;
struct Socket;

inline constexpr uint32_t LINK_MGR_BACKLOG = 5;
inline constexpr uint32_t LINK_MGR_RECV_WINDOW = 1000;   // initial receive window
inline constexpr uint32_t LINK_MGR_RECV_RESERVE = 2000;  // storage reserved with it
// Largest content length a link message may announce; a larger one fails
// the connection (E_MSGSIZE) instead of growing the receive window to it.
inline constexpr uint32_t LINK_MGR_MAX_MSG_LENGTH = 4u * 1024 * 1024;
// Back-pressure. While the results waiting to be sent reach
// LINK_MGR_MAX_SEND_BACKLOG bytes (the controller does not read them), or
// the commands the agent holds (queued for the socket ids, or taken by
// their flows) reach LINK_MGR_MAX_CMD_BYTES, the link manager reads no
// more from the controller, so TCP pushes back on it; while the backlog
// is full, command flows start no new command either. A link that does not
// read looks every LINK_MGR_PAUSE_POLL_MS whether it may go on and whether
// the controller has gone. A controller that leaves without reading resets
// the connection, which the poll sees; one that leaves after flooding busy
// socket ids with commands cannot be seen behind its own unread bytes: when
// the held commands keep the link from reading for LINK_MGR_MAX_CMD_PAUSE_MS
// (with the backlog not full), the connection fails with E_NORESOURCES.
inline constexpr uint32_t LINK_MGR_MAX_SEND_BACKLOG = 2u * 1024 * 1024;
inline constexpr uint32_t LINK_MGR_MAX_CMD_BYTES = 8u * 1024 * 1024;
inline constexpr uint32_t LINK_MGR_PAUSE_POLL_MS = 50;
inline constexpr uint32_t LINK_MGR_MAX_CMD_PAUSE_MS = 1000;
// Records of sent messages kept for the next results.
inline constexpr uint32_t LINK_MGR_SPARE_MSGS = 32;
// The send buffer keeps its storage between batches up to this capacity.
inline constexpr uint32_t LINK_MGR_SEND_KEEP = 256u * 1024;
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
  uint32_t failures;                      // consecutive failures since the last set-up
  uint32_t queuedSendBytes;               // encoded size of the messages in the send queue
  FsmFlag* sendRoom;                      // set while command flows may add results (see linkMgrSendBlocked)
  LmMsg* spareMsgs[LINK_MGR_SPARE_MSGS];  // records of sent messages, for the next results
  uint32_t spareMsgCount;
  uint32_t cmdPaused;        // 1 while held commands alone keep the link from reading ...
  TimeValue cmdPausedSince;  // ... since when (as its poll first saw it)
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

// Bytes of results waiting to be sent: queued, or encoded and not yet sent.
uint32_t linkMgrGetSendBacklog(const LinkMgr* lm);
// Whether command flows must wait before they start another command: the
// controller is connected and the backlog has reached its bound.
bool linkMgrSendBlocked(const LinkMgr* lm);
// Whether the link manager reads no more from the controller for now.
bool linkMgrReadPaused(const LinkMgr* lm);

// One round of receiving on the connection: fills the receive window,
// decodes and delivers every complete message (new socket ids go to the
// new-remote-id operation with `flow`), keeps the incomplete rest and grows
// the window for it. E_OK when the window was filled (more may wait),
// E_AGAIN when the socket ran dry or reading paused (linkMgrReadPaused:
// then nothing is read and complete messages wait in the window), else the
// failure that ends the connection (E_CONNRESET when the controller closed
// it).
Status linkMgrDoRecv(Flow* flow, LinkMgr* lm, ErrorContext* ctx = nullptr);

// States of the link manager's flow (context: the link manager).
Status linkMgrInitAcceptState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status linkMgrContAcceptState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status linkMgrIoState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status linkMgrGetSendMsgState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
// The poll of a link that does not read: the controller gone ends the
// connection; room again resumes reading.
Status linkMgrPausedState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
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
// Back-pressure for command flows: whether to wait before the next command
// (linkMgrSendBlocked), and the transition once they may go on.
bool vxLmSendBlocked(const VxLm* adapter);
Status vxLmTransitionOnSendRoom(VxLm* adapter, Flow* flow, FsmState target, ErrorContext* ctx = nullptr);
// Bytes a command flow holds of the commands it took (the decoded
// records); they count against LINK_MGR_MAX_CMD_BYTES until released.
void vxLmHoldCmdBytes(VxLm* adapter, uint32_t bytes);
void vxLmReleaseCmdBytes(VxLm* adapter, uint32_t bytes);

// Stores the module's log switch; nothing is logged.
void vxLmEnableLog(uint32_t enable);
