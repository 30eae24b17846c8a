// The daemon channel against the simulator over the real socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "QuorApiLio.h"
#include "QuorLib.h"
#include "quorsim.h"

using quortest::Sim;

namespace {

// A failed open is recorded as a test failure, but the handle is still returned.
QuorIf openIf(const char* name = "moca0") {
  QuorIf h{};
  EXPECT_EQ(QuorLib_OpenByName(&h, name), 0);
  return h;
}

// Gives n bytes as lowercase hex with values start, start+1, ... wrapping at 256, so hex(300, 1)
// runs 1..255, 0, 1, and so on.
std::string hex(size_t n, unsigned start) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((start + i) & 0xff));
    s += b;
  }
  return s;
}

}  // namespace

TEST(QuorChannel, HeaderOnTheWireAndSeqCountsFailuresToo) {
  // Stop is refused with status 7 and HostIfReady gets a malformed reply. All three requests still
  // reach the log with seq 1, 2, 3, so failed calls also advance the counter.
  Sim sim("moca0", {"--refuse", "0x180001=7", "--malformed", "0x1010035=magic"});
  QuorIf h = openIf();
  EXPECT_EQ(QuorLib_Stop(&h), 7);          // refusal status passes unchanged
  EXPECT_EQ(QuorLib_HostIfReady(&h), -1);  // bad reply
  EXPECT_EQ(QuorLib_Start(&h), 0);
  const auto log = sim.log();
  ASSERT_EQ(log.size(), 3u);
  const uint32_t codes[] = {QUOR_CMD_STOP, QUOR_CMD_HOST_IF_READY, QUOR_CMD_START};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].magic, QUOR_LIO_MAGIC);
    EXPECT_EQ(log[i].version, 1u);
    EXPECT_EQ(log[i].command, codes[i]);
    EXPECT_EQ(log[i].seq, i + 1);
    EXPECT_EQ(log[i].status, 0u);
    // Every header carries five reserved words, all zero.
    EXPECT_EQ(log[i].reserved, std::vector<uint32_t>(5, 0));
  }
  QuorLib_Close(&h);
}

TEST(QuorChannel, MagicIsQuOrInHostOrder) {
  const uint32_t m = QUOR_LIO_MAGIC;
  unsigned char b[4];
  std::memcpy(b, &m, 4);
  const uint32_t one = 1;
  // If the low byte of 1 sits at address 0, the host is little-endian. The magic is stored as a
  // host-order integer, so its bytes spell QuOr only on big-endian hosts.
  const bool bigEndian = *reinterpret_cast<const unsigned char*>(&one) == 0;
  EXPECT_EQ(std::memcmp(b, bigEndian ? "QuOr" : "rOuQ", 4), 0);
}

TEST(QuorChannel, ImmediateFormAndClamping) {
  Sim sim("moca0");
  QuorIf h = openIf();
  QuorLioRequest imm{QUOR_LIO_IMM(5), 0, nullptr, 0};
  EXPECT_EQ(QuorLio_SendCmd(&h, QUOR_CMD_START, &imm), 0);

  std::vector<unsigned char> big(9000, 0xab);
  std::vector<unsigned char> out(10000, 0);
  QuorLioRequest large{big.data(), 9000, out.data(), 10000};
  EXPECT_EQ(QuorLio_SendCmd(&h, QUOR_CMD_SET_FIRMWARE, &large), 0);

  const auto log = sim.log();
  ASSERT_EQ(log.size(), 2u);
  // The immediate value travels as one 4-byte word, so the frame is the 48-byte header plus 4.
  EXPECT_EQ(log[0].size, 52u);
  EXPECT_EQ(log[0].in_len, 4u);
  EXPECT_EQ(log[0].words, std::vector<uint32_t>{5});
  // Both 9000 bytes in and 10000 bytes out are clamped to 8192.
  EXPECT_EQ(log[1].size, 48u + 8192u);
  EXPECT_EQ(log[1].in_len, 8192u);
  EXPECT_EQ(log[1].out_len, 8192u);
  QuorLib_Close(&h);
}

TEST(QuorChannel, ReplyCopiedUpToCapacityWithStatus) {
  Sim sim("moca0", {"--reply-hex", "0x1010015=" + hex(300, 1), "--refuse", "0x1010016=0x1234"});
  QuorIf h = openIf();
  std::vector<unsigned char> out(400, 0xee);
  QuorLioRequest r{QUOR_LIO_IMM(0), 0, out.data(), 192};
  EXPECT_EQ(QuorLio_SendCmd(&h, QUOR_CMD_GET_LOCAL_INFO, &r), 0);
  // The reply has 300 bytes but the capacity is 192, so only the first 192 are copied.
  for (size_t i = 0; i < 192; ++i) ASSERT_EQ(out[i], (i + 1) & 0xff) << i;
  EXPECT_EQ(out[192], 0xee);  // nothing beyond the capacity

  uint32_t word = 0;
  QuorLioRequest refused{QUOR_LIO_IMM(0), 0, &word, 4};
  // A refused command returns the daemon's status as the call's result.
  EXPECT_EQ(QuorLio_SendCmd(&h, QUOR_CMD_GET_NET_INFO, &refused), 0x1234);
  QuorLib_Close(&h);
}

TEST(QuorChannel, BadRepliesAreRejected) {
  // Each malformed kind gets a fresh simulator. The call must return -1 and leave the output
  // buffer untouched.
  for (const char* kind : {"short", "magic", "seq", "length", "oversize"}) {
    SCOPED_TRACE(kind);
    Sim sim("moca0", {"--malformed", std::string("0x1010032=") + kind});
    QuorIf h = openIf();
    uint32_t out[2] = {0x11111111, 0x22222222};
    QuorLioRequest r{QUOR_LIO_IMM(0), 0, out, sizeof out};
    EXPECT_EQ(QuorLio_SendCmd(&h, QUOR_CMD_GET_PM_CAPS, &r), -1);
    EXPECT_EQ(out[0], 0x11111111u);  // caller's buffer untouched
    EXPECT_EQ(out[1], 0x22222222u);
    // The next request still works and carries the next sequence number.
    EXPECT_EQ(QuorLib_Start(&h), 0);
    const auto log = sim.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].seq, 2u);
    QuorLib_Close(&h);
  }
}

TEST(QuorChannel, LocalFailuresSendNothing) {
  Sim sim("moca0");
  QuorLioRequest r{QUOR_LIO_IMM(0), 0, nullptr, 0};
  QuorIf closed{};
  closed.sock = -1;
  EXPECT_EQ(QuorLio_SendCmd(&closed, QUOR_CMD_START, &r), -1);
  // The counter advances even though the closed socket fails the call.
  EXPECT_EQ(closed.seq, 1u);  // counted before the socket check
  EXPECT_EQ(QuorLio_SendCmd(nullptr, QUOR_CMD_START, &r), -1);
  QuorIf h = openIf();
  // A null request, or a null input pointer with a nonzero length, fails before anything is sent,
  // so the log stays empty.
  EXPECT_EQ(QuorLio_SendCmd(&h, QUOR_CMD_START, nullptr), -1);
  QuorLioRequest noData{nullptr, 8, nullptr, 0};
  EXPECT_EQ(QuorLio_SendCmd(&h, QUOR_CMD_START, &noData), -1);
  EXPECT_TRUE(sim.log().empty());
  EXPECT_EQ(QuorLio_Close(), 0);
  QuorLib_Close(&h);
}

TEST(QuorChannel, SendFailureIsReported) {
  auto sim = std::make_unique<Sim>("moca0");
  QuorIf h = openIf();
  sim.reset();  // daemon gone: the connected socket's peer no longer exists
  testing::internal::CaptureStdout();
  EXPECT_EQ(QuorLib_Stop(&h), -1);
  // The message is printed through stdio, so it is flushed before the capture ends.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "QuorLio_SendCmd(cmd=0x00180001) - send returned an error\n");
  QuorLib_Close(&h);
}

TEST(QuorChannel, SilentDaemonBlocksTheCaller) {
  // The simulator logs the start request but never answers. The call runs in a child because it
  // never returns, and the child is killed after 1500 ms.
  Sim sim("moca0", {"--silent", "0x1c0000"});
  int status = 0;
  bool timedOut = false;
  quortest::inChild(
      [](int) {
        QuorIf h{};
        if (QuorLib_OpenByName(&h, "moca0") != 0) _exit(3);
        QuorLib_Start(&h);
        _exit(4);  // only reached if the call returned
      },
      &status, 1500, &timedOut);
  EXPECT_TRUE(timedOut);
  // Exit codes 3 and 4 would mean a failed open or a returned call. A signal means the kill after
  // the deadline.
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(sim.log().size(), 1u);
  EXPECT_EQ(sim.log()[0].action, "silent");
}

TEST(QuorChannel, OpenAndConnect) {
  Sim sim("moca0");
  EXPECT_EQ(QuorLio_Open(nullptr), -1);
  EXPECT_EQ(QuorLio_Open("nosuch"), -1);
  const int fd = QuorLio_Open("moca0");
  ASSERT_GE(fd, 0);
  ::close(fd);

  QuorIf h{};
  EXPECT_EQ(conn_dev(&h, "abcdefghijklmnop"), -1);  // 16 characters
  EXPECT_EQ(conn_dev(&h, nullptr), -1);
  EXPECT_EQ(conn_dev(nullptr, "moca0"), -1);
  // conn_dev returns -2 for an interface it cannot reach, apart from -1 for bad arguments.
  // OpenByName reports both as -1.
  EXPECT_EQ(conn_dev(&h, "nosuch"), -2);
  EXPECT_EQ(QuorLib_OpenByName(&h, "nosuch"), -1);
  EXPECT_EQ(QuorLib_OpenByName(nullptr, "moca0"), -1);
  EXPECT_EQ(QuorLib_Open(nullptr), -1);
  // With seq preset to 41 the first request goes out as 42, so connecting does not reset the
  // counter.
  h.seq = 41;
  const int32_t got = conn_dev(&h, "moca0");
  EXPECT_GE(got, 0);
  EXPECT_EQ(h.sock, got);
  EXPECT_STREQ(h.name, "moca0");
  EXPECT_EQ(QuorLib_Start(&h), 0);  // sequence counter is kept across opens
  EXPECT_EQ(sim.log().at(0).seq, 42u);
  char name[16];
  EXPECT_EQ(QuorLib_GetName(&h, name), 0);
  EXPECT_STREQ(name, "moca0");
  EXPECT_EQ(QuorLib_GetName(&h, nullptr), -1);
  QuorLib_Close(&h);
  // Closing a null handle must return normally.
  QuorLib_Close(nullptr);
}
