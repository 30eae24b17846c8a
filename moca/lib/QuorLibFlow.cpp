// PQoS flow management: local request checks, create/update/delete/list/
// query, flow statistics and the capacity query.
#include <cstring>

#include "QuorLib.h"
#include "QuorLibInternal.h"

using quor::args;
using quor::block;
using quor::call;

// The request size is pinned because create and update send exactly sizeof *req bytes, and w84 at
// offset 84 is the last word of that 88-byte block.
static_assert(sizeof(QuorFlowRequest) == 88);
static_assert(offsetof(QuorFlowRequest, w84) == 84);
static_assert(sizeof(QuorFlowResponse) == 64);
static_assert(sizeof(QuorFlowListResponse) == 272);
static_assert(sizeof(QuorFlowQueryResponse) == 100);

namespace {

// These are word indices into QuorLocalInfo's words array, not byte offsets. Word 5 is byte 20 and
// word 10 is byte 40.
constexpr uint32_t kLocalNodeWord = 0;    // local information: local node number
constexpr uint32_t kFlowCapableWord = 5;  // local information: offset 20
constexpr uint32_t kNodeMaskWord = 10;    // local information: offset 40

bool sameMac(const uint32_t* a, const uint32_t* b) { return QuorLib_MacAddrCompare(a, b) == 0; }

// The response pattern of delete/list/query: code 96 first, then the reply
// straight into the response.
template <typename Rsp>
int32_t flowCall(QuorIf* h, uint32_t cmd, const void* req, uint32_t reqLen, Rsp* rsp) {
  // The code is written before the argument checks. A caller that passes a response with a null
  // handle or request still finds word 0 set to OK next to the -1 result.
  if (rsp != nullptr) rsp->words[0] = QUOR_FLOW_CODE_OK;
  if (h == nullptr || req == nullptr || rsp == nullptr) return -1;
  // The memset also clears word 0, so the OK code has to be set again before the reply is received
  // over it.
  std::memset(rsp, 0, sizeof *rsp);
  rsp->words[0] = QUOR_FLOW_CODE_OK;
  return call(h, cmd, block(req, reqLen), rsp, sizeof *rsp);
}

// Finds the ingress node and checks that the destination is reachable from
// it: the response code, or a failed information read as *result.
uint32_t checkRoute(QuorIf* h, const QuorFlowRequest& req, int32_t* result) {
  QuorLocalInfo local;
  *result = QuorLib_GetLocalInfo(h, &local);
  // A failed information read returns 0 with *result nonzero. Callers must test *result before
  // trusting the returned code.
  if (*result != 0) return 0;
  const uint32_t nodeMask = local.words[kNodeMaskWord];
  uint32_t ingress = QUOR_FMR_NODES;
  // Only nodes whose bit is set in the mask are queried. For example, mask 0b101 reads the net
  // info of nodes 0 and 2. The loop stops at the first node whose MAC equals ingress_addr, and
  // QUOR_FMR_NODES remains as the not-found sentinel.
  for (uint32_t n = 0; n < QUOR_FMR_NODES && ingress == QUOR_FMR_NODES; ++n) {
    if ((nodeMask & (1u << n)) == 0) continue;
    QuorNetInfo net;
    *result = QuorLib_GetNetInfo(h, n, &net);
    if (*result != 0) return 0;
    if (sameMac(net.words, req.ingress_addr)) ingress = n;
  }
  if (ingress == QUOR_FMR_NODES) return QUOR_FLOW_CODE_NO_INGRESS;

  // The stack buffer is shared by every lookup below. The entry pointer returned by
  // QuorLib_BridgeTableLocate points into it.
  QuorBridgeEntry entries[QUOR_BRIDGE_TABLE_MAX];
  // A local ingress only needs the destination in table 3. A remote ingress needs it in table 0,
  // or else table 2, with that entry owned by the ingress node.
  if (ingress == local.words[kLocalNodeWord]) {
    if (QuorLib_BridgeTableLocate(h, req.dest_addr, 3, entries) == nullptr) return QUOR_FLOW_CODE_BAD_DEST;
    return QUOR_FLOW_CODE_OK;
  }
  const QuorBridgeEntry* e = QuorLib_BridgeTableLocate(h, req.dest_addr, 0, entries);
  if (e == nullptr) e = QuorLib_BridgeTableLocate(h, req.dest_addr, 2, entries);
  // The low byte of entry word 1 holds the node number that is compared against the ingress index
  // found above.
  if (e == nullptr || (e->words[1] & 0xff) != ingress) return QUOR_FLOW_CODE_BAD_DEST;
  return QUOR_FLOW_CODE_OK;
}

bool oneOf(uint32_t v, std::initializer_list<uint32_t> set) {
  for (uint32_t s : set)
    if (v == s) return true;
  return false;
}

}  // namespace

extern "C" {

// A null request is reported as NOT_MULTICAST rather than as an error result. w40 must fit in 24
// bits: 0xffffff passes and 0x1000000 fails.
uint32_t QuorLib_ValidateCreateUpdatePfpCommon(const QuorFlowRequest* req) {
  if (req == nullptr) return QUOR_FLOW_CODE_NOT_MULTICAST;
  if (req->w40 > 0xffffffu) return QUOR_FLOW_CODE_BAD_W40;
  return QuorLib_MacAddrIsMulticast(req->flow_id) ? QUOR_FLOW_CODE_OK : QUOR_FLOW_CODE_NOT_MULTICAST;
}

int32_t QuorLib_CreateFlow(QuorIf* h, const QuorFlowRequest* req, QuorFlowResponse* rsp) {
  if (rsp != nullptr) rsp->words[0] = QUOR_FLOW_CODE_OK;
  if (h == nullptr || req == nullptr || rsp == nullptr) return -1;
  std::memset(rsp, 0, sizeof *rsp);
  uint32_t code = QuorLib_ValidateCreateUpdatePfpCommon(req);
  rsp->words[0] = code;
  if (code != QUOR_FLOW_CODE_OK) return 0;

  const bool destMulticast = QuorLib_MacAddrIsMulticast(req->dest_addr) != 0;
  // Each later check overwrites code instead of returning. When several checks fail, the code from
  // the last failing check in this sequence is the one reported.
  if (destMulticast && QuorLib_MacAddrCompare(req->dest_addr, req->flow_id) != 0) code = QUOR_FLOW_CODE_BAD_DEST;
  if (QuorLib_MacAddrIsBroadcast(req->dest_addr)) code = QUOR_FLOW_CODE_BAD_DEST;
  // Only a unicast destination is routed. A failed local or net information read is returned as
  // the function result instead of as a response code.
  if (!destMulticast) {
    int32_t result = 0;
    const uint32_t route = checkRoute(h, *req, &result);
    if (result != 0) return result;
    if (route != QUOR_FLOW_CODE_OK) code = route;
  }

  if (req->w80 > 7) code = QUOR_FLOW_CODE_BAD_W80;
  if (req->w84 > 7) code = QUOR_FLOW_CODE_BAD_W84;
  // The allowed w76 values constrain the other two fields. For example, w76=5 with w84=3 passes
  // but fails if w80=1, and w76=7 permits both fields up to 7.
  if (!oneOf(req->w76, {0, 4, 5, 6, 7})) code = QUOR_FLOW_CODE_BAD_W76;
  if (oneOf(req->w76, {0, 4, 5}) && req->w80 != 0) code = QUOR_FLOW_CODE_BAD_W80;
  if (oneOf(req->w76, {0, 4, 6}) && req->w84 != 0) code = QUOR_FLOW_CODE_BAD_W84;
  if (req->w60 != 0 && QuorLib_MacAddrIsMulticast(req->ingress_addr)) code = QUOR_FLOW_CODE_INGRESS_MCAST;

  rsp->words[0] = code;
  if (code != QUOR_FLOW_CODE_OK) return 0;
  // Every local check has passed, so the daemon's reply replaces the response, including word 0.
  return call(h, QUOR_CMD_CREATE_FLOW, block(req, sizeof *req), rsp, sizeof *rsp);
}

int32_t QuorLib_UpdateFlow(QuorIf* h, const QuorFlowRequest* req, QuorFlowResponse* rsp) {
  if (rsp != nullptr) rsp->words[0] = QUOR_FLOW_CODE_OK;
  if (h == nullptr || req == nullptr || rsp == nullptr) return -1;
  std::memset(rsp, 0, sizeof *rsp);
  // Update runs only the shared multicast and w40 check, with no destination, route or w76/w80/w84
  // checks.
  const uint32_t code = QuorLib_ValidateCreateUpdatePfpCommon(req);
  rsp->words[0] = code;
  if (code != QUOR_FLOW_CODE_OK) return 0;
  return call(h, QUOR_CMD_UPDATE_FLOW, block(req, sizeof *req), rsp, sizeof *rsp);
}

int32_t QuorLib_DeleteFlow(QuorIf* h, const uint32_t* flowId, QuorFlowDeleteResponse* rsp) {
  // The flow id is sent as an 8-byte, two-word block.
  return flowCall(h, QUOR_CMD_DELETE_FLOW, flowId, 8, rsp);
}

int32_t QuorLib_ListFlows(QuorIf* h, const QuorFlowListRequest* req, QuorFlowListResponse* rsp) {
  return flowCall(h, QUOR_CMD_LIST_FLOWS, req, sizeof(QuorFlowListRequest), rsp);
}

int32_t QuorLib_QueryFlow(QuorIf* h, const uint32_t* flowId, QuorFlowQueryResponse* rsp) {
  return flowCall(h, QUOR_CMD_QUERY_FLOW, flowId, 8, rsp);
}

int32_t QuorLib_GetFlowStats(QuorIf* h, uint32_t sel, QuorFlowStats* stats) {
  if (h == nullptr || stats == nullptr) return -1;
  std::memset(stats, 0, sizeof *stats);
  return call(h, QUOR_CMD_GET_FLOW_STATS, args({sel}), stats, sizeof *stats);
}

QuorBridgeEntry* QuorLib_BridgeTableLocate(QuorIf* h, const uint32_t* address, uint32_t table,
                                           QuorBridgeEntry* entries) {
  // A failed table read and a missing address both return null, so callers cannot tell them apart.
  // The entries buffer must hold QUOR_BRIDGE_TABLE_MAX entries.
  if (address == nullptr || entries == nullptr) return nullptr;
  uint32_t count = 0;
  if (QuorLib_GetBridgeTable(h, table, 0, &count, entries) != 0) return nullptr;
  for (uint32_t i = 0; i < count; ++i)
    if (entries[i].words[0] == address[0] && entries[i].words[1] >> 16 == address[1] >> 16) return &entries[i];
  return nullptr;
}

int32_t QuorLib_QueryFlowCapacity(QuorIf* h, QuorFlowCapacity* result) {
  if (h == nullptr || result == nullptr) return -1;
  std::memset(result, 0, sizeof *result);
  // Code 16 is the default left in place when the information reads fail. Code 12 is set when the
  // local node reports no flow capability.
  result->code = 16;
  QuorLocalInfo local;
  int32_t r = QuorLib_GetLocalInfo(h, &local);
  if (r != 0) return r;
  if (local.words[kFlowCapableWord] == 0) {
    result->code = 12;
    return 0;
  }
  QuorNetInfo net;
  r = QuorLib_GetNetInfo(h, local.words[kLocalNodeWord], &net);
  if (r != 0) return r;

  // The probe has a multicast destination equal to the flow id, which skips the route check, and
  // w60 is zero, so the multicast ingress is accepted. w40 sits at the 24-bit maximum and
  // w76/w80/w84 are zero, so it passes local validation and is sent to the daemon as a real
  // create.
  QuorFlowRequest req{};
  req.flow_id[0] = req.dest_addr[0] = 0x0180c200u;  // 01:80:c2:00:00:00
  req.packet_size = 1518;
  // The node address is copied from words 0 and 1 of the local node's net info.
  req.node_addr[0] = net.words[0];
  req.node_addr[1] = net.words[1];
  req.ingress_addr[0] = 0x01000000u;  // 01:00:00:00:00:00
  req.w40 = 0xffffffu;
  req.w44 = 2;
  req.w48 = 1;
  QuorFlowResponse rsp;
  r = QuorLib_CreateFlow(h, &req, &rsp);
  if (r != 0) return r;
  const uint32_t code = rsp.words[0];
  // Code 12 is passed through, the listed codes map to 1, and any other code, OK included, maps to
  // 16.
  if (code == 12)
    result->code = 12;
  else if (oneOf(code, {36, 37, 52, 56, 60, 64, 66, 84}))
    result->code = 1;
  else
    result->code = 16;
  // Words 14 and 15 of the reply are copied whatever the code was.
  result->word14 = rsp.words[14];
  result->word15 = rsp.words[15];
  return 0;
}

}  // extern "C"
