// The console's device layer against the simulated driver and chips, linked
// into this test (the simulator's ioctl replaces the C library's).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hwsim.h"
#include "quorhwutil.h"

namespace {

// One request log per test process, removed at exit.
char logFile[64];

// Builds the name once, from the process id, on the first call, exports it as HWSIM_LOG and
// registers its removal at exit; later calls only return the same name, so the at-exit handler is
// registered once.
std::string logPath() {
  if (!logFile[0]) {
    std::snprintf(logFile, sizeof logFile, "/tmp/hwdev-log-%d", static_cast<int>(getpid()));
    setenv("HWSIM_LOG", logFile, 1);
    std::atexit([] { unlink(logFile); });
  }
  return logFile;
}

// Each test gets a fresh temporary file as the device node, simulator state reset with no faults,
// a pointer to that node's state and CONN_TQ4420 as the active connection.
class HwDev : public ::testing::Test {
 protected:
  int fd = -1;
  std::string path;
  hwsim::State* st = nullptr;
  // Byte offset in the log up to which requests() has already returned lines.
  size_t logSeen = 0;

  void SetUp() override {
    logPath();
    hwsim::reset();
    hwsim::setFaults(nullptr);
    char tmpl[] = "/tmp/hwdev-node-XXXXXX";
    fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path = tmpl;
    st = hwsim::stateOf(fd);
    ASSERT_NE(st, nullptr);
    activeConnection = CONN_TQ4420;
    // Marks everything logged before the test as seen, so the test's first requests() returns only
    // its own requests.
    requests();
  }
  void TearDown() override {
    close(fd);
    unlink(path.c_str());
    hwsim::reset();
  }

  // Requests logged since the last call.
  std::vector<std::string> requests() {
    // Rereads the whole log on each call and splits only the part after logSeen on newlines.
    std::ifstream in(logPath());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    size_t pos = logSeen;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // The next call starts after everything read now.
    logSeen = all.size();
    return lines;
  }
};

using Lines = std::vector<std::string>;
constexpr uint32_t MEM = 0x0c480000;

TEST_F(HwDev, ReadMemAlignedIsOneDirectRequestElseStaged) {
  // Word i holds 0x03020100 + 0x04040404 * i, so word 1 is 0x07060504 and the bytes read in
  // ascending order in host memory.
  for (uint32_t i = 0; i < 4; i++) hwsim::writeWord(fd, MEM + 4 * i, 0x03020100 + 0x04040404 * i);
  requests();
  uint32_t word = 0;
  ASSERT_EQ(bsp_readMem(fd, MEM, &word, 4), 0);
  EXPECT_EQ(word, 0x03020100u);
  EXPECT_EQ(requests(), Lines{"read 0x0c480000 4"});

  uint8_t bytes[3];
  ASSERT_EQ(bsp_readMem(fd, MEM + 2, bytes, 3), 0);
  // Three bytes from MEM+2 reach byte 4, the second word, so the expected request is one aligned
  // read of 8 bytes from MEM.
  EXPECT_EQ(requests(), Lines{"read 0x0c480000 8"});
  uint32_t w0 = 0x03020100, w1 = 0x07060504;
  uint8_t both[8];
  std::memcpy(both, &w0, 4);
  std::memcpy(both + 4, &w1, 4);
  // The expected bytes are the two words laid out in host byte order, starting at offset 2.
  EXPECT_EQ(std::memcmp(bytes, both + 2, 3), 0);

  std::vector<uint8_t> big(8192 * 2 + 100);
  ASSERT_EQ(bsp_readMem(fd, MEM, big.data(), static_cast<uint32_t>(big.size())), 0);
  // 16484 bytes go out as 8192-byte requests plus a 100-byte rest, each request starting 0x2000
  // after the one before.
  EXPECT_EQ(requests(), (Lines{"read 0x0c480000 8192", "read 0x0c482000 8192", "read 0x0c484000 100"}));
}

TEST_F(HwDev, WriteMemKeepsTheBytesAroundUnalignedEdges) {
  hwsim::writeWord(fd, MEM, 0x11223344);
  requests();
  uint8_t b = 0xee;
  ASSERT_EQ(bsp_writeMem(fd, MEM + 1, &b, 1), 0);
  // A single byte inside a word is expected as reads of that word and then one write, with the
  // other three bytes kept.
  EXPECT_EQ(requests(), (Lines{"read 0x0c480000 4", "read 0x0c480000 4", "write 0x0c480000 8"}));
  uint32_t want = 0x11223344;
  reinterpret_cast<uint8_t*>(&want)[1] = 0xee;
  EXPECT_EQ(hwsim::readWord(fd, MEM), want);

  std::vector<uint8_t> data(8189, 0xab);
  hwsim::writeWord(fd, MEM + 8188, 0x55555555);
  requests();
  ASSERT_EQ(bsp_writeMem(fd, MEM, data.data(), 8188), 0);
  // A length of 8188 fills exactly one write request; a write request is logged as 4 bytes longer
  // than its data, as the single register write logged as 8 below also shows.
  EXPECT_EQ(requests(), Lines{"write 0x0c480000 8192"});
  ASSERT_EQ(bsp_writeMem(fd, MEM, data.data(), 8189), 0);
  // With 8189 bytes the last byte falls at MEM+8188, 0x0c481ffc, so that word is read and written
  // back separately.
  EXPECT_EQ(requests(), (Lines{"write 0x0c480000 8192", "read 0x0c481ffc 4", "write 0x0c481ffc 8"}));
  uint32_t tail = 0x55555555;
  reinterpret_cast<uint8_t*>(&tail)[0] = 0xab;
  // Only byte 0 of the word after the block takes the data; its other bytes keep 0x55.
  EXPECT_EQ(hwsim::readWord(fd, MEM + 8188), tail);
  EXPECT_EQ(hwsim::readWord(fd, MEM + 8184), 0xababababu);
}

TEST_F(HwDev, MemoryPhyAndChipStateDoNotOverlap) {
  const uint32_t addrs[] = {0, 4, 0x0c0ff000, 0x7ffffffc, 0xfffffffc};
  // Before any write, 0x0c0ff000 is the only one of these addresses that reads nonzero.
  for (uint32_t a : addrs) EXPECT_EQ(hwsim::readWord(fd, a), a == 0x0c0ff000 ? 0x10000000u : 0u) << a;
  // bsp_writeReg reports success as 1, whereas the memory and SerDes calls return 0.
  for (uint32_t a : addrs) ASSERT_EQ(bsp_writeReg(fd, a, ~a), 1);
  ASSERT_EQ(bsp_writeSerDesReg(fd, 0, 0x1111), 0);
  ASSERT_EQ(bsp_writeSerDesReg(fd, 0x1fffff, 0x2222), 0);
  // Each address reads back its own complement, so neither the other register writes nor the
  // SerDes writes at 0 and 0x1fffff landed on it.
  for (uint32_t a : addrs) EXPECT_EQ(hwsim::readWord(fd, a), ~a) << a;
  uint32_t v = 0;
  ASSERT_EQ(bsp_readSerDesReg(fd, 0, &v), 0);
  EXPECT_EQ(v, 0x1111u);
  EXPECT_EQ(st->tw.frameErrors, 0u);
  EXPECT_EQ(hwsim::readWord(fd, hwsim::CHIP_ID), hwsim::CHIP_ID_VALUE);
}

TEST_F(HwDev, RegisterDispatchAndFailures) {
  ASSERT_EQ(bsp_writeReg(fd, MEM, 0xcafef00d), 1);
  EXPECT_EQ(requests(), Lines{"write 0x0c480000 8"});
  uint32_t v = 0;
  ASSERT_EQ(bsp_readReg(fd, MEM, &v), 1);
  EXPECT_EQ(v, 0xcafef00du);

  // 7 is none of the connection kinds, so both calls fail and print the invalid-type line.
  activeConnection = 7;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(bsp_readReg(fd, MEM, &v), -1);
  EXPECT_EQ(bsp_writeReg(fd, MEM, 1), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), ">>> Invalid Device Type\n>>> Invalid Device Type\n");

  activeConnection = CONN_TQ4420;
  // Faults are given as comma-separated kind:address entries; a failed read leaves the caller's
  // value untouched.
  hwsim::setFaults("read:0x0c480004,write:0x0c480008");
  v = 0x1234;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(bsp_readReg(fd, MEM + 4, &v), -1);
  EXPECT_EQ(bsp_writeReg(fd, MEM + 8, 1), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ioctl call failed: command = 100004 \nioctl call failed: command = 100005 \n");
  EXPECT_EQ(v, 0x1234u);
  // The GPIO-driven paths report a failed request too.
  hwsim::setFaults("write:0x0c100424");
  activeConnection = CONN_TQ3310_GPIO;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(bsp_readReg(fd, 3, &v), -1);
  ::testing::internal::GetCapturedStdout();
}

TEST(ThreeWireWaveform, StepPatterns) {
  // Lists the steps, out of the first 110, at which the pattern sets the pin.
  auto on = [](auto&& pat, uint32_t pin) {
    std::vector<int> steps;
    for (int s = 0; s < 110; s++)
      if (pat(s) & pin) steps.push_back(s);
    return steps;
  };
  auto w = [](uint32_t reg, uint32_t value) {
    // Steps at and after TW_WRITE_STEPS count as idle.
    return [=](int s) { return s < TW_WRITE_STEPS ? bsp_rfWriteStep(s, reg, value) : 0; };
  };
  // The value goes out most significant bit first, two steps per bit from step 1: bit 31 at steps
  // 1-2, bit 0 at 1 + 2 * 31 = 63-64.
  EXPECT_EQ(on(w(0, 0x80000000), GPIO_TW_DATA), (std::vector<int>{1, 2}));
  EXPECT_EQ(on(w(0, 1), GPIO_TW_DATA), (std::vector<int>{63, 64}));
  // Register bits follow from step 65, bit 0 first: bit 9 (0x200) lands at 65 + 2 * 9 = 83-84.
  EXPECT_EQ(on(w(1, 0), GPIO_TW_DATA), (std::vector<int>{65, 66}));
  EXPECT_EQ(on(w(0x200, 0), GPIO_TW_DATA), (std::vector<int>{83, 84}));
  EXPECT_EQ(on(w(0, 0), GPIO_TW_LE), (std::vector<int>{98, 99, 100}));
  EXPECT_EQ(on(w(0x3ff, 0xffffffff), GPIO_TW_DIR), std::vector<int>{});
  std::vector<int> clk = on(w(0, 0), GPIO_TW_CLK);
  EXPECT_EQ(clk.size(), 49u);
  EXPECT_EQ(clk.front(), 2);
  EXPECT_EQ(clk[47], 96);
  EXPECT_EQ(clk.back(), 99);

  auto r = [](uint32_t reg) { return [=](int s) { return bsp_rfReadStep(s, reg); }; };
  // In a read frame the register goes out most significant bit first: for 0x201, bit 9 is at steps
  // 1-2 and bit 0 at 1 + 2 * 9 = 19-20, while 31-34 are high for every register.
  EXPECT_EQ(on(r(0), GPIO_TW_DATA), (std::vector<int>{31, 32, 33, 34}));
  EXPECT_EQ(on(r(0x201), GPIO_TW_DATA), (std::vector<int>{1, 2, 19, 20, 31, 32, 33, 34}));
  EXPECT_EQ(on(r(0), GPIO_TW_LE), (std::vector<int>{33, 34, 35, 36}));
  EXPECT_EQ(on(r(0), GPIO_TW_CLK).size(), 54u);
  // The direction pin stays set from step 35 to the last step counted here, 109, which gives 75
  // steps.
  EXPECT_EQ(on(r(0), GPIO_TW_DIR).front(), 35);
  EXPECT_EQ(on(r(0), GPIO_TW_DIR).size(), 75u);
  EXPECT_EQ(bsp_rfReadStepMask(40), 0xf0000000u);
  // From step 41 on the mask drops bit 29 (0xf0000000 minus 0x20000000).
  EXPECT_EQ(bsp_rfReadStepMask(41), 0xd0000000u);
}

TEST_F(HwDev, ThreeWireFramesDecodeEdgeByEdge) {
  struct Case {
    uint32_t reg, value;
  } cases[] = {{3, 0x12345678}, {0x3ff, 0xffffffff}, {768, 0}, {1, 0x80000001}, {0x2aa, 0xa5a5a5a5}};
  for (const Case& c : cases) {
    uint32_t writes = st->tw.writes;
    ASSERT_EQ(bsp_writeRfRegGpio(fd, c.reg, c.value), 0);
    // Prepare (3), two requests per step, finish (1).
    EXPECT_EQ(requests().size(), 3u + 2 * TW_WRITE_STEPS + 1) << c.reg;
    EXPECT_EQ(st->tw.writes, writes + 1);
    EXPECT_EQ(st->tw.lastReg, c.reg);
    EXPECT_EQ(st->tq3310[c.reg], c.value);
    uint32_t v = ~c.value;
    ASSERT_EQ(bsp_readRfRegGpio(fd, c.reg, &v), 0);
    EXPECT_EQ(v, c.value) << c.reg;
    // Prepare, the data pin released, two requests per step, one input read
    // per step from 41 on, finish.
    EXPECT_EQ(requests().size(), 3u + 1 + 2 * TW_READ_STEPS + (TW_READ_STEPS - 41) + 1);
  }
  EXPECT_EQ(st->tw.frameErrors, 0u);
  uint32_t id = 0;
  ASSERT_EQ(bsp_readRfRegGpio(fd, 0, &id), 0);
  // Register 0 of the simulated chip answers with its identity value.
  EXPECT_EQ(id, hwsim::TQ3310_ID_VALUE);
}

TEST_F(HwDev, ThreeWireDecoderRejectsABrokenFrame) {
  // A write waveform with one clock pulse missing: 47 bits before the latch.
  VemoGpioSet(fd, GPIO_TW_DATA | GPIO_TW_DIR);
  VemoGpioClear(fd, GPIO_TW_CLK | GPIO_TW_LE);
  VemoGpioDrive(fd, 0xf0000000);
  for (int s = 0; s < TW_WRITE_STEPS; s++) {
    uint32_t p = bsp_rfWriteStep(s, 5, 0xdeadbeef);
    if (s == 10) p &= ~GPIO_TW_CLK;
    // Pins outside 0xf0000000 are never touched; each step clears the pattern's low pins before
    // setting its high ones.
    VemoGpioClear(fd, 0xf0000000 & ~p);
    VemoGpioSet(fd, 0xf0000000 & p);
  }
  // Releasing data and direction ends the frame; the decoder counts one error and stores nothing.
  VemoGpioClear(fd, GPIO_TW_DATA | GPIO_TW_DIR);
  EXPECT_EQ(st->tw.frameErrors, 1u);
  EXPECT_EQ(st->tw.writes, 0u);
  EXPECT_EQ(st->tq3310[5], 0u);
  // The next well-formed frame is taken.
  ASSERT_EQ(bsp_writeRfRegGpio(fd, 5, 7), 0);
  EXPECT_EQ(st->tq3310[5], 7u);
}

TEST_F(HwDev, ThreeWireWithoutTheChipReadsTheFloatingLine) {
  hwsim::setFaults("no-tq3310");
  // Without the chip the write still returns 0 but nothing is stored, and the read gets all ones
  // from the undriven line.
  ASSERT_EQ(bsp_writeRfRegGpio(fd, 3, 0x1234), 0);
  EXPECT_EQ(st->tq3310[3], 0u);
  uint32_t v = 0;
  ASSERT_EQ(bsp_readRfRegGpio(fd, 0, &v), 0);
  EXPECT_EQ(v, 0xffffffffu);
}

TEST_F(HwDev, I2CTransfersToTheSwitch) {
  // Only configuration 0 is accepted; any other number returns -1 before anything is written.
  ASSERT_EQ(bsp_cfgMindspeedSwitch(fd, 1), -1);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(bsp_cfgMindspeedSwitch(fd, 0), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "--> bsp_cfgMindspeedSwitch() - programmed to default\n");
  EXPECT_EQ(std::memcmp(st->i2c.regs + 2, mindspeedDefaultTable, MINDSPEED_TABLE_LEN), 0);
  EXPECT_EQ(st->i2c.byteWrites, 13u);
  uint8_t back[MINDSPEED_TABLE_LEN] = {};
  ASSERT_EQ(HalI2CRead(fd, MINDSPEED_I2C_DEVICE, 2, back, MINDSPEED_TABLE_LEN), 0);
  EXPECT_EQ(std::memcmp(back, mindspeedDefaultTable, MINDSPEED_TABLE_LEN), 0);

  ASSERT_EQ(bsp_writeMindspeedSwitch(fd, 0, 0x55), 0);
  EXPECT_EQ(st->i2c.regs[2], 0x55);
  // The switch's registers are offset by 2 from the index, and the 8-bit register number wraps:
  // 0xfe + 2 = 0x100 becomes 0.
  ASSERT_EQ(bsp_writeMindspeedSwitch(fd, 0xfe, 0x66), 0);  // register wraps to 0
  EXPECT_EQ(st->i2c.regs[0], 0x66);

  // Another device address is not acknowledged and changes nothing.
  uint8_t junk[2] = {1, 2};
  uint32_t writes = st->i2c.byteWrites;
  // The write to an address that is not acknowledged still returns 0; only the simulator's
  // counters show it changed nothing.
  ASSERT_EQ(HalI2CWrite(fd, 0x21, 2, junk, 2), 0);
  EXPECT_EQ(st->i2c.byteWrites, writes);
  EXPECT_EQ(st->i2c.regs[2], 0x55);
  uint8_t none = 0;
  ASSERT_EQ(HalI2CRead(fd, 0x21, 2, &none, 1), 0);
  EXPECT_EQ(none, 0xff);  // nobody drives the released line
}

TEST_F(HwDev, SerDesPathRoundTripAndErrors) {
  ASSERT_EQ(bsp_writeRfReg(fd, 800, 0x01020304), 0);
  // RF register 800 on the SerDes path is one write request to a single address.
  EXPECT_EQ(requests(), Lines{"write 0x0c15ec80 8"});
  uint32_t v = 0;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(bsp_readRfReg(fd, 800, &v), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(st->sd.count, 0u);

  // The fault set before the reset still holds afterwards; st is fetched again because the reset
  // can replace the node's state.
  hwsim::setFaults("stale:2");
  hwsim::reset();
  st = hwsim::stateOf(fd);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(bsp_readRfReg(fd, 800, &v), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "--> Draining FIFO:  Brantle Reg=0x0100  Data=0x5a5a0000\n"
            "--> Draining FIFO:  Brantle Reg=0x0101  Data=0x5a5a0001\n");
  EXPECT_EQ(v, 0x01020304u);

  hwsim::setFaults("serdes-down");
  v = 0x77;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(bsp_readRfReg(fd, 800, &v), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string line = ">>>Brantle SerDes Read ERROR - SerDes Status = 0x00000000\n", want;
  // A link that stays down gives 256 status errors before the final no-data error, and the
  // caller's value stays as it was.
  for (int i = 0; i < 256; i++) want += line;
  EXPECT_EQ(out, want + ">>>Brantle SerDes Read ERROR - No Data in FIFO\n");
  EXPECT_EQ(v, 0x77u);
}

TEST_F(HwDev, SerDesPhyRegisters) {
  ASSERT_EQ(bsp_writeSerDesReg(fd, 0x10, 0x1beef), 0);
  EXPECT_EQ(requests(), (Lines{"write 0x0c101400 8", "write 0x0c101404 8"}));
  // The PHY control word carries the address 0x10 together with bit 22.
  EXPECT_EQ(st->phyCtrl, 0x400010u);
  uint32_t v = 0;
  ASSERT_EQ(bsp_readSerDesReg(fd, 0x200010, &v), 0);  // the address keeps 21 bits
  // 0x200010 masked to 21 bits is 0x10 again, and only the low 16 bits of 0x1beef were kept.
  EXPECT_EQ(v, 0xbeefu);

  ASSERT_EQ(bsp_readRfSerDesReg(fd, 0x4c012, &v), 0);
  // The read puts the selection 0x312 into register 65 of the chip; the write with address 0 then
  // goes to that selected register.
  EXPECT_EQ(st->tq3310[65], 0x312u);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(bsp_writeRfSerDesReg(fd, 0, 0xabcd), 0);  // writes the selected register
  EXPECT_EQ(st->rfPhy[0x312], 0xabcd);
  ASSERT_EQ(bsp_readRfSerDesReg(fd, 0x4c012, &v), 0);
  EXPECT_EQ(v, 0xabcdu);
}

}  // namespace
