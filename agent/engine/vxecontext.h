// Engine context: everything one socket id's engine flow keeps between
// commands and between the states of a running command.
#pragma once
#include <cstdint>

#include "codec/cmd.h"
#include "codec/cmdloop.h"
#include "codec/result.h"
#include "engine/vxdatarate.h"
#include "engine/vxtestbuf.h"
#include "engine/vxtimestamp.h"
#include "engine/vxvalidation.h"
#include "runtime/buflist.h"
#include "runtime/error.h"
#include "runtime/fsmevent.h"
#include "runtime/list.h"
#include "runtime/timevalue.h"

struct Flow;
struct Socket;
struct VxLm;

// Position of one running Loop: the element last started and the passes
// still to run (this one included). Loops inside Loops stack up, so an inner
// Loop runs its own list without disturbing the outer one's position.
struct VxeLoopPos {
  Cmd* loop;           // the Loop command record
  int32_t index;       // element last started, -1 before the first
  uint32_t remaining;  // passes left, the current one included
};
inline constexpr uint32_t VXE_LOOP_STACK = CMD_LOOP_MAX_DEPTH + 1;

// Values of the running Send's variants, one word each.
struct VxeVariantValues {
  uint32_t* values;
  uint32_t count;
  uint32_t capacity;
};

// What a command in progress waits for (see vxeWait).
struct VxeWait {
  FsmState socketState;  // null: no socket wait
  uint32_t events;
  FsmState timerState;  // null: no timer
  TimeValue due;        // when the timer fires
};

struct VxeContext {
  VxLm* adapter;                              // 1  where commands come from, results go
  Flow* flow;                                 // 2  set by the first state
  uint32_t socketId;                          // 3  the controller's id for this socket
  Socket* socket;                             // 4  the test socket, or null
  uint32_t closed;                            // 5  CloseSocket ended: no more commands
  uint32_t inCycle;                           // 6  the command cycle is running
  uint32_t cmdInProgress;                     // 7  between start and result
  Cmd cmd;                                    // 8  command slot (a Loop stays here while it runs)
  Res result;                                 // 9  result of the command in progress
  TimeValue fairnessClock;                    // 10 when the last socket wait of a transfer resumed
  uint32_t fairnessArmed;                     // 11 the fairness clock is valid
  uint32_t failureReported;                   // 12 a failed result has been prepared here
  uint32_t payloadPeriods[VX_PAYLOAD_TYPES];  // 13 pattern period per payload type
  VxValidation validation;                    // 14
  VxTimestamp timestamp;                      // 15
  VxDataRate dataRate;                        // 16
  uint64_t sendsDone;                         // 17 repetitions done by the running send (SendSilent: 2^32 steps)
  VxeVariantValues variants;                  // 18
  BufList sendList;                           // 19 the payload being sent ...
  BufListPos sendPos;                         //    ... and how far it went out
  Cmd persistentCmd;                          // 20 the active ReceivePersistent
  List pendingResults;                        // 21 encoded background results (Buf*)
  Res persistentResult;                       // 22 result of the background receive
  BufList recvList;                           // 23 where received bytes go ...
  BufListPos recvPos;                         //    ... and how far they came
  uint32_t recvTimeout;                       // 24 ms of inactivity; 0xFFFFFFFF = none
  uint32_t lastWasRecv;                       // 25 the last transfer was a receive
  VxeLoopPos loops[VXE_LOOP_STACK];           // 26 loop positions, innermost last
  uint32_t loopDepth;
  Cmd* current;                // 27 the command being run
  uint32_t suppressedResults;  // 28 successful results not sent since the last

  // Send buffer pages that take the variant fields and stamp (kept private).
  VxPrivatePages sendPrivate;
  // The send list holds a build of the running Send, made while the
  // payloads' generation was sendBuiltGeneration; when the Send's windows
  // stay where they are (sendWindowsStay), later builds would give the same
  // bytes, and the list is used again (only its stamp and variants are
  // written anew).
  uint32_t sendBuilt;
  uint32_t sendBuiltGeneration;
  uint32_t sendWindowsStay;
  // Pair-count raises of this context not yet taken back.
  uint32_t pairRaised;
  VxeWait wait;
  // A background receive failed; none is armed until its result is fetched.
  uint32_t persistentFailed;
  // The persistent result is set up for the receive in progress (its start
  // time taken); cleared when that receive ends.
  uint32_t persistentArmed;
  // When the flow's current turn on the scheduler began, and how often it
  // has asked since (the clock is read every VXE_TURN_CHECK_EVERY asks).
  TimeValue turnStart;
  uint32_t turnAsks;
  // Bytes of the decoded commands held (command slot, persistent command),
  // counted with the link until they are let go (vxeCmdHold).
  uint32_t cmdHeld;
  uint32_t persistentHeld;
  // Shares of the transfer pool (vxePoolSet): the receive buffer, the tables
  // of the send buffer, the unfetched background results and the room kept
  // for the next one.
  uint32_t recvCharge;
  uint32_t sendCharge;
  uint32_t pendingCharge;
  uint32_t reserveCharge;
  // The most bytes a result of the laid-out receive can take, encoded.
  uint32_t recvResultBytes;
};

inline constexpr uint32_t VXE_TIMEOUT_NONE = 0xFFFFFFFF;
// How often a waiting command looks whether the link was aborted while
// commands are queued behind it.
inline constexpr uint32_t VXE_ABORT_POLL_MS = 20;
// Background receive results waiting for a ReceiveFetch, at most.
inline constexpr uint32_t VXE_MAX_PENDING_RESULTS = 1024;
// Bytes all command flows together hold for transfers: receive buffers,
// unfetched background results (and room for the next one) and the tables
// of send buffers. A Send or Receive that would take the pool past it is
// refused with E_NORESOURCES; a background receive is not armed until
// results have been fetched.
inline constexpr uint32_t VXE_MAX_TRANSFER_POOL = 12u * 1024 * 1024;
// Bytes one receive result may carry (data parts and kept bytes): a Receive
// whose parts could give more is refused with E_MSGSIZE.
inline constexpr uint32_t VXE_MAX_RESULT_BYTES = 4u * 1024 * 1024;
// Longest a flow keeps the scheduler in one go: a command cycle, or a
// transfer whose socket never blocks (a datagram Send, a drain against a
// peer that keeps sending, a SendSilent whose steps never sleep), yields
// after it so the link and the other socket ids are served.
inline constexpr uint32_t VXE_TURN_MS = 10;
inline constexpr uint32_t VXE_TURN_CHECK_EVERY = 16;

// A context with every field at its initial value. E_FAULT for a null out
// or adapter, E_NOMEM.
Status vxeContextNew(VxeContext** out, VxLm* adapter, uint32_t socketId, ErrorContext* ctx = nullptr);
// Releases the socket id, resets the socket and frees everything the
// context holds. Null ignored.
void vxeContextDelete(VxeContext* context, ErrorContext* ctx = nullptr);
// The same in the shape of a flow's context delete operation.
void vxeContextDeleteFlow(void* context, ErrorContext* ctx);
// Deletes the socket held so far (abortive close) and keeps the new one.
void vxeSetSocket(VxeContext* context, Socket* socket);

// The controller-clock time (us) of now.
uint64_t vxeNowPeTime(VxeContext* context);
// Waits of a command in progress: socket events (socketState not null)
// and/or a timer of timeoutMs (timerState not null). *waits tells whether
// anything is registered. When the socket wait or the timer cannot be
// registered, neither is, and the failure is returned with its account in
// the error context: the caller ends the command at once with it. Every
// wait also watches for the link's abort (vxeWatchState), so a flow busy
// with a command ends when the controller link is lost, as idle flows do.
Status vxeWait(VxeContext* c, FsmState socketState, uint32_t events, uint32_t timeoutMs, FsmState timerState,
               bool* waits, ErrorContext* ctx);
// The abort poll of a waiting command: ends the flow after an abort, else
// registers the same waits again (the timer with the time it has left).
Status vxeWatchState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
// Milliseconds until the timer of the last vxeWait is due (0 once past).
uint32_t vxeWaitTimeLeft(const VxeContext* c);
// A new turn of the flow on the scheduler starts now (a state function
// began to run).
void vxeTurnStart(VxeContext* c);
// Whether the flow has had the scheduler for VXE_TURN_MS since its turn
// started and should yield; cheap enough for every pass of a busy loop.
bool vxeTurnOver(VxeContext* c);
// The decoded command that *held stands for counts with the link
// (vxLmHoldCmdBytes) until vxeCmdRelease: while flows hold too much, the
// link reads no more commands.
void vxeCmdHold(VxeContext* c, uint32_t* held, const Cmd* cmd);
void vxeCmdRelease(VxeContext* c, uint32_t* held);
// Cleans the command slot and lets go of what it held.
void vxeCleanupCmdSlot(VxeContext* c);
// Sets what one use of the context (*charged) holds in the transfer pool to
// bytes. Growth that would take the pool past VXE_MAX_TRANSFER_POOL gives
// E_NORESOURCES and changes nothing, unless forced (room was kept for it).
Status vxePoolSet(VxeContext* c, uint32_t* charged, uint32_t bytes, bool force = false);
// What the pool holds now, all flows together.
uint32_t vxePoolGetBytes();
// Whether a Loop is running on this context.
inline bool vxeLoopActive(const VxeContext* c) { return c->loopDepth > 0; }
