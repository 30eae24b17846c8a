// Device control, firmware, memory, MoCA reset, power management, self-test.
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "memfault.h"
#include "quorfix.h"

// Empty subclass giving these tests QuorFix's simulator, handle and request log.
class QuorDevice : public QuorFix {};

namespace {

// Device bytes of a word as the daemon stores it (host order).
std::vector<uint8_t> wordBytes(std::initializer_list<uint32_t> words) {
  // Copies each word's bytes in host order, the way the simulator memory holds them, so expected
  // byte ranges can be cut from them.
  std::vector<uint8_t> b;
  for (uint32_t w : words) {
    uint8_t x[4];
    std::memcpy(x, &w, 4);
    b.insert(b.end(), x, x + 4);
  }
  return b;
}

}  // namespace

// Each heap area the library takes fails in turn (the product's one fault
// hook, driven by memfault): the call gives -1, sends nothing after the
// failure (at most the reads of the areas taken before it, never a write)
// and leaves the caller's bytes alone (leaks show under ASan).
TEST_F(QuorDevice, AllocationFailuresSendNothingMore) {
  // Seeds two words covering 0x1000 to 0x1007.
  start({"--mem", "0x1000=0x11223344", "--mem", "0x1004=0x55667788"});
  struct Case {
    const char* what;
    uint32_t areas;  // heap areas the call takes
    std::function<int32_t(QuorIf*, uint8_t*)> call;
  } cases[] = {
      {"ReadMem", 1, [](QuorIf* q, uint8_t* b) { return QuorLib_ReadMem(q, 0x1001, b, 6); }},
      // WriteMem's own area, then those of the reads that keep the tail and
      // the head of the word.
      {"WriteMem", 3, [](QuorIf* q, uint8_t* b) { return QuorLib_WriteMem(q, 0x1001, b, 2); }},
      {"GetStaticCfg", 1,
       [](QuorIf* q, uint8_t* b) { return QuorLib_GetStaticCfg(q, 0, reinterpret_cast<QuorStaticCfg*>(b)); }},
  };
  for (auto& c : cases) {
    // Sized and aligned for the largest of the three targets; all three calls write into it as raw
    // bytes.
    alignas(8) uint8_t buf[sizeof(QuorStaticCfg)];
    int32_t result = 0;
    size_t before = 0;
    // The returned count is compared with the number of areas the case takes.
    const uint32_t clean = memfault::sweep(
        [&] {
          std::memset(buf, 0xa5, sizeof buf);
          // The log length before the call, so only this call's requests are checked.
          before = log().size();
          result = c.call(&h, buf);
        },
        [&](uint32_t n, bool failed) {
          SCOPED_TRACE(testing::Message() << c.what << " area " << n);
          if (!failed) {
            EXPECT_EQ(result, 0) << "works again";
            return;
          }
          EXPECT_EQ(result, -1);
          const auto sent = log();
          // When area n fails, at most one request per earlier area may have gone out, and each
          // must be a read.
          EXPECT_LE(sent.size() - before, n - 1) << "nothing sent after the failure";
          for (size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i].command, QUOR_CMD_READ_MEM);
          // The first byte keeps the 0xa5 fill, showing the caller's buffer was not written.
          EXPECT_EQ(buf[0], 0xa5);
        });
    EXPECT_EQ(clean, c.areas) << c.what;
  }
}

TEST_F(QuorDevice, ControlCommands) {
  start();
  EXPECT_EQ(QuorLib_Start(&h), 0);
  EXPECT_EQ(QuorLib_Stop(&h), 0);
  EXPECT_EQ(QuorLib_Reset(&h), 0);
  // Start and Reset send the same code. Each of the three sends one zero word and expects no
  // reply.
  EXPECT_EQ(commands(), (std::vector<uint32_t>{0x1c0000, 0x180001, 0x1c0000}));
  for (const auto& r : log()) {
    EXPECT_EQ(r.words, std::vector<uint32_t>{0});
    EXPECT_EQ(r.out_len, 0u);
  }
  uint32_t st[2] = {7, 7};
  EXPECT_EQ(QuorLib_GetDevStatus(&h, st), 0);
  EXPECT_EQ(st[0], 0u);
  EXPECT_EQ(st[1], 10u);
  // GetDevStatus fills its two words without adding a request to the log.
  EXPECT_EQ(log().size(), 3u);
  EXPECT_EQ(QuorLib_Start(nullptr), -1);
}

TEST_F(QuorDevice, ReadMemAlignsAndChunks) {
  start({"--mem", "0x1000=0x11223344", "--mem", "0x1004=0x55667788"});
  uint8_t buf[3] = {};
  // 0x1002 is aligned down to 0x1000, and the end 0x1005 is rounded up to 0x1008. One 8-byte read
  // is made and bytes 2 to 4 of it are returned.
  ASSERT_EQ(QuorLib_ReadMem(&h, 0x1002, buf, 3), 0);
  const auto dev = wordBytes({0x11223344, 0x55667788});
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), std::vector<uint8_t>(dev.begin() + 2, dev.begin() + 5));
  auto l = log();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].command, QUOR_CMD_READ_MEM);
  EXPECT_EQ(l[0].words, std::vector<uint32_t>{0x1000});
  EXPECT_EQ(l[0].out_len, 8u);

  std::vector<uint8_t> big(8192 * 2 + 100);
  // 16484 bytes from 0x1000 go out in chunks of 8192, 8192 and 100, with the address advancing by
  // each chunk.
  ASSERT_EQ(QuorLib_ReadMem(&h, 0x1000, big.data(), static_cast<uint32_t>(big.size())), 0);
  l = log();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[1].out_len, 8192u);
  EXPECT_EQ(l[2].out_len, 8192u);
  EXPECT_EQ(l[3].out_len, 100u);
  EXPECT_EQ(l[2].words, std::vector<uint32_t>{0x1000 + 8192});
  EXPECT_EQ(l[3].words, std::vector<uint32_t>{0x1000 + 16384});
  // Only the first eight bytes were seeded.
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 8), dev);

  start(refuse(QUOR_CMD_READ_MEM, 2));
  EXPECT_EQ(QuorLib_ReadMem(&h, 0, buf, 3), -1);  // a refusal is -1
  // A null buffer fails with -1.
  EXPECT_EQ(QuorLib_ReadMem(&h, 0, nullptr, 3), -1);
}

TEST_F(QuorDevice, WriteMemKeepsTheBytesAroundTheData) {
  start({"--mem", "0x2000=0x11223344"});
  const uint8_t one = 0xee;
  // One byte at 0x2001 lies inside the word at 0x2000. That word is read for both the tail and the
  // head, then rewritten whole.
  ASSERT_EQ(QuorLib_WriteMem(&h, 0x2001, &one, 1), 0);
  auto l = log();
  ASSERT_EQ(l.size(), 3u);  // tail word read, head word read, one write
  EXPECT_EQ(l[0].command, QUOR_CMD_READ_MEM);
  EXPECT_EQ(l[1].command, QUOR_CMD_READ_MEM);
  EXPECT_EQ(l[2].command, QUOR_CMD_WRITE_MEM);
  // 8 bytes: the address word followed by one data word.
  EXPECT_EQ(l[2].in_len, 8u);
  EXPECT_EQ(l[2].out_len, 0u);
  std::vector<uint8_t> want = wordBytes({0x11223344});
  want[1] = 0xee;
  EXPECT_EQ(std::vector<uint8_t>(l[2].payload.begin() + 4, l[2].payload.end()), want);
  EXPECT_EQ(l[2].words.at(0), 0x2000u);

  // 8188 aligned bytes: one request of 8192 payload bytes; 8189: two, the
  // second with the last word read first.
  std::vector<uint8_t> data(8189, 0x5a);
  start();
  // 8188 aligned bytes plus the address word fill one 8192-byte request exactly.
  ASSERT_EQ(QuorLib_WriteMem(&h, 0x4000, data.data(), 8188), 0);
  EXPECT_EQ(commands(), std::vector<uint32_t>{QUOR_CMD_WRITE_MEM});
  EXPECT_EQ(log()[0].in_len, 8192u);
  start({"--mem", "0x5ffc=0xa1b2c3d4"});
  // The 8189th byte lands at 0x4000 + 8188 = 0x5ffc, after the first chunk is written. That word
  // is read, its byte 0 is replaced, and it is written back alone.
  ASSERT_EQ(QuorLib_WriteMem(&h, 0x4000, data.data(), 8189), 0);
  EXPECT_EQ(commands(), (std::vector<uint32_t>{QUOR_CMD_WRITE_MEM, QUOR_CMD_READ_MEM, QUOR_CMD_WRITE_MEM}));
  l = log();
  EXPECT_EQ(l[0].in_len, 8192u);
  EXPECT_EQ(l[1].words, std::vector<uint32_t>{0x4000 + 8188});
  EXPECT_EQ(l[2].in_len, 8u);
  EXPECT_EQ(l[2].words.at(0), 0x4000u + 8188);
  want = wordBytes({0xa1b2c3d4});
  want[0] = 0x5a;
  EXPECT_EQ(std::vector<uint8_t>(l[2].payload.begin() + 4, l[2].payload.end()), want);

  start(refuse(QUOR_CMD_READ_MEM, 1));
  EXPECT_EQ(QuorLib_WriteMem(&h, 0x2001, &one, 1), -1);  // a failed edge read writes nothing
  // The read is refused and no write follows.
  EXPECT_EQ(commands(), std::vector<uint32_t>{QUOR_CMD_READ_MEM});
}

TEST_F(QuorDevice, WriteThenReadMatchesAShadowMemory) {
  start();
  // The fixed seed makes every run use the same offsets and data.
  std::mt19937 rng(7);
  std::vector<uint8_t> shadow(30000, 0);
  std::vector<uint8_t> base(shadow.size());
  for (auto& b : base) b = static_cast<uint8_t>(rng());
  // Writing the whole area first means every later check compares known bytes.
  ASSERT_EQ(QuorLib_WriteMem(&h, 0x10000, base.data(), static_cast<uint32_t>(base.size())), 0);
  shadow = base;
  for (int i = 0; i < 12; ++i) {
    const uint32_t off = rng() % 19000;
    // The first pass writes 9000 bytes, which spans more than one 8188-byte request. Later passes
    // write 1 to 40 bytes at mostly unaligned offsets. Offsets stay below 19000, so every range
    // stays inside the 30000 bytes.
    const uint32_t len = i == 0 ? 9000 : 1 + rng() % 40;
    std::vector<uint8_t> d(len);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(QuorLib_WriteMem(&h, 0x10000 + off, d.data(), len), 0);
    std::copy(d.begin(), d.end(), shadow.begin() + off);
    const uint32_t roff = rng() % 19000, rlen = rng() % 1000;
    std::vector<uint8_t> got(rlen);
    ASSERT_EQ(QuorLib_ReadMem(&h, 0x10000 + roff, got.data(), rlen), 0);
    // << i names the pass that diverged.
    ASSERT_EQ(got, std::vector<uint8_t>(shadow.begin() + roff, shadow.begin() + roff + rlen)) << i;
  }
  std::vector<uint8_t> all(shadow.size());
  ASSERT_EQ(QuorLib_ReadMem(&h, 0x10000, all.data(), static_cast<uint32_t>(all.size())), 0);
  EXPECT_EQ(all, shadow);
}

TEST_F(QuorDevice, FirmwareGoesOutInChunks) {
  std::vector<uint8_t> image(10000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  start({"--firmware", "/tmp/fw.bin"});
  // The simulator stores the image it receives in the file given by --firmware, which the test
  // reads back below.
  ASSERT_EQ(QuorLib_SetFirmware(&h, image.data(), 10000), 0);
  auto l = log();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].in_len, 4096u);
  EXPECT_EQ(l[1].in_len, 4096u);
  // 10000 bytes = 4096 + 4096 + 1808.
  EXPECT_EQ(l[2].in_len, 1808u);
  for (const auto& r : l) {
    EXPECT_EQ(r.command, QUOR_CMD_SET_FIRMWARE);
    EXPECT_EQ(r.out_len, 0u);
  }
  std::ifstream f("/tmp/fw.bin", std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}), image);

  start(refuse(QUOR_CMD_SET_FIRMWARE, 5));  // refusals do not stop the transfer
  // Refusals do not stop the transfer; all three chunks go out and the refusal code 5 is returned.
  EXPECT_EQ(QuorLib_SetFirmware(&h, image.data(), 10000), 5);
  EXPECT_EQ(log().size(), 3u);
  start({"--malformed", "0x100009=seq"});  // -1 does
  // With the reply set as malformed, the call stops at -1 after the first chunk.
  EXPECT_EQ(QuorLib_SetFirmware(&h, image.data(), 10000), -1);
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(QuorDevice, MocaReset) {
  start({"--mr-code", "3", "--nodes", "0x5"});
  QuorMocaResetReq req{1150, 0xffffffff, 10};
  QuorMocaResetRsp rsp;
  std::memset(&rsp, 0xaa, sizeof rsp);
  ASSERT_EQ(QuorLib_IssueMocaReset(&h, &req, &rsp), 0);
  EXPECT_EQ(log()[0].words, (std::vector<uint32_t>{1150, 0xffffffff, 10}));
  // The three request words go out as given, and 140 bytes are asked for.
  EXPECT_EQ(log()[0].out_len, 140u);
  EXPECT_EQ(rsp.mr_code, 3u);
  EXPECT_EQ(rsp.issued_node_mask, 0x5u);
  // With node mask 0x5 (nodes 0 and 2), node 2 reads 0 while node 1 and node 15 read 255.
  EXPECT_EQ(rsp.last_reset_status[2], 0u);
  EXPECT_EQ(rsp.last_reset_status[1], 255u);
  EXPECT_EQ(rsp.last_response_code[15], 255u);
  std::memset(&rsp, 0xaa, sizeof rsp);
  EXPECT_EQ(QuorLib_IssueMocaReset(&h, nullptr, &rsp), -1);
  // A null request fails with -1 and zeroes all 140 bytes of the response.
  EXPECT_EQ(bytesOf(rsp), std::vector<uint8_t>(140, 0));
}

TEST_F(QuorDevice, PowerManagement) {
  start(replyWords(QUOR_CMD_SLEEP, {1, 9}) + replyWords(QUOR_CMD_WAKE, {1, 8}) +
        replyWords(QUOR_CMD_GET_PM_CAPS, {0x33, 7}) + replyWords(QUOR_CMD_GET_PM_EVENT, {4, 5, 6, 7, 3}) +
        replyWords(QUOR_CMD_HOST_IF_READY, {2}) + replyWords(QUOR_CMD_REQUEST_NMS, {44}));
  // Sleep sends the mode and returns the second reply word; 8 bytes cover both reply words.
  EXPECT_EQ(QuorLib_Sleep(&h, 2), 9);
  EXPECT_EQ(log().back().words, std::vector<uint32_t>{2});
  EXPECT_EQ(log().back().out_len, 8u);
  EXPECT_EQ(QuorLib_Wake(&h), 8);
  // Wake sends 255 as its one word.
  EXPECT_EQ(log().back().words, std::vector<uint32_t>{255});
  uint32_t caps = 0;
  EXPECT_EQ(QuorLib_GetPmCaps(&h, &caps), 7);
  EXPECT_EQ(caps, 0x33u);
  uint32_t event = 0;
  QuorPmEventDetails d{};
  // The reply words map to the event, then the details, and the last word (3) becomes the return
  // value.
  EXPECT_EQ(QuorLib_GetPmEvent(&h, &event, &d, 1), 3);
  EXPECT_EQ(event, 4u);
  EXPECT_EQ(d.words[0], 5u);
  EXPECT_EQ(d.words[2], 7u);
  // Null details are allowed; the call still returns the status.
  EXPECT_EQ(QuorLib_GetPmEvent(&h, &event, nullptr, 1), 3);
  EXPECT_EQ(QuorLib_HostIfReady(&h), 2);
  QuorPmState s;
  EXPECT_EQ(QuorLib_QueryPmState(&h, 6, &s), 0);
  EXPECT_EQ(log().back().out_len, 16u);
  uint32_t in = 3, out = 0;
  EXPECT_EQ(QuorLib_RequestNms(&h, &in, &out), 0);
  EXPECT_EQ(out, 44u);
  EXPECT_EQ(log().back().words, std::vector<uint32_t>{3});
  // A null input fails with -1.
  EXPECT_EQ(QuorLib_RequestNms(&h, nullptr, &out), -1);

  start(refuse(QUOR_CMD_GET_PM_CAPS, 6) + refuse(QUOR_CMD_GET_PM_EVENT, 6));
  caps = event = 99;
  EXPECT_EQ(QuorLib_GetPmCaps(&h, &caps), 6);
  EXPECT_EQ(QuorLib_GetPmEvent(&h, &event, &d, 0), 6);
  // A refusal returns its code and leaves caps and event untouched.
  EXPECT_EQ(caps, 99u);
  EXPECT_EQ(event, 99u);
}

TEST_F(QuorDevice, MailboxSelfTest) {
  // --bridge seeds the bridge table that the self-test reads first.
  start({"--bridge", "1=2"});
  testing::internal::CaptureStdout();
  EXPECT_EQ(QuorLib_DoMailboxTest(&h), 0);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("): LIBXRT_LOG: ret = QuorLib_GetBridgeTable(pQuorIf, &tableEntries, 1);\n"), std::string::npos);
  EXPECT_NE(out.find("): LIBXRT_LOG: :gbt: entry[000] = 0200010000000000 VALID\n"), std::string::npos);
  EXPECT_NE(out.find("): LIBXRT_LOG: :gbt: entry[001] = 0200010000010001 VALID\n"), std::string::npos);
  // Entry 191 shows the listing covers 192 entries.
  EXPECT_NE(out.find("): LIBXRT_LOG: :gbt: entry[191] = 0000000000000000 VALID\n"), std::string::npos);
  EXPECT_NE(out.find("): LIBXRT_LOG: ret = QuorLib_SetPhyModBitmask()...;\n"), std::string::npos);
  EXPECT_NE(out.find("): LIBXRT_LOG: :spmbm: ret = 0x00000000\npass.\n"), std::string::npos);
  // Output begins with "QuorLib(", and each log line continues with "): LIBXRT_LOG:".
  EXPECT_EQ(out.rfind("QuorLib(", 0), 0u);
  EXPECT_EQ(log().back().command, QUOR_CMD_SET_PHY_MOD_BITMASK);

  start(refuse(QUOR_CMD_GET_BRIDGE_TABLE, 1));
  testing::internal::CaptureStdout();
  EXPECT_EQ(QuorLib_DoMailboxTest(&h), -1);
  std::fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("): LIBXRT_LOG: :gbt: ERROR\nFAIL.\n"), std::string::npos);
  // When the table read fails, the test stops before the bitmask request.
  EXPECT_EQ(commands(), std::vector<uint32_t>{QUOR_CMD_GET_BRIDGE_TABLE});  // no bitmask request

  start(refuse(QUOR_CMD_SET_PHY_MOD_BITMASK, 1));
  testing::internal::CaptureStdout();
  EXPECT_EQ(QuorLib_DoMailboxTest(&h), -1);
  std::fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  // When the bitmask request fails instead, the :spmbm: step reports the error.
  EXPECT_NE(out.find("): LIBXRT_LOG: :spmbm: ERROR\nFAIL.\n"), std::string::npos);
}
