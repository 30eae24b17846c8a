// PQoS flows: local checks, ingress/destination lookup, capacity query.
#include "quorfix.h"

// The fixture adds nothing, so `h`, `start()`, `log()` and `commands()` below are QuorFix's own.
class QuorFlow : public QuorFix {};

namespace {

// Simulator addresses: node n is 00:11:22:00:00:0n; bridge table T entry i
// is 02:00:0T:00:00:0i, learnt behind node i mod 3 (table 3: local node 0).
void mac(uint32_t* w, uint32_t hi, uint32_t lo) {
  // w[0] holds the first four address bytes, most significant first, and w[1] holds the last two
  // in its high 16 bits: node 1 is {0x00112200, 0x00010000}.
  w[0] = hi;
  w[1] = lo;
}

// Base request for the cases below, each of which changes one field: flow id and destination are
// the same multicast address, and the ingress is node 1.
QuorFlowRequest multicastFlow() {
  QuorFlowRequest r{};
  mac(r.flow_id, 0x01005e00, 0x00010000);
  mac(r.dest_addr, 0x01005e00, 0x00010000);
  mac(r.ingress_addr, 0x00112200, 0x00010000);  // node 1
  r.w76 = 7;
  return r;
}

}  // namespace

// A request that fails a local check still returns 0, with the check's code in words[0] and
// words[1] zeroed, and the daemon never sees it (the log stays empty).
TEST_F(QuorFlow, LocalChecksSendNothing) {
  start();
  struct Case {
    const char* what;
    void (*edit)(QuorFlowRequest&);
    uint32_t code;
  };
  // The order of the checks shows in the last cases: w76 = 1 yields 112 even with w80 = 9, which
  // alone would give 108, so the w76 check wins.
  const Case cases[] = {
      {"w40 above 24 bits", [](QuorFlowRequest& r) { r.w40 = 0x1000000; }, 80},
      {"unicast flow id", [](QuorFlowRequest& r) { mac(r.flow_id, 0x00005e00, 0); }, 92},
      {"broadcast flow id", [](QuorFlowRequest& r) { mac(r.flow_id, 0xffffffff, 0xffff0000); }, 92},
      {"multicast destination differs", [](QuorFlowRequest& r) { mac(r.dest_addr, 0x01005e00, 0x00020000); }, 40},
      {"w80 above 7", [](QuorFlowRequest& r) { r.w80 = 8; }, 108},
      {"w84 above 7", [](QuorFlowRequest& r) { r.w84 = 8; }, 104},
      {"w76 = 5 with w80", [](QuorFlowRequest& r) { r.w76 = 5, r.w80 = 1; }, 108},
      {"w76 = 6 with w84", [](QuorFlowRequest& r) { r.w76 = 6, r.w84 = 1; }, 104},
      {"w76 = 1 beats earlier checks", [](QuorFlowRequest& r) { r.w76 = 1, r.w80 = 9; }, 112},
      {"w60 with multicast ingress", [](QuorFlowRequest& r) { r.w60 = 1, r.ingress_addr[0] = 0x01000000; }, 66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuorFlowRequest r = multicastFlow();
    c.edit(r);
    QuorFlowResponse rsp;
    // The 0xaa fill makes the words[1] == 0 check prove the library wrote that word rather than
    // leaving it untouched.
    std::memset(&rsp, 0xaa, sizeof rsp);
    EXPECT_EQ(QuorLib_CreateFlow(&h, &r, &rsp), 0);
    EXPECT_EQ(rsp.words[0], c.code);
    EXPECT_EQ(rsp.words[1], 0u);
  }
  EXPECT_TRUE(log().empty());
  QuorFlowRequest r = multicastFlow();
  r.w40 = 0x1000000;
  // The shared validator returns the code directly, and UpdateFlow applies the same check,
  // answering 80 locally as well.
  EXPECT_EQ(QuorLib_ValidateCreateUpdatePfpCommon(&r), 80u);
  QuorFlowResponse rsp;
  EXPECT_EQ(QuorLib_UpdateFlow(&h, &r, &rsp), 0);
  EXPECT_EQ(rsp.words[0], 80u);
  // A null request is the one local failure with result -1, and it still fills words[0], here with
  // 96.
  EXPECT_EQ(QuorLib_CreateFlow(&h, nullptr, &rsp), -1);
  EXPECT_EQ(rsp.words[0], 96u);
  EXPECT_TRUE(log().empty());
}

// With a multicast destination, the request goes out as the only command, byte for byte as given,
// with a 64-byte reply; the other flow operations follow on the same session.
TEST_F(QuorFlow, MulticastDestinationIsSentWithoutLookups) {
  start();
  QuorFlowRequest r = multicastFlow();
  r.w76 = 5;
  r.w84 = 3;
  QuorFlowResponse rsp;
  ASSERT_EQ(QuorLib_CreateFlow(&h, &r, &rsp), 0);
  EXPECT_EQ(commands(), std::vector<uint32_t>{QUOR_CMD_CREATE_FLOW});
  EXPECT_EQ(log()[0].payload, bytesOf(r));
  EXPECT_EQ(log()[0].out_len, 64u);
  EXPECT_EQ(rsp.words[14], 1000u);  // the daemon's response

  ASSERT_EQ(QuorLib_UpdateFlow(&h, &r, &rsp), 0);
  EXPECT_EQ(log().back().command, QUOR_CMD_UPDATE_FLOW);
  QuorFlowListRequest lr{};
  QuorFlowListResponse list;
  ASSERT_EQ(QuorLib_ListFlows(&h, &lr, &list), 0);
  // Request and reply sizes on the wire: a 16-byte list request and a 272-byte list reply.
  EXPECT_EQ(log().back().in_len, 16u);
  EXPECT_EQ(log().back().out_len, 272u);
  EXPECT_EQ(list.words[1], 1u);
  QuorFlowQueryResponse q;
  ASSERT_EQ(QuorLib_QueryFlow(&h, r.flow_id, &q), 0);
  // A query sends exactly the two flow-id words, and the reply's word 1 echoes the first of them.
  EXPECT_EQ(log().back().words, (std::vector<uint32_t>{r.flow_id[0], r.flow_id[1]}));
  EXPECT_EQ(log().back().out_len, 100u);
  EXPECT_EQ(q.words[1], r.flow_id[0]);
  QuorFlowDeleteResponse del;
  ASSERT_EQ(QuorLib_DeleteFlow(&h, r.flow_id, &del), 0);
  EXPECT_EQ(log().back().command, QUOR_CMD_DELETE_FLOW);
  EXPECT_EQ(log().back().out_len, 8u);
  EXPECT_EQ(del.words[0], 0u);
  // A null flow id or a null output record gives -1.
  EXPECT_EQ(QuorLib_DeleteFlow(&h, nullptr, &del), -1);
  EXPECT_EQ(QuorLib_QueryFlow(&h, r.flow_id, nullptr), -1);
  QuorFlowStats st;
  // A stats read carries only the index, here 3.
  ASSERT_EQ(QuorLib_GetFlowStats(&h, 3, &st), 0);
  EXPECT_EQ(log().back().words, std::vector<uint32_t>{3});
}

// For a unicast destination, the library reads local info (L), net info (N) and bridge tables (B),
// and sends the create (C) only when the destination sits behind the ingress node; otherwise it
// answers locally with 40, or 44 when the ingress matches no node.
TEST_F(QuorFlow, UnicastDestinationNeedsItsIngressNode) {
  start();
  struct Case {
    const char* what;
    uint32_t ingressLo, destHi, destLo, code;
    std::vector<uint32_t> cmds;
  };
  const uint32_t L = QUOR_CMD_GET_LOCAL_INFO, N = QUOR_CMD_GET_NET_INFO, B = QUOR_CMD_GET_BRIDGE_TABLE,
                 C = QUOR_CMD_CREATE_FLOW;
  const Case cases[] = {
      // Node 1; table 0 entry 1 is behind node 1.
      {"remote ingress, destination behind it", 0x00010000, 0x02000000, 0x00010000, 96, {L, N, N, B, C}},
      // Table 0 entry 2 is behind node 2, and table 2 is empty.
      {"remote ingress, destination elsewhere", 0x00010000, 0x02000000, 0x00020000, 40, {L, N, N, B}},
      {"remote ingress, unknown destination", 0x00010000, 0x02000000, 0x00090000, 40, {L, N, N, B, B}},
      // Node 0 is the local node: table 3.
      {"local ingress", 0x00000000, 0x02000300, 0x00010000, 96, {L, N, B, C}},
      {"local ingress, unknown destination", 0x00000000, 0x02000000, 0x00010000, 40, {L, N, B}},
      {"ingress is no node", 0x00090000, 0x02000000, 0x00010000, 44, {L, N, N, N}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restarting per case leaves only this case's commands in `commands()`.
    start();
    QuorFlowRequest r = multicastFlow();
    mac(r.ingress_addr, 0x00112200, c.ingressLo);
    mac(r.dest_addr, c.destHi, c.destLo);
    QuorFlowResponse rsp;
    EXPECT_EQ(QuorLib_CreateFlow(&h, &r, &rsp), 0);
    // 96 marks the cases that reach the daemon; there words[0] carries the daemon's reply, 0, not
    // 96.
    EXPECT_EQ(rsp.words[0], c.code == 96 ? 0u : c.code);  // sent: the daemon's code
    EXPECT_EQ(commands(), c.cmds);
  }
  // A failing information read ends the operation with its result.
  start(refuse(QUOR_CMD_GET_NET_INFO, 5));
  QuorFlowRequest r = multicastFlow();
  mac(r.dest_addr, 0x02000000, 0x00010000);
  QuorFlowResponse rsp;
  // A refused net-info read makes its code, 5, the result of CreateFlow itself.
  EXPECT_EQ(QuorLib_CreateFlow(&h, &r, &rsp), 5);
}

// The capacity query sends three commands; the last is a create request built from fixed values,
// whose reply sets the capacity fields.
TEST_F(QuorFlow, CapacityQuery) {
  start();
  QuorFlowCapacity cap;
  ASSERT_EQ(QuorLib_QueryFlowCapacity(&h, &cap), 0);
  EXPECT_EQ(cap.code, 16u);
  EXPECT_EQ(cap.word14, 1000u);
  EXPECT_EQ(cap.word15, 200u);
  const auto l = log();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1].words, std::vector<uint32_t>{0});  // the local node's information
  // Expected request bytes; every field not set here stays zero.
  QuorFlowRequest want{};
  want.flow_id[0] = want.dest_addr[0] = 0x0180c200;
  want.packet_size = 1518;
  want.node_addr[0] = 0x00112200;
  want.ingress_addr[0] = 0x01000000;
  want.w40 = 0xffffff;
  want.w44 = 2;
  want.w48 = 1;
  EXPECT_EQ(l[2].payload, bytesOf(want));

  struct Case {
    uint32_t code, cap;
  };
  // Reply code to `cap.code` mapping expected: 12 stays 12, 36, 84 and 66 become 1, and 13 becomes
  // 16; reply word 14 (7) is copied as is.
  for (Case c : {Case{12, 12}, Case{36, 1}, Case{84, 1}, Case{66, 1}, Case{13, 16}}) {
    std::vector<uint32_t> rsp(16, 0);
    rsp[0] = c.code;
    rsp[14] = 7;
    start(replyWords(QUOR_CMD_CREATE_FLOW, rsp));
    ASSERT_EQ(QuorLib_QueryFlowCapacity(&h, &cap), 0);
    EXPECT_EQ(cap.code, c.cap) << c.code;
    EXPECT_EQ(cap.word14, 7u);
  }
  // With local-info word 5 at zero, the query answers code 12 after the single local-info read.
  std::vector<uint32_t> local(25, 0);  // word 5 = 0: no capacity, no request built
  start(replyWords(QUOR_CMD_GET_LOCAL_INFO, local));
  ASSERT_EQ(QuorLib_QueryFlowCapacity(&h, &cap), 0);
  EXPECT_EQ(cap.code, 12u);
  EXPECT_EQ(log().size(), 1u);
  // A refused create request makes its code, 9, the result.
  start(refuse(QUOR_CMD_CREATE_FLOW, 9));
  EXPECT_EQ(QuorLib_QueryFlowCapacity(&h, &cap), 9);
}

// notBcast differs from broadcast only in the last byte, so it is multicast but not broadcast, and
// broadcast itself counts neither as multicast nor as unicast.
TEST(QuorMac, Helpers) {
  const uint32_t bcast[2] = {0xffffffff, 0xffff0000};
  const uint32_t notBcast[2] = {0xffffffff, 0xfffe0000};
  const uint32_t mcast[2] = {0x01005e00, 0x00010000};
  const uint32_t ucast[2] = {0x00112200, 0x00010000};
  EXPECT_TRUE(QuorLib_MacAddrIsBroadcast(bcast));
  EXPECT_FALSE(QuorLib_MacAddrIsBroadcast(notBcast));
  EXPECT_TRUE(QuorLib_MacAddrIsMulticast(mcast));
  EXPECT_FALSE(QuorLib_MacAddrIsMulticast(bcast));
  EXPECT_TRUE(QuorLib_MacAddrIsMulticast(notBcast));
  EXPECT_FALSE(QuorLib_MacAddrIsUnicast(bcast));
  EXPECT_TRUE(QuorLib_MacAddrIsUnicast(ucast));
  EXPECT_FALSE(QuorLib_MacAddrIsUnicast(mcast));
  const uint32_t a[2] = {0x00000000, 0x00020000};  // 00:00:00:00:00:02
  const uint32_t b[2] = {0xffffffff, 0xff010000};  // ff:ff:ff:ff:ff:01
  // The expected order starts from the last byte: a ends in 02 and b in 01, so a is greater
  // despite b's all-ones leading bytes.
  EXPECT_GT(QuorLib_MacAddrCompare(a, b), 0);
  EXPECT_LT(QuorLib_MacAddrCompare(b, a), 0);
  const uint32_t c[2] = {0x00000001, 0x0002ffff};  // low 16 bits are not part of the address
  EXPECT_EQ(QuorLib_MacAddrCompare(a, a), 0);
  // c and a share their last two bytes and differ at byte four (01 vs 00), so c compares greater,
  // exactly 1; c's low 16 bits of ffff are ignored.
  EXPECT_EQ(QuorLib_MacAddrCompare(c, a), 1);
}

// The lookup reads the given table into the caller's array and returns a pointer into it (entry 3
// here), ignoring the low 16 bits of the address; an absent address or a refused table read gives
// nullptr.
TEST_F(QuorFlow, BridgeTableLocate) {
  start();
  QuorBridgeEntry e[QUOR_BRIDGE_TABLE_MAX];
  const uint32_t addr[2] = {0x02000100, 0x0003ffff};
  const QuorBridgeEntry* got = QuorLib_BridgeTableLocate(&h, addr, 1, e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got, &e[3]);
  const uint32_t absent[2] = {0x02000100, 0x00090000};
  EXPECT_EQ(QuorLib_BridgeTableLocate(&h, absent, 1, e), nullptr);
  start(refuse(QUOR_CMD_GET_BRIDGE_TABLE, 1));
  EXPECT_EQ(QuorLib_BridgeTableLocate(&h, addr, 1, e), nullptr);
}
