// Simulator of the MoCA kernel driver and the chips behind it, for running
// quorhwtst on a machine without them.
//
// The driver's two private requests (read 0x89F2, write 0x89F3) are answered
// for any regular file used as the device node: that file (sparse, it grows
// past 4 GiB) is the simulated hardware's backing store, so the hardware keeps
// its state from one run of the console to the next. It holds the chips'
// state (GPIO block, the three-wire and I2C bus models with the TQ3310 and
// the cross-point switch, the SerDes FIFO), then the TQ4420 word memory, then
// the TQ4420 SerDes PHY registers. An empty file is hardware after power-on.
//
// Environment (read once per process):
//   HWSIM_LOG=path     append one line per request ("read ADDR CAP",
//                      "write ADDR LEN", "bad REASON")
//   HWSIM_FAULT=list   comma-separated faults:
//                        read:ADDR     read requests covering ADDR fail (EIO)
//                        write:ADDR    write requests covering ADDR fail (EIO)
//                        corrupt:ADDR  the word at ADDR reads back with bit 0 flipped
//                        no-tq3310     the TQ3310 is absent (no three-wire
//                                      answers, SerDes link down)
//                        serdes-down   the SerDes link is not locked
//                        stale:N       N stale answers wait in the SerDes FIFO
//   HWSIM_NETIF=name   a network interface the simulator claims (its name must
//                      contain "en"); driver information answers
//   HWSIM_NETDRV=name  the driver name reported for it (default "tq4420_pcie")
//   HWSIM_NETSTORE=path  backing file for requests on that interface
#pragma once

#include <cstdint>

namespace hwsim {

// Register map of the simulated TQ4420.
constexpr uint32_t SOC_RESET = 0x0c100034;
constexpr uint32_t CCPU_RESET_CTRL = 0x0c100404;
constexpr uint32_t GPIO_TRISTATE = 0x0c100418;
constexpr uint32_t GPIO_DRIVE = 0x0c10041c;
constexpr uint32_t GPIO_CLEAR = 0x0c100420;
constexpr uint32_t GPIO_SET = 0x0c100424;
constexpr uint32_t GPIO_INPUT = 0x0c100428;
constexpr uint32_t CHIP_ID = 0x0c1004f8;
constexpr uint32_t CCPU_RESET_STATUS = 0x0c100804;
constexpr uint32_t INIT_STATUS_ADDR = 0x0c10088c;
constexpr uint32_t SERDES_PHY_CTRL = 0x0c101400;
constexpr uint32_t SERDES_PHY_DATA = 0x0c101404;
constexpr uint32_t RFSD_RESULT = 0x0c15c400;
constexpr uint32_t RFSD_FIFO_STATUS = 0x0c15c404;
constexpr uint32_t RFSD_FIFO_DATA = 0x0c15c410;
constexpr uint32_t RFSD_WRITE_WINDOW = 0x0c15e000;
constexpr uint32_t RFSD_READ_WINDOW = 0x0c15f000;

// Power-on contents.
constexpr uint32_t CHIP_ID_VALUE = 0x00a10010;    // TQ4420, revision 0x00a1
constexpr uint32_t TQ3310_ID_VALUE = 0x33100002;  // register 0: revision 2
constexpr uint32_t TQ3310_SERDES_STATUS = 0x40;   // register 11: bit 6 locked
constexpr uint32_t INIT_BLOCK = 0x0c0ff000;
constexpr uint32_t INIT_BLOCK_WORDS[5] = {0x10000000, 0, 0x2a, 0x1, 0x12c};

// Pins.
constexpr uint32_t TW_CLK = 1u << 28, TW_DATA = 1u << 29, TW_LE = 1u << 30, TW_DIR = 1u << 31;
constexpr uint32_t I2C_SCL = 1u << 24, I2C_SDA = 1u << 25;
constexpr uint8_t SWITCH_ADDR = 0x20;

// Three-wire bus decoder and the TQ3310 behind it.
struct ThreeWire {
  uint64_t shift;  // bits clocked in since the last latch, newest in bit 0
  uint32_t count;
  uint32_t latched;   // the latch edge of the current latch-enable pulse was seen
  uint32_t outMode;   // answering a read: shifting the value out
  uint32_t outEdges;  // clock edges since the read latch
  uint32_t outValue;
  uint32_t writes, reads, frameErrors;
  uint32_t lastReg, lastValue;  // last decoded frame
};

// I2C bus and the cross-point switch at device 0x20.
struct I2cBus {
  uint32_t state;  // I2C_IDLE ...
  uint32_t bits;   // bits of the current byte clocked
  uint32_t byte;
  uint32_t ackPhase;
  uint32_t rw;
  uint32_t havePointer;
  uint32_t masterAck;
  uint32_t txByte;
  uint32_t pullSda;  // the device pulls the data line low
  uint32_t ptr;
  uint32_t starts, stops, byteWrites;
  uint8_t regs[256];
};

struct SerdesFifoEntry {
  uint32_t reg, value;
};

struct SerdesLink {
  uint32_t pending, pendingReg;
  uint32_t count;
  SerdesFifoEntry fifo[31];
  uint32_t result;
};

struct State {
  uint32_t magic, version;
  uint32_t gpioOut, gpioOe, levels;
  uint32_t socReset, ccpuReset;
  uint32_t phyCtrl;
  ThreeWire tw;
  I2cBus i2c;
  SerdesLink sd;
  uint32_t tq3310[1024];
  uint32_t rfPhyAddr;
  uint16_t rfPhy[4096];
  uint32_t requests;
};

// Answers a driver request. Returns true when the request was the
// simulator's to answer and stores the ioctl result (0, or -1 with errno).
bool handleIoctl(int fd, unsigned long request, void* arg, int* result);

// The state behind a device node (mapping it in), or null.
State* stateOf(int fd);

// Replaces the faults taken from HWSIM_FAULT (tests).
void setFaults(const char* text);

// Forgets every mapped device node (tests that reuse file names).
void reset();

// Word access as the chips see it (tests and the request handler).
uint32_t readWord(int fd, uint32_t address);
void writeWord(int fd, uint32_t address, uint32_t value);

}  // namespace hwsim
