// Placeholder bodies: every operation fails locally until implemented.
#include "QuorLib.h"
#include <cstdlib>
extern "C" {
// conn_dev, like every int32_t entry here, ignores its arguments and returns -1. Nothing is read
// from or written through the pointers passed in.
int32_t conn_dev(QuorIf*, const char*) { return -1; }
// Opening by name, or by default on the next line, fails at once, so no handle passed in is filled
// or changed.
int32_t QuorLib_OpenByName(QuorIf*, const char*) { return -1; }
int32_t QuorLib_Open(QuorIf*) { return -1; }
// Close has nothing to release and does nothing, so a tool may call it on any handle, opened or
// not, and on each exit path.
void QuorLib_Close(QuorIf*) {  }
// Listing yields -1 rather than a count, and the caller's name buffer is left as it was.
int32_t QuorLib_ListNames(char (*)[16], int32_t) { return -1; }
// get_name returns nullptr instead of a string, so a caller must test the result before using it.
const char* get_name(char*, const char*) { return nullptr; }
int32_t QuorLib_GetName(const QuorIf*, char*) { return -1; }
// DisplayInterfaces does not return: it ends the whole process with status 1, so no code after a
// call to it runs.
void QuorLib_DisplayInterfaces(void) { std::exit(1); }
// The record is not touched, whatever the source flag: quorcfg and quorrst pass 0 for the current
// record and 1 for the defaults. quorcfg's restore therefore exits with status 1 at this read, and
// quorrst's --restore prints "failed (err=-1)".
int32_t QuorLib_GetStaticCfg(QuorIf*, uint32_t, QuorStaticCfg*) { return -1; }
int32_t QuorLib_SetStaticCfg(QuorIf*, const QuorStaticCfg*) { return -1; }
int32_t QuorLib_GetQuorCfgV2(QuorIf*, uint32_t, QuorCfgV2*) { return -1; }
int32_t QuorLib_SetQuorCfgV2(QuorIf*, const QuorCfgV2*) { return -1; }
int32_t QuorLib_GetRlapmCfg(QuorIf*, uint32_t, QuorRlapmCfg*) { return -1; }
int32_t QuorLib_SetRlapmCfg(QuorIf*, const QuorRlapmCfg*) { return -1; }
int32_t QuorLib_GetSapmCfg(QuorIf*, uint32_t, QuorSapmCfg*) { return -1; }
int32_t QuorLib_SetSapmCfg(QuorIf*, const QuorSapmCfg*) { return -1; }
// The count out-parameter is left unset as well, so a caller must not read it after the -1.
int32_t QuorLib_GetMcastCfg(QuorIf*, uint32_t, QuorMcastCfg*, uint32_t*) { return -1; }
int32_t QuorLib_SetMcastCfg(QuorIf*, const QuorMcastCfg*) { return -1; }
int32_t QuorLib_GetMcastFilterMode(QuorIf*, uint32_t*) { return -1; }
int32_t QuorLib_SetMcastFilterMode(QuorIf*, uint32_t) { return -1; }
int32_t QuorLib_SetMcastFilter(QuorIf*, uint32_t, uint32_t, uint32_t) { return -1; }
int32_t QuorLib_GetSapmProfile(QuorIf*, QuorSapmProfile*, int32_t) { return -1; }
int32_t QuorLib_SetSapmProfile(QuorIf*, QuorSapmProfile*, int32_t) { return -1; }
int32_t QuorLib_GetSapmProfileID(QuorIf*, int32_t*) { return -1; }
int32_t QuorLib_SetSapmProfileID(QuorIf*, int32_t) { return -1; }
int32_t QuorLib_SetSapmSocCfg(QuorIf*) { return -1; }
int32_t QuorLib_SetRlapmSoCCfg(QuorIf*, const QuorRlapmCfg*) { return -1; }
int32_t QuorLib_SetPhyModBitmask(QuorIf*, uint32_t, uint32_t, uint32_t) { return -1; }
int32_t QuorLib_SetGetTxPwrVar(QuorIf*, uint32_t, uint32_t, uint32_t*) { return -1; }
// Statistics and information getters return -1 with their output records unwritten, so any field
// read after them holds what the caller put there.
int32_t QuorLib_GetAggrStats(QuorIf*, uint32_t, QuorAggrStats*) { return -1; }
int32_t QuorLib_GetBridgeStats(QuorIf*, uint32_t, QuorBridgeStats*) { return -1; }
int32_t QuorLib_GetEphyStats(QuorIf*, uint32_t, QuorEphyStats*) { return -1; }
int32_t QuorLib_GetFrameStats(QuorIf*, uint32_t, QuorFrameStats*) { return -1; }
int32_t QuorLib_GetLocalInfo(QuorIf*, QuorLocalInfo*) { return -1; }
int32_t QuorLib_GetNetInfo(QuorIf*, uint32_t, QuorNetInfo*) { return -1; }
int32_t QuorLib_GetCdInfo(QuorIf*, uint32_t, QuorCdInfo*) { return -1; }
int32_t QuorLib_GetPhyTxProfile(QuorIf*, uint32_t, uint32_t, uint32_t, QuorPhyTxProfile*) { return -1; }
int32_t QuorLib_GetPhyRxProfile(QuorIf*, uint32_t, uint32_t, uint32_t, QuorPhyRxProfile*) { return -1; }
int32_t QuorLib_GetPhyNode(QuorIf*, uint32_t, QuorPhyNode*) { return -1; }
int32_t QuorLib_GetPhyEvm(QuorIf*, uint32_t, uint32_t, QuorPhyEvm*) { return -1; }
int32_t QuorLib_GetPhyMisc(QuorIf*, QuorPhyMisc*) { return -1; }
int32_t QuorLib_GetPhyOfdmaDef(QuorIf*, QuorPhyOfdma*) { return -1; }
int32_t QuorLib_GetPhyOfdmaAssign(QuorIf*, QuorPhyOfdma*) { return -1; }
int32_t QuorLib_GetOfdmaParams(QuorIf*, QuorOfdmaParams*) { return -1; }
int32_t QuorLib_GetOfdmaTxProfile(QuorIf*, QuorOfdmaTxProfile*, uint32_t, uint32_t) { return -1; }
int32_t QuorLib_GetOfdmaRxProfile(QuorIf*, QuorOfdmaRxProfile*, uint32_t, uint32_t) { return -1; }
int32_t QuorLib_GetFragStats(QuorIf*, uint32_t, QuorFragStats*) { return -1; }
int32_t QuorLib_GetL2meStats(QuorIf*, uint32_t, QuorL2meStats*) { return -1; }
int32_t QuorLib_GetRetxStats(QuorIf*, uint32_t, QuorRetxStats*) { return -1; }
int32_t QuorLib_GetSecInfo(QuorIf*, QuorSecInfo*) { return -1; }
int32_t QuorLib_GetSecStats(QuorIf*, uint32_t, QuorSecStats*) { return -1; }
int32_t QuorLib_GetScanInfo(QuorIf*, QuorScanInfo*) { return -1; }
int32_t QuorLib_RequestLmo(QuorIf*, const QuorLmoRequest*, QuorLmoReply*) { return -1; }
int32_t QuorLib_RequestHandoff(QuorIf*, const QuorHandoffRequest*) { return -1; }
// The entry-count out-parameter is not written either.
int32_t QuorLib_GetBridgeTable(QuorIf*, uint32_t, uint32_t, uint32_t*, QuorBridgeEntry*) { return -1; }
int32_t QuorLib_GetSecPassword(QuorIf*, QuorPassword*) { return -1; }
int32_t QuorLib_GetFmrInfo(QuorIf*, uint32_t, uint32_t, QuorFmrReport*) { return -1; }
int32_t QuorLib_GetDdInfo(QuorIf*, uint32_t, QuorDdReport*) { return -1; }
// Init leaves the parse buffer as it was, so the getters below have no source words to read.
void QuorLib_ParseSocBufferInit(QuorSocBuffer*, const uint32_t*, uint32_t) {  }
// Each parse getter returns the all-ones value of its width, made by casting -1 to the unsigned
// type: 0xFF here, 0xFFFF and 0xFFFFFFFF below.
uint8_t QuorLib_ParseSocBufferGet8(QuorSocBuffer*) { return static_cast<uint8_t>(-1); }
uint16_t QuorLib_ParseSocBufferGet16(QuorSocBuffer*) { return static_cast<uint16_t>(-1); }
uint32_t QuorLib_ParseSocBufferGet32(QuorSocBuffer*) { return static_cast<uint32_t>(-1); }
int32_t QuorLib_ParseFmrResponse(uint32_t, const uint32_t*, QuorFmrReport*) { return -1; }
int32_t QuorLib_ParseDdResponse(const uint32_t*, uint32_t, QuorDdReport*) { return -1; }
// Validation returns 0xFFFFFFFF, the uint32_t form of the -1 the other entries return.
uint32_t QuorLib_ValidateCreateUpdatePfpCommon(const QuorFlowRequest*) { return static_cast<uint32_t>(-1); }
int32_t QuorLib_CreateFlow(QuorIf*, const QuorFlowRequest*, QuorFlowResponse*) { return -1; }
int32_t QuorLib_UpdateFlow(QuorIf*, const QuorFlowRequest*, QuorFlowResponse*) { return -1; }
int32_t QuorLib_DeleteFlow(QuorIf*, const uint32_t*, QuorFlowDeleteResponse*) { return -1; }
int32_t QuorLib_ListFlows(QuorIf*, const QuorFlowListRequest*, QuorFlowListResponse*) { return -1; }
int32_t QuorLib_QueryFlow(QuorIf*, const uint32_t*, QuorFlowQueryResponse*) { return -1; }
int32_t QuorLib_GetFlowStats(QuorIf*, uint32_t, QuorFlowStats*) { return -1; }
// Locate finds nothing and returns nullptr, and the caller's output entry is left untouched.
QuorBridgeEntry* QuorLib_BridgeTableLocate(QuorIf*, const uint32_t*, uint32_t, QuorBridgeEntry*) { return nullptr; }
int32_t QuorLib_QueryFlowCapacity(QuorIf*, QuorFlowCapacity*) { return -1; }
// Start, Stop and Reset return -1. quorrst's finish prints that as "failed (err=-1)" and exits
// with status 1.
int32_t QuorLib_Start(QuorIf*) { return -1; }
int32_t QuorLib_Stop(QuorIf*) { return -1; }
int32_t QuorLib_Reset(QuorIf*) { return -1; }
int32_t QuorLib_GetDevStatus(QuorIf*, uint32_t*) { return -1; }
// SetFirmware refuses every chunk with -1, so quorfwupd's sendImage stops after the first chunk of
// a non-empty image and reports err=-1.
int32_t QuorLib_SetFirmware(QuorIf*, const void*, uint32_t) { return -1; }
// ReadMem fills nothing, so quormem's dump prints its ReadMem failure line and returns 1.
int32_t QuorLib_ReadMem(QuorIf*, uint32_t, void*, uint32_t) { return -1; }
// WriteMem stores nothing, so quormem's writeWord prints "Bad Entry!" and returns 1.
int32_t QuorLib_WriteMem(QuorIf*, uint32_t, const void*, uint32_t) { return -1; }
// The reply is left as the caller initialised it. quorrst then exits with failureStatus(-1), which
// is 255.
int32_t QuorLib_IssueMocaReset(QuorIf*, const QuorMocaResetReq*, QuorMocaResetRsp*) { return -1; }
int32_t QuorLib_RequestNms(QuorIf*, const uint32_t*, uint32_t*) { return -1; }
int32_t QuorLib_Sleep(QuorIf*, uint32_t) { return -1; }
int32_t QuorLib_Wake(QuorIf*) { return -1; }
int32_t QuorLib_GetPmCaps(QuorIf*, uint32_t*) { return -1; }
int32_t QuorLib_QueryPmState(QuorIf*, uint32_t, QuorPmState*) { return -1; }
int32_t QuorLib_GetPmEvent(QuorIf*, uint32_t*, QuorPmEventDetails*, uint32_t) { return -1; }
int32_t QuorLib_HostIfReady(QuorIf*) { return -1; }
int32_t QuorLib_DoMailboxTest(QuorIf*) { return -1; }
// The address predicates and Compare return -1 for every input. Because -1 is non-zero, a caller
// reading the result as a boolean sees true.
int32_t QuorLib_MacAddrIsBroadcast(const uint32_t*) { return -1; }
int32_t QuorLib_MacAddrIsMulticast(const uint32_t*) { return -1; }
int32_t QuorLib_MacAddrIsUnicast(const uint32_t*) { return -1; }
int32_t QuorLib_MacAddrCompare(const uint32_t*, const uint32_t*) { return -1; }
// The Lio channel opens, closes and sends nothing; each of its calls returns -1.
int32_t QuorLio_Open(const char*) { return -1; }
int32_t QuorLio_Close(void) { return -1; }
int32_t QuorLio_SendCmd(QuorIf*, uint32_t, const QuorLioRequest*) { return -1; }
}
