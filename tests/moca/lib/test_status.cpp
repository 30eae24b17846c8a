// Status and statistics families against the simulator.
#include <functional>

#include "quorfix.h"

class QuorStatus : public QuorFix {};

namespace {

// One operation of the identity-copy families: command, request words it
// must send, reply size, whether the record is written also on failure.
struct Op {
  // Label for SCOPED_TRACE and failure output.
  const char* name;
  uint32_t cmd;
  std::vector<uint32_t> request;  // empty: the immediate form with 0
  // Reply size in bytes; the record holds size / 4 words.
  size_t size;
  // True when a refusal zeroes the record; false when a refusal leaves it as it was.
  bool always;
  // Calls the library function with fixed arguments, taking the record as void* so one table holds
  // all record types.
  std::function<int32_t(QuorIf*, void*)> run;
};

// Adapts a function taking one selector word to the common run signature, binding the selector and
// casting the record back to Rec*.
template <typename Rec>
std::function<int32_t(QuorIf*, void*)> sel(int32_t (*f)(QuorIf*, uint32_t, Rec*), uint32_t s) {
  return [f, s](QuorIf* h, void* p) { return f(h, s, static_cast<Rec*>(p)); };
}
// The same for functions with no argument; their request is the immediate form with 0.
template <typename Rec>
std::function<int32_t(QuorIf*, void*)> noArg(int32_t (*f)(QuorIf*, Rec*)) {
  return [f](QuorIf* h, void* p) { return f(h, static_cast<Rec*>(p)); };
}

// Both tests below walk this one table. The request words differ per operation, so the logged
// words identify which call sent them.
std::vector<Op> ops() {
  return {
      {"AggrStats", QUOR_CMD_GET_AGGR_STATS, {3}, 160, true, sel(QuorLib_GetAggrStats, 3)},
      {"BridgeStats", QUOR_CMD_GET_BRIDGE_STATS, {4}, 28, true, sel(QuorLib_GetBridgeStats, 4)},
      {"EphyStats", QUOR_CMD_GET_EPHY_STATS, {5}, 32, true, sel(QuorLib_GetEphyStats, 5)},
      {"LocalInfo", QUOR_CMD_GET_LOCAL_INFO, {}, 100, true, noArg(QuorLib_GetLocalInfo)},
      {"NetInfo", QUOR_CMD_GET_NET_INFO, {2}, 44, true, sel(QuorLib_GetNetInfo, 2)},
      {"CdInfo", QUOR_CMD_GET_CD_INFO, {6}, 64, true, sel(QuorLib_GetCdInfo, 6)},
      {"PhyMisc", QUOR_CMD_GET_PHY_MISC, {}, 8, true, noArg(QuorLib_GetPhyMisc)},
      {"PhyOfdmaDef", QUOR_CMD_GET_PHY_OFDMA_DEF, {}, 60, true, noArg(QuorLib_GetPhyOfdmaDef)},
      {"PhyOfdmaAssign", QUOR_CMD_GET_PHY_OFDMA_ASSIGN, {}, 60, true, noArg(QuorLib_GetPhyOfdmaAssign)},
      {"PhyTxProfile",
       QUOR_CMD_GET_PHY_TX_PROFILE,
       {1, 2, 3},
       316,
       false,
       [](QuorIf* h, void* p) { return QuorLib_GetPhyTxProfile(h, 1, 2, 3, static_cast<QuorPhyTxProfile*>(p)); }},
      {"PhyRxProfile",
       QUOR_CMD_GET_PHY_RX_PROFILE,
       {4, 5, 6},
       324,
       false,
       [](QuorIf* h, void* p) { return QuorLib_GetPhyRxProfile(h, 4, 5, 6, static_cast<QuorPhyRxProfile*>(p)); }},
      {"PhyNode", QUOR_CMD_GET_PHY_NODE, {7}, 20, false, sel(QuorLib_GetPhyNode, 7)},
      {"PhyEvm",
       QUOR_CMD_GET_PHY_EVM,
       {8, 9},
       516,
       false,
       [](QuorIf* h, void* p) { return QuorLib_GetPhyEvm(h, 8, 9, static_cast<QuorPhyEvm*>(p)); }},
      {"FragStats", QUOR_CMD_GET_FRAG_STATS, {1}, 8, false, sel(QuorLib_GetFragStats, 1)},
      {"L2meStats", QUOR_CMD_GET_L2ME_STATS, {1}, 16, false, sel(QuorLib_GetL2meStats, 1)},
      {"RetxStats", QUOR_CMD_GET_RETX_STATS, {1}, 128, false, sel(QuorLib_GetRetxStats, 1)},
      {"FlowStats", QUOR_CMD_GET_FLOW_STATS, {2}, 40, true, sel(QuorLib_GetFlowStats, 2)},
      {"RequestLmo",
       QUOR_CMD_REQUEST_LMO,
       {1, 2, 3, 4, 5},
       544,
       true,
       [](QuorIf* h, void* p) {
         // These five words must equal the Op's request field, since the log check compares
         // against it.
         QuorLmoRequest req{{1, 2, 3, 4, 5}};
         return QuorLib_RequestLmo(h, &req, static_cast<QuorLmoReply*>(p));
       }},
  };
}

}  // namespace

// Each reply is a run of words starting at cmd << 8, so every operation's data is distinct and a
// record filled from the wrong reply would fail.
TEST_F(QuorStatus, IdentityCopiesOnTheWireAndOnSuccess) {
  std::vector<std::string> args;
  // The simulator arguments are concatenated so one start() serves every operation.
  for (const Op& op : ops()) args = args + replyWords(op.cmd, seqWords(op.size / 4, op.cmd << 8));
  start(args);
  for (const Op& op : ops()) {
    SCOPED_TRACE(op.name);
    // One extra word past the record, set to 0xaaaaaaaa, guards against writes beyond size / 4.
    std::vector<uint32_t> rec(op.size / 4 + 1, 0xaaaaaaaa);
    ASSERT_EQ(op.run(&h, rec.data()), 0);
    EXPECT_EQ(std::vector<uint32_t>(rec.begin(), rec.end() - 1), seqWords(op.size / 4, op.cmd << 8));
    EXPECT_EQ(rec.back(), 0xaaaaaaaau);  // nothing beyond the record
    const auto r = log().back();
    EXPECT_EQ(r.command, op.cmd);
    EXPECT_EQ(r.out_len, op.size);
    // An operation with an empty request list must send the single word 0.
    EXPECT_EQ(r.words, op.request.empty() ? std::vector<uint32_t>{0} : op.request);
  }
}

// A refusal returns its code (0x77) unchanged; the always operations zero the record, the others
// leave the 0xaa fill.
TEST_F(QuorStatus, RefusalZeroesOrKeepsTheRecord) {
  std::vector<std::string> args;
  for (const Op& op : ops()) args = args + refuse(op.cmd, 0x77);
  start(args);
  for (const Op& op : ops()) {
    SCOPED_TRACE(op.name);
    std::vector<uint32_t> rec(op.size / 4, 0xaaaaaaaa);
    EXPECT_EQ(op.run(&h, rec.data()), 0x77);
    EXPECT_EQ(rec, std::vector<uint32_t>(op.size / 4, op.always ? 0 : 0xaaaaaaaa));
  }
  // Null pointers: -1 and nothing sent (also for the PHY operations).
  const size_t sent = log().size();
  for (const Op& op : ops()) EXPECT_EQ(op.run(&h, nullptr), -1) << op.name;
  // 200 words is more than any record here; the largest is 544 bytes, or 136 words.
  std::vector<uint32_t> rec(200);
  for (const Op& op : ops()) EXPECT_EQ(op.run(nullptr, rec.data()), -1) << op.name;
  EXPECT_EQ(log().size(), sent);
}

// The reply is 6 groups of 9 counters; the record stores them counter-major, so reply word g * 9 +
// k lands in word k * 6 + g.
TEST_F(QuorStatus, FrameStatsAreTransposed) {
  std::vector<uint32_t> reply(54);
  for (uint32_t g = 0; g < 6; ++g)
    for (uint32_t k = 0; k < 9; ++k) reply[g * 9 + k] = g * 100 + k;
  // A distinct value for reply word 1 (group 0, counter 1) checks that single mapping to record
  // word 6; the loop skips it.
  reply[1] = 7;
  start(replyWords(QUOR_CMD_GET_FRAME_STATS, reply));
  QuorFrameStats s;
  ASSERT_EQ(QuorLib_GetFrameStats(&h, 0, &s), 0);
  EXPECT_EQ(s.words[6], 7u);  // reply word 1 (group 0, counter 1)
  for (uint32_t g = 0; g < 6; ++g) {
    for (uint32_t k = 0; k < 9; ++k) {
      if (g * 9 + k != 1) {
        EXPECT_EQ(s.words[k * 6 + g], g * 100 + k);
      }
    }
  }
  start(refuse(QUOR_CMD_GET_FRAME_STATS, 2));
  std::memset(&s, 0xaa, sizeof s);
  EXPECT_EQ(QuorLib_GetFrameStats(&h, 0, &s), 2);
  // A refused read zeroes all 216 bytes (54 words), despite the 0xaa fill.
  EXPECT_EQ(bytesOf(s), std::vector<uint8_t>(216, 0));
}

// These three return reply word 0 instead of the transport result: 5 for params, and 9 for the TX
// profile, whose 81-word reply starts at 9; the records are still filled.
TEST_F(QuorStatus, OfdmaResultIsReplyWordZero) {
  start(replyWords(QUOR_CMD_GET_OFDMA_PARAMS, {5, 6, 7, 8}) +
        replyWords(QUOR_CMD_GET_OFDMA_TX_PROFILE, seqWords(81, 9)) + refuse(QUOR_CMD_GET_OFDMA_RX_PROFILE, 3));
  QuorOfdmaParams p{};
  EXPECT_EQ(QuorLib_GetOfdmaParams(&h, &p), 5);
  EXPECT_EQ(p.words[3], 8u);
  QuorOfdmaTxProfile tx{};
  EXPECT_EQ(QuorLib_GetOfdmaTxProfile(&h, &tx, 1, 2), 9);
  EXPECT_EQ(log().back().words, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(log().back().out_len, 324u);
  QuorOfdmaRxProfile rx;
  std::memset(&rx, 0xaa, sizeof rx);
  // A refusal returns its code, 3, and leaves the RX record untouched.
  EXPECT_EQ(QuorLib_GetOfdmaRxProfile(&h, &rx, 1, 2), 3);
  EXPECT_EQ(rx.words[0], 0xaaaaaaaau);
  EXPECT_EQ(log().back().out_len, 664u);

  // Null pointers: -1 and nothing sent.
  const size_t sent = log().size();
  EXPECT_EQ(QuorLib_GetOfdmaParams(&h, nullptr), -1);
  EXPECT_EQ(QuorLib_GetOfdmaTxProfile(&h, nullptr, 1, 2), -1);
  EXPECT_EQ(QuorLib_GetOfdmaRxProfile(&h, nullptr, 1, 2), -1);
  EXPECT_EQ(QuorLib_GetOfdmaParams(nullptr, &p), -1);
  EXPECT_EQ(QuorLib_GetOfdmaTxProfile(nullptr, &tx, 1, 2), -1);
  EXPECT_EQ(QuorLib_GetOfdmaRxProfile(nullptr, &rx, 1, 2), -1);
  EXPECT_EQ(log().size(), sent);
}

// Security refusals collapse to -1 whatever the code (4 here).
TEST_F(QuorStatus, SecurityAndScan) {
  start(refuse(QUOR_CMD_GET_SEC_INFO, 4) + refuse(QUOR_CMD_GET_SEC_STATS, 4) +
        replyWords(QUOR_CMD_GET_SCAN_INFO, seqWords(18, 0x1234ff00)));
  QuorSecInfo info;
  QuorSecStats stats;
  EXPECT_EQ(QuorLib_GetSecInfo(&h, &info), -1);  // refusals become -1
  EXPECT_EQ(QuorLib_GetSecStats(&h, 1, &stats), -1);
  QuorScanInfo scan{};
  ASSERT_EQ(QuorLib_GetScanInfo(&h, &scan), 0);
  // Expected scan layout from the 18-word run 0x1234ff00..0x1234ff11: 15 bytes from the low bytes
  // of words 0-14, `half` from the low 16 bits of word 15, then words 16 and 17 whole.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(scan.bytes[i], i);
  EXPECT_EQ(scan.half, 0xff0fu);
  EXPECT_EQ(scan.words[0], 0x1234ff10u);
  EXPECT_EQ(scan.words[1], 0x1234ff11u);
  EXPECT_EQ(QuorLib_GetScanInfo(&h, nullptr), -1);
}

TEST_F(QuorStatus, PasswordKeepsItsTextOrderOnAnyHost) {
  start();
  QuorPassword pw;
  ASSERT_EQ(QuorLib_GetSecPassword(&h, &pw), 0);
  EXPECT_STREQ(pw.text, "99999999988888888");
  EXPECT_EQ(QuorLib_GetSecPassword(&h, nullptr), 1);
  // The password reply is 24 bytes.
  EXPECT_EQ(log().back().out_len, 24u);

  // 20 text bytes: at most 17 characters reach the caller.
  const std::string text = "ABCDEFGHIJKLMNOPQRST";
  // The first reply word (0xdead) precedes the text; the 20 text bytes follow, packed most
  // significant first, so the result does not depend on host byte order.
  std::vector<uint32_t> w = {0xdead};
  for (uint32_t x : streamWords(std::vector<uint8_t>(text.begin(), text.end()))) w.push_back(x);
  start(replyWords(QUOR_CMD_GET_SEC_PASSWORD, w));
  ASSERT_EQ(QuorLib_GetSecPassword(&h, &pw), 0);
  EXPECT_STREQ(pw.text, "ABCDEFGHIJKLMNOPQ");
  start(refuse(QUOR_CMD_GET_SEC_PASSWORD, 1));
  EXPECT_EQ(QuorLib_GetSecPassword(&h, &pw), -1);
}

TEST_F(QuorStatus, BridgeTablePaging) {
  // Table 0 gets 5 entries and table 1 gets 200.
  start({"--bridge", "0=5:40", "--bridge", "1=200"});
  QuorBridgeEntry e[QUOR_BRIDGE_TABLE_MAX + 1] = {};
  uint32_t count = 99;
  ASSERT_EQ(QuorLib_GetBridgeTable(&h, 0, 0, &count, e), 0);
  EXPECT_EQ(count, 5u);
  auto l = log();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].words, (std::vector<uint32_t>{0, 0}));
  // Paging goes 32 entries per request: each 260-byte reply is one word plus 32 two-word entries,
  // so the second request starts at index 32.
  EXPECT_EQ(l[1].words, (std::vector<uint32_t>{0, 32}));
  EXPECT_EQ(l[0].in_len, 8u);
  EXPECT_EQ(l[0].out_len, 260u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(e[i].words[0], 0x02000000u);
    // Each entry's second word carries its index in the high 16 bits and the index mod 3 in the
    // low bits.
    EXPECT_EQ(e[i].words[1], i << 16 | i % 3);
  }

  // More non-empty entries than the caller's 192: -1 with 192 stored.
  EXPECT_EQ(QuorLib_GetBridgeTable(&h, 1, 0, &count, e), -1);
  EXPECT_EQ(count, 192u);
  EXPECT_EQ(e[191].words[1] >> 16, 191u);
  // The extra element past QUOR_BRIDGE_TABLE_MAX guards against writes beyond the limit.
  EXPECT_EQ(e[192].words[0], 0u);  // nothing beyond the array

  // Exactly 192 fits even when empty slots follow.
  start({"--bridge", "2=192:224"});
  EXPECT_EQ(QuorLib_GetBridgeTable(&h, 2, 0, &count, e), 0);
  EXPECT_EQ(count, 192u);
  // A null count or array gives -1.
  EXPECT_EQ(QuorLib_GetBridgeTable(&h, 2, 0, nullptr, nullptr), -1);
}

TEST_F(QuorStatus, BridgeTableEndsAtTheAddressSpace) {
  std::vector<uint32_t> page(65, 0);
  page[0] = 0xffffffffu;  // a daemon claiming every slot
  start(replyWords(QUOR_CMD_GET_BRIDGE_TABLE, page));
  QuorBridgeEntry e[QUOR_BRIDGE_TABLE_MAX];
  uint32_t count = 0;
  // Starting at 0xffffffe8 leaves 24 slots before the 32-bit index would wrap, so only one page is
  // requested even though the daemon claims every slot; that page has no entries, so count is 0.
  EXPECT_EQ(QuorLib_GetBridgeTable(&h, 0, 0xffffffe8u, &count, e), 0);
  EXPECT_EQ(log().size(), 1u);
  EXPECT_EQ(count, 0u);
  start(refuse(QUOR_CMD_GET_BRIDGE_TABLE, 8));
  // A refused table read makes its code, 8, the result.
  EXPECT_EQ(QuorLib_GetBridgeTable(&h, 0, 0, &count, e), 8);
}

TEST_F(QuorStatus, HandoffPrintsItsReply) {
  // 0xfffffffe printed as a signed status is -2.
  start(replyWords(QUOR_CMD_REQUEST_HANDOFF, {0xfffffffe}));
  QuorHandoffRequest req{{1, 2}};
  testing::internal::CaptureStdout();
  EXPECT_EQ(QuorLib_RequestHandoff(&h, &req), 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rsp.status=-2\nQuorLio_SendCmd returned 0\n");
  // The two request words go out as given, and the reply is a single 4-byte word.
  EXPECT_EQ(log().back().words, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(log().back().out_len, 4u);
}
