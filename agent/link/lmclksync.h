// Clock synchronisation with the controller: while a controller is
// connected, the agent asks it for its clock over UDP (agent port 9876 to
// controller port 6789) and keeps one pair of corresponding times, so that
// local times can be reported in the controller's clock.
//
// Request (agent -> controller, 14 bytes): structure 0x02 holding a
// BTAG_TIME with the agent's local time. Reply (23 bytes): structure 0x03
// holding that BTAG_TIME echoed and a BTAG_UINT64 with the controller's
// clock in microseconds.
#pragma once
#include <cstdint>

#include "runtime/error.h"
#include "runtime/fsmevent.h"
#include "runtime/timevalue.h"

struct Address;
struct Flow;
struct FsmFlag;
struct Socket;

inline constexpr uint16_t LM_CLKSYNC_LOCAL_PORT = 9876;
inline constexpr uint16_t LM_CLKSYNC_REMOTE_PORT = 6789;
inline constexpr uint8_t LM_CLKSYNC_TAG_REQUEST = 0x02;
inline constexpr uint8_t LM_CLKSYNC_TAG_REPLY = 0x03;
inline constexpr uint32_t LM_CLKSYNC_REQUEST_SIZE = 14;
inline constexpr uint32_t LM_CLKSYNC_REPLY_SIZE = 23;
inline constexpr uint32_t LM_CLKSYNC_MAX_DATAGRAM = 1000;
inline constexpr uint32_t LM_CLKSYNC_REPLY_TIMEOUT_MS = 3000;
inline constexpr uint32_t LM_CLKSYNC_INTERVAL_UNSYNCED_MS = 1000;
inline constexpr uint32_t LM_CLKSYNC_INTERVAL_SYNCED_MS = 10000;
// A request that cannot be sent is tried again after this long, so that a
// lasting send failure cannot keep the other flows from running.
inline constexpr uint32_t LM_CLKSYNC_SEND_RETRY_MS = 1000;

// Shared by the link manager (which starts and stops the exchange) and the
// clock-sync flow.
struct LmClkSyncData {
  FsmFlag* stop;       // set by the link manager to end the exchange
  FsmFlag* stopped;    // set while no exchange runs
  uint32_t synced;     // a reply was accepted since the exchange started
  TimeValue refLocal;  // local time of the accepted pair, 0 before
  uint64_t refServer;  // controller time (us) of the accepted pair, 0 before
};

// Context of the clock-sync flow.
struct LmClkSyncContext {
  Socket* sock;  // UDP, bound to the link's local address, connected to the controller
  LmClkSyncData* data;
};

// Creates the two flags (stop reset, stopped set); the rest starts at 0.
// E_FAULT, E_NOMEM (nothing left allocated).
Status lmClkSyncDataInit(LmClkSyncData* data, ErrorContext* ctx = nullptr);
// Frees the flags. The exchange must have ended.
void lmClkSyncDataCleanup(LmClkSyncData* data);

// Starts the exchange in a new flow beside `flow`: resets the stop flag,
// opens the UDP socket (bound to local, connected to remote) and starts the
// flow. On failure the exchange ends at once ("Clk-Sync: End") and the
// failure is returned.
Status lmClkSyncStart(Flow* flow, LmClkSyncData* data, const Address* local, const Address* remote,
                      ErrorContext* ctx = nullptr);

// The controller's time (us) for a local time: reference server time plus
// the local time's distance to the reference local time, taken as a signed
// 32-bit number of microseconds. Null data: 0.
uint64_t lmClkSyncGetSrvTime(const LmClkSyncData* data, const TimeValue* local);

// Takes one reply: T1 = the request's time echoed, T4 = the local time the
// reply was read, S = the controller's time. Prints the round-trip line,
// reports negative round trips and clock jumps, and takes the new pair
// unless it departs too far from the last one.
void lmClkSyncCliRecvdReply(LmClkSyncData* data, const TimeValue* t1, const TimeValue* t4, uint64_t s);

// Builds the 14-byte request for a local time.
void lmClkSyncBuildRequest(uint8_t out[LM_CLKSYNC_REQUEST_SIZE], const TimeValue* now);
// Reads a reply datagram: true only for a complete, well-formed reply
// (exactly LM_CLKSYNC_REPLY_SIZE bytes: structure 0x03 of length 18 holding
// a BTAG_TIME and a BTAG_UINT64), which gives T1 and S. Anything else is no
// reply (T1 and S 0) and is to be ignored. Never reads past `size` bytes.
bool lmClkSyncParseReply(const uint8_t* bytes, uint32_t size, TimeValue* t1, uint64_t* s);

// The controller's half of the exchange (controllers and their tests).
// Builds the 23-byte reply to a request: the request's time value echoed
// unchanged and the controller's clock in microseconds. E_FAULT for a null
// argument.
Status lmClkSyncBuildReply(uint8_t out[LM_CLKSYNC_REPLY_SIZE], const TimeValue* echoed, uint64_t serverTime,
                           ErrorContext* ctx = nullptr);
// Reads a request datagram: E_OK with the agent's time when it is a request
// structure, complete within the datagram, whose first element is a
// BTAG_TIME; else E_BADMSG (time 0). E_FAULT for a null argument. Never
// reads past `size` bytes.
Status lmClkSyncParseRequest(const uint8_t* bytes, uint32_t size, TimeValue* agentTime, ErrorContext* ctx = nullptr);

// States of the clock-sync flow.
Status lmClkSyncInitState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status lmClkSyncCliAfterIntervalState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status lmClkSyncRecvState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
Status lmClkSyncStopState(Flow* flow, FsmEvent* event, ErrorContext* ctx);
// The flow's context delete operation: ends the exchange ("Clk-Sync: End",
// socket closed, references cleared, stopped flag set).
void lmClkSyncContextDelete(void* context, ErrorContext* ctx);

// Stores the module's log switch; nothing is logged.
void vxLmClkSyncEnableLog(uint32_t enable);
