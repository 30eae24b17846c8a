// Configuration families against the simulator.
#include <cstdio>

#include "quorfix.h"

namespace {

// Runs fn with gtest capturing stdout and returns what was printed. The fflush pushes bytes still
// held in the C stdio buffer into the capture before it is read back, so the library's printf
// output is not lost.
std::string captured(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Fills slots in order from 0 and leaves the rest zero from the value-initialisation, so the first
// slot not named ends the counted entries. mode goes into filter_mode. For example tableOf({{a,
// x}}) has one counted entry and mode 0.
QuorMcastCfg tableOf(std::initializer_list<std::pair<uint32_t, uint32_t>> entries, uint32_t mode = 0) {
  QuorMcastCfg t{};
  size_t i = 0;
  for (auto [hi, lo] : entries) {
    t.addr_high[i] = hi;
    t.addr_low[i++] = lo;
  }
  t.filter_mode = mode;
  return t;
}

// Lays a table out as a daemon reply of 98 words. Word 0 stays 0 and the table starts at word 1,
// because the get drops the first reply word. The table is 388 bytes (97 words, see the all-zero
// check in McastFilterAddAndRemove), so 1 + 97 = 98.
std::vector<uint32_t> mcastReply(const QuorMcastCfg& t) {
  std::vector<uint32_t> w(98, 0);
  std::memcpy(w.data() + 1, &t, sizeof t);
  return w;
}

}  // namespace

// Empty subclass so the tests below share QuorFix's simulator start, handle h and request log.
class QuorConfig : public QuorFix {};

TEST_F(QuorConfig, StaticCfgGetSkipsTheFirstReplyWord) {
  // The expectations imply the reply counts up from 1000. Since the library drops reply word 0,
  // struct word k gets 1000 + k + 1: mocaversion (word 0) is 1001, lof (word 27) is 1028 and
  // mocaseqnummr (word 46, the last of 47) is 1047.
  start(replyWords(QUOR_CMD_GET_STATIC_CFG, seqWords(48, 1000)));
  QuorStaticCfg cfg;
  ASSERT_EQ(QuorLib_GetStaticCfg(&h, QUOR_CFG_DEFAULT, &cfg), 0);
  EXPECT_EQ(cfg.mocaversion, 1001u);  // reply word 1
  EXPECT_EQ(static_cast<uint32_t>(cfg.lof), 1001u + 27);
  EXPECT_EQ(cfg.mocaseqnummr, 1047u);
  const auto r = log().at(0);
  EXPECT_EQ(r.command, QUOR_CMD_GET_STATIC_CFG);
  // The request carries only the config selector as one 4-byte word. It asks for 192 bytes: the
  // 188-byte struct plus the leading status word.
  EXPECT_EQ(r.in_len, 4u);
  EXPECT_EQ(r.words, std::vector<uint32_t>{1});
  EXPECT_EQ(r.out_len, 192u);
}

TEST_F(QuorConfig, StaticCfgSetThenGetRoundTrip) {
  // --set changes only the simulator's current config, while the default keeps 1150. The two gets
  // therefore show that the selector picks between the two copies.
  start({"--set", "lof=1200"});
  QuorStaticCfg cur, def;
  ASSERT_EQ(QuorLib_GetStaticCfg(&h, QUOR_CFG_CURRENT, &cur), 0);
  ASSERT_EQ(QuorLib_GetStaticCfg(&h, QUOR_CFG_DEFAULT, &def), 0);
  EXPECT_EQ(cur.lof, 1200);
  EXPECT_EQ(def.lof, 1150);
  EXPECT_STREQ(cur.mocapassword, "99999999988888888");
  // A negative field and a shorter password check that the set sends the struct bytes as they are
  // and that a later get returns them byte for byte.
  cur.turbomode = 1;
  cur.miipauseprilevel = -1;
  std::strcpy(cur.mocapassword, "abcdefghijkl");
  ASSERT_EQ(QuorLib_SetStaticCfg(&h, &cur), 0);
  const auto set = log().back();
  EXPECT_EQ(set.command, QUOR_CMD_SET_STATIC_CFG);
  // The whole 188-byte struct goes out, and only the 4-byte status comes back.
  EXPECT_EQ(set.in_len, 188u);
  EXPECT_EQ(set.out_len, 4u);
  EXPECT_EQ(set.payload, bytesOf(cur));
  QuorStaticCfg again;
  ASSERT_EQ(QuorLib_GetStaticCfg(&h, QUOR_CFG_CURRENT, &again), 0);
  EXPECT_EQ(bytesOf(again), bytesOf(cur));
}

TEST_F(QuorConfig, StaticCfgFailuresAndDiagnostics) {
  // Each get is refused with its own code, so a returned value can be traced to the command that
  // failed.
  start(refuse(QUOR_CMD_GET_STATIC_CFG, 3) + refuse(QUOR_CMD_GET_QUOR_CFG_V2, 4));
  QuorStaticCfg cfg;
  // The 0xaa fill makes the zeroing on failure visible.
  std::memset(&cfg, 0xaa, sizeof cfg);
  int32_t r = 0;
  EXPECT_EQ(captured([&] { r = QuorLib_GetStaticCfg(&h, 0, &cfg); }), "GetStaticCfg fail\n");
  EXPECT_EQ(r, 3);
  EXPECT_EQ(bytesOf(cfg), std::vector<uint8_t>(188, 0));  // zeroed on failure
  QuorCfgV2 v2;
  EXPECT_EQ(captured([&] { r = QuorLib_GetQuorCfgV2(&h, 0, &v2); }), "GetQuorCfgV2 fail\n");
  EXPECT_EQ(r, 4);

  char want[128];
  // The expected text uses the same %p formatting as the library, so it matches however the
  // platform prints pointers.
  std::snprintf(want, sizeof want, "QuorLib_GetStaticCfg: Error! parameter setup is %p pctx is %p\n",
                static_cast<void*>(nullptr), static_cast<void*>(&h));
  EXPECT_EQ(captured([&] { r = QuorLib_GetStaticCfg(&h, 0, nullptr); }), want);
  EXPECT_EQ(r, -1);
  // setup is the struct pointer and pctx the handle, so a null handle shows up in the second %p.
  std::snprintf(want, sizeof want, "QuorLib_SetStaticCfg: Error! parameter setup is %p pctx is %p\n",
                static_cast<void*>(&cfg), static_cast<void*>(nullptr));
  EXPECT_EQ(captured([&] { r = QuorLib_SetStaticCfg(nullptr, &cfg); }), want);
  std::snprintf(want, sizeof want, "QuorLib_SetQuorCfgV2: Error! parameter setup is %p pctx is %p\n",
                static_cast<void*>(nullptr), static_cast<void*>(&h));
  EXPECT_EQ(captured([&] { r = QuorLib_SetQuorCfgV2(&h, nullptr); }), want);
  // A null struct fails with -1 here without any message, unlike the static and V2 families.
  EXPECT_EQ(captured([&] { r = QuorLib_GetRlapmCfg(&h, 0, nullptr); }), "");  // SAPM/RLAPM print nothing
  EXPECT_EQ(r, -1);
  // None of the null-argument calls send a request.
  EXPECT_EQ(log().size(), 2u);  // only the two refused gets went out
}

TEST_F(QuorConfig, OpaqueRecordFamilies) {
  start();
  struct Case {
    uint32_t get, set, size, offered;
  };
  QuorCfgV2 v2{};
  QuorRlapmCfg rl{};
  // 154 words are 616 bytes and 338 words are 1352 bytes. Each family gets its own pattern, so a
  // swapped or partly copied buffer would show.
  for (size_t i = 0; i < 154; ++i) v2.words[i] = 0x7000 + static_cast<uint32_t>(i);
  for (size_t i = 0; i < 338; ++i) rl.words[i] = 0x8000 + static_cast<uint32_t>(i);
  ASSERT_EQ(QuorLib_SetQuorCfgV2(&h, &v2), 0);
  ASSERT_EQ(QuorLib_SetRlapmCfg(&h, &rl), 0);
  QuorCfgV2 v2b;
  QuorRlapmCfg rlb;
  ASSERT_EQ(QuorLib_GetQuorCfgV2(&h, 0, &v2b), 0);
  ASSERT_EQ(QuorLib_GetRlapmCfg(&h, 0, &rlb), 0);
  EXPECT_EQ(bytesOf(v2b), bytesOf(v2));
  EXPECT_EQ(bytesOf(rlb), bytesOf(rl));
  const auto l = log();
  // Sets send the struct alone, and gets ask for the struct plus the status word: 616/620 and
  // 1352/1356.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].command, QUOR_CMD_SET_QUOR_CFG_V2);
  EXPECT_EQ(l[0].in_len, 616u);
  EXPECT_EQ(l[1].command, QUOR_CMD_SET_RLAPM_CFG);
  EXPECT_EQ(l[1].in_len, 1352u);
  EXPECT_EQ(l[2].command, QUOR_CMD_GET_QUOR_CFG_V2);
  EXPECT_EQ(l[2].out_len, 620u);
  EXPECT_EQ(l[3].command, QUOR_CMD_GET_RLAPM_CFG);
  EXPECT_EQ(l[3].out_len, 1356u);
}

TEST_F(QuorConfig, SapmTableIsCutToOnePayload) {
  start();
  // On the heap, since the struct holds at least 2066 words.
  auto table = std::make_unique<QuorSapmCfg>();
  for (size_t i = 0; i < 2066; ++i) table->words[i] = 0x9000 + static_cast<uint32_t>(i);
  ASSERT_EQ(QuorLib_SetSapmCfg(&h, table.get()), 0);
  auto back = std::make_unique<QuorSapmCfg>();
  std::memset(back.get(), 0xaa, sizeof *back);
  ASSERT_EQ(QuorLib_GetSapmCfg(&h, 0, back.get()), 0);
  const auto l = log();
  // The set payload is cut at 8192 bytes (2048 words), and the request size counts 48 bytes ahead
  // of the payload.
  EXPECT_EQ(l[0].in_len, 8192u);
  EXPECT_EQ(l[0].size, 48u + 8192u);
  // 8192 bytes include the status word, so only 8188 bytes of table data (2047 words) reach the
  // struct.
  EXPECT_EQ(l[1].out_len, 8192u);  // 8268 offered, cut to 8192
  // 8188 bytes come from the daemon, zeros after them.
  for (size_t i = 0; i < 2047; ++i) ASSERT_EQ(back->words[i], table->words[i]) << i;
  // The remaining words read as zero rather than the 0xaa fill, so the rest of the struct is
  // cleared.
  for (size_t i = 2047; i < 2066; ++i) ASSERT_EQ(back->words[i], 0u) << i;
}

TEST_F(QuorConfig, SetMcastCfgSendsOnlyWhatDiffers) {
  start();
  QuorMcastCfg cur;
  uint32_t count = 0;
  ASSERT_EQ(QuorLib_GetMcastCfg(&h, 0, &cur, &count), 0);
  // The simulator starts with a one-entry table.
  EXPECT_EQ(count, 1u);
  // The setter reads the current table first; when it already matches, nothing more is sent.
  EXPECT_EQ(QuorLib_SetMcastCfg(&h, &cur), 0);  // equals current: nothing sent
  EXPECT_EQ(commands(), (std::vector<uint32_t>{QUOR_CMD_GET_MCAST_CFG, QUOR_CMD_GET_MCAST_CFG}));

  // One entry that is in neither the current nor the default table.
  QuorMcastCfg other = tableOf({{0x01005e00, 0x00050000}});
  ASSERT_EQ(QuorLib_SetMcastCfg(&h, &other), 0);  // neither current nor default
  ASSERT_EQ(QuorLib_SetMcastCfg(&h, &cur), 0);    // back to the default table
  // For other: reads at 2 and 3, then a plain store at 4. For cur, which now matches the default:
  // reads at 5 and 6, then SET_MCAST_CFG_DEFAULT carrying the table, followed by a plain store.
  const std::vector<uint32_t> want = {QUOR_CMD_GET_MCAST_CFG, QUOR_CMD_GET_MCAST_CFG,         QUOR_CMD_GET_MCAST_CFG,
                                      QUOR_CMD_GET_MCAST_CFG, QUOR_CMD_SET_MCAST_CFG,         QUOR_CMD_GET_MCAST_CFG,
                                      QUOR_CMD_GET_MCAST_CFG, QUOR_CMD_SET_MCAST_CFG_DEFAULT, QUOR_CMD_SET_MCAST_CFG};
  EXPECT_EQ(commands(), want);
  const auto l = log();
  // The store carries the table and gets only a 4-byte status back.
  EXPECT_EQ(l[4].payload, bytesOf(other));
  EXPECT_EQ(l[4].out_len, 4u);
  EXPECT_EQ(l[7].payload, bytesOf(cur));
  // The two reads pass selector 0 and then 1.
  EXPECT_EQ(l[5].words, std::vector<uint32_t>{0});
  EXPECT_EQ(l[6].words, std::vector<uint32_t>{1});
}

TEST_F(QuorConfig, McastFailuresReportAndSendNoStore) {
  start(refuse(QUOR_CMD_GET_MCAST_CFG, 9));
  QuorMcastCfg t{};
  uint32_t count = 0;
  // A daemon refusal comes back as -1, not as the refusal code 9.
  EXPECT_EQ(QuorLib_GetMcastCfg(&h, 0, &t, &count), -1);  // daemon status becomes -1
  // Each setter reads the table first. When that read fails, it prints its own message, returns -1
  // and sends no store.
  EXPECT_EQ(captured([&] { EXPECT_EQ(QuorLib_SetMcastCfg(&h, &t), -1); }), "Get Current Mcast Cfg Error\n");
  EXPECT_EQ(captured([&] { EXPECT_EQ(QuorLib_SetMcastFilterMode(&h, 1), -1); }),
            "QuorLib_SetMcastFilterMode(): get mcast cfg error\n");
  EXPECT_EQ(captured([&] { EXPECT_EQ(QuorLib_SetMcastFilter(&h, 1, 2, 1), -1); }),
            "QuorLib_SetMcastFilter(): get mcast cfg error\n");
  EXPECT_EQ(captured([&] { EXPECT_EQ(QuorLib_GetMcastCfg(&h, 0, &t, nullptr), -1); }),
            "QuorLib_GetMcastCfg: Error! parameter setup is NULL\n");
  // One refused read per call above; the null-count call sends nothing.
  EXPECT_EQ(log().size(), 4u);
}

// An entry behind the first empty slot is not counted, but can be removed:
// only its own slot is cleared, the counted entries stay.
TEST_F(QuorConfig, McastFilterRemovesAnEntryBeyondTheCountedOnes) {
  // In the first case b sits in slot 2 behind an empty slot 1, and removing it leaves only a. In
  // the second case the whole table ends up empty.
  const uint32_t a = 0x01005e00, b = 0x01005e7f;
  struct Case {
    QuorMcastCfg before, after;
  } cases[] = {
      {tableOf({{a, 0x00010000}, {0, 0}, {b, 0x00020000}}), tableOf({{a, 0x00010000}})},
      {tableOf({{0, 0}, {b, 0x00020000}}), tableOf({})},
  };
  for (auto& c : cases) {
    // Restarting per case resets both the log and the table the simulator serves.
    start(replyWords(QUOR_CMD_GET_MCAST_CFG, mcastReply(c.before)));
    // The last argument 0 asks for removal; 1 adds elsewhere in this file.
    ASSERT_EQ(QuorLib_SetMcastFilter(&h, b, 0x00020000, 0), 0);
    const auto l = log();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back().command, QUOR_CMD_SET_MCAST_CFG);
    EXPECT_EQ(l.back().payload, bytesOf(c.after));
  }
}

TEST_F(QuorConfig, EntryCountEndsAtTheFirstZeroHighWord) {
  // Entry 2 has a zero high word, so counting stops at 2. Entry 3 is not counted, and a nonzero
  // low word alone does not count either. The table still comes back unchanged.
  QuorMcastCfg t = tableOf({{0x01005e00, 0x00010000}, {0x01005e00, 0x00020000}, {0, 0x00030000}, {0x01005e00, 0}});
  start(replyWords(QUOR_CMD_GET_MCAST_CFG, mcastReply(t)));
  QuorMcastCfg got;
  uint32_t count = 0;
  ASSERT_EQ(QuorLib_GetMcastCfg(&h, 0, &got, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bytesOf(got), bytesOf(t));
}

TEST_F(QuorConfig, McastFilterAddAndRemove) {
  start();
  // Add a second entry: the filter request, then the table with it at index 1.
  ASSERT_EQ(QuorLib_SetMcastFilter(&h, 0x01005e7f, 0xfffa0000, 1), 0);
  auto l = log();
  ASSERT_GE(l.size(), 2u);
  // l[0] is the table read the call makes before its request.
  EXPECT_EQ(l[1].command, QUOR_CMD_SET_MCAST_FILTER);
  // The words are high, low and the add flag.
  EXPECT_EQ(l[1].words, (std::vector<uint32_t>{0x01005e7f, 0xfffa0000, 1}));
  EXPECT_EQ(l[1].out_len, 4u);
  QuorMcastCfg t;
  uint32_t count = 0;
  ASSERT_EQ(QuorLib_GetMcastCfg(&h, 0, &t, &count), 0);
  EXPECT_EQ(count, 2u);
  // The new entry lands after the simulator's single starting entry.
  EXPECT_EQ(t.addr_high[1], 0x01005e7fu);
  EXPECT_EQ(t.addr_low[1], 0xfffa0000u);

  EXPECT_EQ(captured([&] { EXPECT_EQ(QuorLib_SetMcastFilter(&h, 0x01005e7f, 0xfffa0000, 1), -1); }),
            "QuorLib_SetMcastFilter(): entry already exists\n");
  // The address is printed as six bytes: four from the high word, then the top two of the low
  // word.
  EXPECT_EQ(captured([&] { EXPECT_EQ(QuorLib_SetMcastFilter(&h, 0x01005e01, 0x02030000, 0), -1); }),
            "01:00:5e:01:02:03does not exist\n");

  // Removing the first entry shifts the second down; removing that one
  // leaves an empty table.
  ASSERT_EQ(QuorLib_SetMcastFilter(&h, 0x01005e00, 0x00010000, 0), 0);
  ASSERT_EQ(QuorLib_GetMcastCfg(&h, 0, &t, &count), 0);
  // After the removal, the former index 1 entry now sits in slot 0.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(t.addr_high[0], 0x01005e7fu);
  ASSERT_EQ(QuorLib_SetMcastFilter(&h, 0x01005e7f, 0xfffa0000, 0), 0);
  ASSERT_EQ(QuorLib_GetMcastCfg(&h, 0, &t, &count), 0);
  EXPECT_EQ(count, 0u);
  // An empty table is all 388 bytes zero, filter_mode included.
  EXPECT_EQ(bytesOf(t), std::vector<uint8_t>(388, 0));
}

TEST_F(QuorConfig, McastFilterRefusedAtFortyEightEntries) {
  QuorMcastCfg full{};
  // The low words are left 0; only the high words decide the count, so all 48 entries count.
  for (uint32_t i = 0; i < 48; ++i) full.addr_high[i] = 0x01005e00 + i;
  // The reply setups concatenate: a full table for reads plus a refusal of filter requests.
  start(replyWords(QUOR_CMD_GET_MCAST_CFG, mcastReply(full)) + refuse(QUOR_CMD_SET_MCAST_FILTER, 6));
  EXPECT_EQ(captured([&] { EXPECT_EQ(QuorLib_SetMcastFilter(&h, 0x01005eff, 0, 1), -1); }),
            "QuorLib_SetMcastFilter(): max entry reached\n");
  // With 48 entries an add is refused before any filter request goes out.
  EXPECT_EQ(commands(), std::vector<uint32_t>{QUOR_CMD_GET_MCAST_CFG});
  // The daemon's refusal of a removal is returned, and nothing is stored.
  EXPECT_EQ(QuorLib_SetMcastFilter(&h, 0x01005e05, 0, 0), 6);
  EXPECT_EQ(commands().back(), QUOR_CMD_SET_MCAST_FILTER);
}

TEST_F(QuorConfig, McastFilterModeStoredInTheTable) {
  start();
  // The mode already matches, so only the read is sent.
  EXPECT_EQ(QuorLib_SetMcastFilterMode(&h, 0), 0);  // already 0: only the read
  EXPECT_EQ(commands(), std::vector<uint32_t>{QUOR_CMD_GET_MCAST_CFG});
  ASSERT_EQ(QuorLib_SetMcastFilterMode(&h, 2), 0);
  const auto l = log();
  // l[2] is the mode request, which follows this call's own read. l[5] is the table store, with
  // the mode in word 96, after the 48 high and 48 low words.
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[2].command, QUOR_CMD_SET_MCAST_FILTER_MODE);
  EXPECT_EQ(l[2].words, std::vector<uint32_t>{2});
  EXPECT_EQ(l[5].command, QUOR_CMD_SET_MCAST_CFG);
  EXPECT_EQ(l[5].words.at(96), 2u);
  uint32_t mode = 9;
  ASSERT_EQ(QuorLib_GetMcastFilterMode(&h, &mode), 0);
  EXPECT_EQ(mode, 2u);
  // The read sends only selector 0 and returns filter_mode from the table.
  EXPECT_EQ(log().back().in_len, 4u);
  EXPECT_EQ(log().back().words, std::vector<uint32_t>{0});
}

TEST_F(QuorConfig, McastFilterModeRefusalIsMinusOne) {
  start(refuse(QUOR_CMD_SET_MCAST_FILTER_MODE, 5));
  // A refused mode request becomes -1, and the table is never stored.
  EXPECT_EQ(QuorLib_SetMcastFilterMode(&h, 3), -1);
  EXPECT_EQ(commands(), (std::vector<uint32_t>{QUOR_CMD_GET_MCAST_CFG, QUOR_CMD_SET_MCAST_FILTER_MODE}));
}

TEST_F(QuorConfig, SapmProfilesAndIds) {
  start();
  QuorSapmProfile p{};
  p.words[0] = 0x1234;
  // Indexes from -1 to 15 are accepted, so 16 and -2 fail. They send nothing and leave p.index
  // unwritten.
  for (int32_t bad : {16, -2}) {
    EXPECT_EQ(QuorLib_SetSapmProfile(&h, &p, bad), -1);
    EXPECT_EQ(p.index, 0);
    EXPECT_EQ(QuorLib_SetSapmProfileID(&h, bad), -1);
  }
  EXPECT_TRUE(log().empty());
  ASSERT_EQ(QuorLib_SetSapmProfile(&h, &p, -1), 0);
  auto r = log().back();
  EXPECT_EQ(r.command, QUOR_CMD_SET_SAPM_PROFILE);
  // 520 bytes go out (index word plus profile) and no reply is asked for. -1 travels as
  // 0xffffffff.
  EXPECT_EQ(r.in_len, 520u);
  EXPECT_EQ(r.out_len, 0u);
  EXPECT_EQ(r.words.at(0), 0xffffffffu);
  QuorSapmProfile back;
  ASSERT_EQ(QuorLib_GetSapmProfile(&h, &back, -1), 0);
  r = log().back();
  EXPECT_EQ(r.in_len, 4u);  // the index as an immediate
  EXPECT_EQ(r.words, std::vector<uint32_t>{0xffffffffu});
  EXPECT_EQ(r.out_len, 520u);
  EXPECT_EQ(back.words[0], 0x1234u);

  ASSERT_EQ(QuorLib_SetSapmProfileID(&h, 15), 0);
  EXPECT_EQ(log().back().words, std::vector<uint32_t>{15});
  EXPECT_EQ(log().back().out_len, 0u);
  int32_t id = -5;
  ASSERT_EQ(QuorLib_GetSapmProfileID(&h, &id), 0);
  EXPECT_EQ(id, 15);
  EXPECT_EQ(log().back().out_len, 4u);
}

TEST_F(QuorConfig, SmallConfigurationRequests) {
  // The reply setup makes the simulator answer the transmit-power request with 77.
  start(replyWords(QUOR_CMD_SET_GET_TX_PWR_VAR, {77}));
  QuorRlapmCfg rl{};
  // The last of the 338 words, so a short copy would drop it.
  rl.words[337] = 5;
  ASSERT_EQ(QuorLib_SetRlapmSoCCfg(&h, &rl), 0);
  ASSERT_EQ(QuorLib_SetSapmSocCfg(&h), 0);
  ASSERT_EQ(QuorLib_SetPhyModBitmask(&h, 1, 2, 3), 0);
  uint32_t value = 9;
  ASSERT_EQ(QuorLib_SetGetTxPwrVar(&h, 4, 5, &value), 0);
  EXPECT_EQ(value, 77u);
  // The null calls fail before sending, which is why the log holds only four requests.
  EXPECT_EQ(QuorLib_SetGetTxPwrVar(&h, 4, 5, nullptr), -1);
  EXPECT_EQ(QuorLib_SetRlapmSoCCfg(&h, nullptr), -1);
  const auto l = log();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].command, QUOR_CMD_SET_RLAPM_SOC_CFG);
  EXPECT_EQ(l[0].in_len, 1352u);
  EXPECT_EQ(l[0].out_len, 0u);
  EXPECT_EQ(l[1].command, QUOR_CMD_SET_SAPM_SOC_CFG);
  EXPECT_EQ(l[1].words, std::vector<uint32_t>{0});
  EXPECT_EQ(l[1].out_len, 0u);
  EXPECT_EQ(l[2].command, QUOR_CMD_SET_PHY_MOD_BITMASK);
  EXPECT_EQ(l[2].words, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(l[2].out_len, 4u);
  // The caller's value (9) goes out as the third word and is then replaced by the reply.
  EXPECT_EQ(l[3].words, (std::vector<uint32_t>{4, 5, 9}));
}
