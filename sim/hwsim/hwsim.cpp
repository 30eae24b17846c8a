/*
 * Simulates the TQ4420 device behind the driver's read and write ioctls. Each device node, a
 * regular file or a socket routed to the HWSIM_NETSTORE file, is backed by a file: a mapped State
 * block at offset 0, word memory at MEM_OFF plus the address, and 16-bit PHY words at PHY_OFF.
 * handleIoctl validates a request, then serve maps the node's State and handles it word by word;
 * addresses in the special windows go to the register models, all others to plain file memory.
 * GPIO register writes drive the three-wire TQ3310 and I2C switch models, and RFSD windows reach
 * TQ3310 registers through a small FIFO. Faults from HWSIM_FAULT or setFaults alter these paths.
 */
#include "hwsim.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quordrv.h"

// PHY_OFF lies 4 GiB past MEM_OFF, so offsets must not be cut to 32 bits.
static_assert(sizeof(off_t) == 8, "the backing store needs 64-bit file offsets");

namespace hwsim {
namespace {

constexpr uint32_t MAGIC = 0x48575349;  // "HWSI"
constexpr uint32_t VERSION = 1;
// File layout: the mapped state first (mapping at offset 0 also works for
// 32-bit programs under qemu-user, which cuts larger mapping offsets), then
// the TQ4420 word memory at MEM_OFF + address, then the SerDes PHY words.
constexpr size_t STATE_MAP = (sizeof(State) + 0xffff) & ~size_t{0xffff};  // any page size
// Memory starts right after the mapped block, so stores to device memory never overwrite State.
constexpr off_t MEM_OFF = static_cast<off_t>(STATE_MAP);
// The memory area spans all 2^32 byte addresses, and PHY words follow it.
constexpr off_t PHY_OFF = MEM_OFF + (off_t{1} << 32);
// handleIoctl recognizes this request only on sockets, as the ethtool driver-info query.
constexpr unsigned long SIOC_ETHTOOL = 0x8946;

// ADDR follows a start, RX takes bytes from the master, TX sends register bytes, and IGNORE waits
// for the next start.
enum : uint32_t { I2C_IDLE, I2C_ADDR, I2C_RX, I2C_TX, I2C_IGNORE };

// The *At fields are byte addresses tested with covers. stale is the number of FIFO entries pushed
// on each new mapping.
struct Faults {
  bool noTq3310 = false, serdesDown = false;
  bool failRead = false, failWrite = false, corrupt = false;
  uint32_t failReadAt = 0, failWriteAt = 0, corruptAt = 0;
  uint32_t stale = 0;
};

Faults faults;
// Set by setFaults as well, so an explicit call is not later overwritten by HWSIM_FAULT.
bool faultsLoaded = false;
// -2 means not opened yet, and -1 means logging is off.
int logFd = -2;

struct Node {
  dev_t dev;
  ino_t ino;
  State* st;
};
// Caches mappings by device and inode, so different descriptors of one file share one State. The
// eight slots are reused in turn, and the evicted mapping is unmapped.
Node nodes[8];
unsigned nextNode;
int netStoreFd = -2;

void loadFaults() {
  if (faultsLoaded) return;
  faultsLoaded = true;
  setFaults(std::getenv("HWSIM_FAULT"));
}

void logLine(const char* fmt, ...) {
  if (logFd == -2) {
    const char* path = std::getenv("HWSIM_LOG");
    logFd = path && *path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }
  if (logFd < 0) return;
  char line[128];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length, so n is clamped to what the 128-byte buffer holds;
  // the write result is ignored.
  if (n > 0 && write(logFd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1) < 0) {}
}

bool covers(uint32_t start, uint32_t bytes, uint32_t at) {
  // The 64-bit sum keeps ranges near the top from wrapping: start 0xfffffff0, 0x20 bytes does not
  // cover 0x4. Zero bytes never covers anything.
  return at >= start && uint64_t{at} < uint64_t{start} + bytes;
}

// ------------------------------------------------------------ TQ3310 registers

bool tq3310Present() { return !faults.noTq3310; }
bool linkUp() { return tq3310Present() && !faults.serdesDown; }

uint32_t tq3310Read(State* s, uint32_t reg) {
  // Only the low 10 bits select a register, so 1024 registers alias across the window.
  reg &= 0x3ff;
  switch (reg) {
    case 0: return TQ3310_ID_VALUE;
    // Register 11 loses its SerDes status bit while the link is down; register 12 reads the RF PHY
    // word at the pointer set through register 65.
    case 11: return linkUp() ? s->tq3310[11] : s->tq3310[11] & ~TQ3310_SERDES_STATUS;
    case 12: return s->rfPhy[s->rfPhyAddr & 0xfff];
    default: return s->tq3310[reg];
  }
}

void tq3310Write(State* s, uint32_t reg, uint32_t value) {
  reg &= 0x3ff;
  if (reg == 0) return;  // identity is read-only
  s->tq3310[reg] = value;
  if (reg == 65) s->rfPhyAddr = value & 0xfff;
  // Register 64 stores its low 16 bits at the RF PHY pointer; the pointer does not advance.
  if (reg == 64) s->rfPhy[s->rfPhyAddr & 0xfff] = static_cast<uint16_t>(value);
}

// ------------------------------------------------------------ three-wire bus

uint32_t reverse10(uint32_t v) {
  uint32_t r = 0;
  // Example: 0x001 becomes 0x200, and 0x003 becomes 0x300.
  for (int i = 0; i < 10; i++) r |= ((v >> i) & 1) << (9 - i);
  return r;
}

// The TQ3310 drives the data line while answering a read: the two clock
// edges after the read latch turn the line around, the third presents a
// start bit (0), the next 32 the value from bit 0 up; then it lets go.
bool twDrives(const State* s, uint32_t socLevels) {
  const ThreeWire& tw = s->tw;
  // Edges 3 to 35 cover the start bit and the 32 value bits.
  return tq3310Present() && tw.outMode && (socLevels & TW_DIR) && tw.outEdges >= 3 && tw.outEdges <= 35;
}

uint32_t twBit(const State* s) {
  const ThreeWire& tw = s->tw;
  // Edge 4 presents bit 0, and edge 35 presents bit 31.
  return tw.outEdges == 3 ? 0 : (tw.outValue >> (tw.outEdges - 4)) & 1;
}

// A rising clock edge while latch enable is high ends a frame. Data 0 there
// means write: 32 value bits (most significant first), 10 register bits
// (least significant first) and 6 zero mode bits were clocked in. Data 1
// means read: 10 register bits and the mode bits 000001.
void twLatch(State* s, bool data) {
  ThreeWire& tw = s->tw;
  // Newest bit is bit 0, so the mode sits in bits 0-5, register bits in 6-15 and, for a write, the
  // value in 16-47. Register bits arrive least significant first, so reverse10 restores the
  // number.
  uint32_t mode = static_cast<uint32_t>(tw.shift & 0x3f);
  uint32_t reg = reverse10(static_cast<uint32_t>(tw.shift >> 6) & 0x3ff);
  // count must match exactly; count saturates at 64, so a frame with extra bits lands in
  // frameErrors.
  if (!data && tw.count == 48 && mode == 0) {
    uint32_t value = static_cast<uint32_t>(tw.shift >> 16);
    tq3310Write(s, reg, value);
    tw.writes++;
    tw.lastReg = reg;
    tw.lastValue = value;
  } else if (data && tw.count == 16 && mode == 1) {
    tw.outValue = tq3310Read(s, reg);
    tw.outMode = 1;
    tw.outEdges = 0;
    tw.reads++;
    tw.lastReg = reg;
    tw.lastValue = tw.outValue;
  } else {
    tw.frameErrors++;
  }
  tw.shift = 0;
  tw.count = 0;
}

void twEdges(State* s, uint32_t old, uint32_t now) {
  if (!tq3310Present()) return;
  ThreeWire& tw = s->tw;
  uint32_t rise = ~old & now, fall = old & ~now;
  if (fall & TW_DIR) {  // direction back to the SoC: answer over, new frame
    tw.outMode = 0;
    tw.shift = 0;
    tw.count = 0;
  }
  // Only the first rising clock while LE is high latches; LE must fall before the next frame can
  // latch.
  if (fall & TW_LE) tw.latched = 0;
  if (!(rise & TW_CLK)) return;
  // During an answer, clocks only advance the output position and shift nothing in.
  if (tw.outMode) {
    tw.outEdges++;
  } else if (now & TW_LE) {
    if (!tw.latched) {
      tw.latched = 1;
      twLatch(s, now & TW_DATA);
    }
  } else {
    tw.shift = (tw.shift << 1) | ((now & TW_DATA) ? 1 : 0);
    if (tw.count < 64) tw.count++;
  }
}

// ------------------------------------------------------------ I2C bus

void i2cDriveTx(I2cBus& b) { b.pullSda = !(b.txByte & (0x80u >> b.bits)); }

void i2cEdges(State* s, uint32_t old, uint32_t now) {
  I2cBus& b = s->i2c;
  bool sclOld = old & I2C_SCL, scl = now & I2C_SCL;
  bool sdaOld = old & I2C_SDA, sda = now & I2C_SDA;
  // A start or stop resets bit state but keeps ptr, so a write that sets the pointer followed by a
  // repeated-start read returns regs from that pointer.
  if (sclOld && scl && sdaOld != sda) {
    if (!sda) {  // start (or repeated start)
      b.state = I2C_ADDR;
      b.starts++;
    } else {
      b.state = I2C_IDLE;
      b.stops++;
    }
    b.bits = b.byte = b.ackPhase = b.pullSda = 0;
    return;
  }
  if (!sclOld && scl) {
    if ((b.state == I2C_ADDR || b.state == I2C_RX) && !b.ackPhase && b.bits < 8) {
      b.byte = (b.byte << 1) | (sda ? 1 : 0);
      b.bits++;
    } else if (b.state == I2C_TX && b.ackPhase) {
      b.masterAck = !sda;
    }
    return;
  }
  if (!(sclOld && !scl)) return;
  switch (b.state) {
    case I2C_ADDR:
    case I2C_RX:
      if (!b.ackPhase && b.bits == 8) {
        if (b.state == I2C_ADDR) {
          // The top seven bits are the device address, and bit 0 is read (1) or write (0).
          if ((b.byte >> 1) != SWITCH_ADDR) {
            b.state = I2C_IGNORE;  // not ours: no acknowledge
            return;
          }
          b.rw = b.byte & 1;
        } else if (!b.havePointer) {
          b.ptr = b.byte;
          b.havePointer = 1;
        } else {
          b.regs[b.ptr & 0xff] = static_cast<uint8_t>(b.byte);
          b.ptr = (b.ptr + 1) & 0xff;
          b.byteWrites++;
        }
        // Acknowledges by pulling SDA low through the ninth clock.
        b.pullSda = 1;
        b.ackPhase = 1;
      } else if (b.ackPhase) {
        // Falling edge after the ack clock: releases SDA and starts the next byte.
        b.ackPhase = b.pullSda = b.bits = b.byte = 0;
        if (b.state == I2C_ADDR) {
          if (b.rw) {
            b.state = I2C_TX;
            b.txByte = b.regs[b.ptr & 0xff];
            i2cDriveTx(b);
          } else {
            b.state = I2C_RX;
            b.havePointer = 0;
          }
        }
      }
      break;
    case I2C_TX:
      if (!b.ackPhase) {
        // bits counts bits already shifted out; after the eighth, SDA is released for the master's
        // ack.
        b.bits++;
        if (b.bits < 8) {
          i2cDriveTx(b);
        } else {
          b.pullSda = 0;
          b.ackPhase = 1;
        }
      } else {
        b.ackPhase = 0;
        b.ptr = (b.ptr + 1) & 0xff;
        // The master's ack, SDA low at the ninth rising edge, selects the next byte; a nack stops
        // the transmission until the next start.
        if (b.masterAck) {
          b.txByte = b.regs[b.ptr];
          b.bits = 0;
          i2cDriveTx(b);
        } else {
          b.pullSda = 0;
          b.state = I2C_IGNORE;
        }
      }
      break;
    default: break;
  }
}

// ------------------------------------------------------------ GPIO block

uint32_t pinLevels(const State* s) {
  // Example: gpioOe 0x1 with gpioOut 0 drives bit 0 low, and every other line reads high. The
  // device drives the data line only while the SoC is not driving it, and the I2C pull acts as a
  // wired AND.
  uint32_t soc = (s->gpioOut & s->gpioOe) | ~s->gpioOe;  // undriven pins float high
  uint32_t lv = soc;
  if (!(s->gpioOe & TW_DATA) && twDrives(s, soc)) lv = (lv & ~TW_DATA) | (twBit(s) ? TW_DATA : 0);
  if (s->i2c.pullSda) lv &= ~I2C_SDA;
  return lv;
}

// Lets the bus models see every edge; their answers may move lines again.
void gpioSettle(State* s) {
  // Each pass recomputes levels because the models may change their own drive, such as an I2C ack
  // or three-wire output. At most four passes are made.
  for (int i = 0; i < 4; i++) {
    uint32_t now = pinLevels(s), old = s->levels;
    if (now == old) return;
    s->levels = now;
    twEdges(s, old, now);
    i2cEdges(s, old, now);
  }
}

// ------------------------------------------------------------ SerDes link

uint32_t sdPop(State* s) {
  SerdesLink& l = s->sd;
  // Callers check count first, and the remaining entries shift down one place.
  uint32_t v = l.fifo[0].value;
  std::memmove(&l.fifo[0], &l.fifo[1], sizeof(SerdesFifoEntry) * (l.count - 1));
  l.count--;
  return v;
}

void sdPush(State* s, uint32_t reg, uint32_t value) {
  SerdesLink& l = s->sd;
  // When the FIFO is full, the new entry is dropped.
  if (l.count < sizeof l.fifo / sizeof l.fifo[0]) l.fifo[l.count++] = {reg, value};
}

// The answer to a read request is in the FIFO by the next status read.
uint32_t sdStatus(State* s) {
  SerdesLink& l = s->sd;
  // Only one pending read is held; it is answered here, not when requested.
  if (l.pending) {
    l.pending = 0;
    l.result = tq3310Read(s, l.pendingReg);
    sdPush(s, l.pendingReg, l.result);
  }
  // Low 5 bits hold the entry count, bits 16-25 the head entry's register, and an empty FIFO reads
  // 0.
  return l.count ? (l.count & 0x1f) | ((l.fifo[0].reg & 0x3ff) << 16) : 0;
}

// ------------------------------------------------------------ backing store

void initState(int fd, State* s) {
  std::memset(s, 0, sizeof *s);
  s->magic = MAGIC;
  s->version = VERSION;
  // With gpioOe zeroed every pin is an input, so every level starts high.
  s->levels = pinLevels(s);
  s->tq3310[11] = TQ3310_SERDES_STATUS;
  uint32_t block = INIT_BLOCK;
  // Seeds memory so the word at INIT_STATUS_ADDR holds INIT_BLOCK, with INIT_BLOCK_WORDS stored at
  // that address.
  if (pwrite(fd, &block, 4, MEM_OFF + INIT_STATUS_ADDR) != 4 ||
      pwrite(fd, INIT_BLOCK_WORDS, sizeof INIT_BLOCK_WORDS, MEM_OFF + INIT_BLOCK) != sizeof INIT_BLOCK_WORDS)
    logLine("bad init\n");
}

State* mapNode(int fd) {
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return nullptr;
  for (const Node& n : nodes)
    if (n.st && n.dev == sb.st_dev && n.ino == sb.st_ino) return n.st;
  // Grows the file so the whole mapped block lies inside it.
  if (sb.st_size < MEM_OFF && ftruncate(fd, MEM_OFF) != 0) return nullptr;
  void* p = mmap(nullptr, STATE_MAP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* st = static_cast<State*>(p);
  if (st->magic != MAGIC || st->version != VERSION) initState(fd, st);
  // The FIFO lives in the file's State, so stale entries from earlier mappings remain, and each
  // new mapping adds more until the FIFO is full.
  for (uint32_t i = 0; i < faults.stale; i++) sdPush(st, 0x100 + i, 0x5a5a0000 + i);
  Node& slot = nodes[nextNode++ % (sizeof nodes / sizeof nodes[0])];
  if (slot.st) munmap(slot.st, STATE_MAP);
  slot = {sb.st_dev, sb.st_ino, st};
  return st;
}

uint32_t memRead(int fd, uint32_t address) {
  uint32_t v = 0;
  // Reads past the end of the file give 0, so memory never written reads as zero.
  if (pread(fd, &v, 4, MEM_OFF + address) != 4) v = 0;
  return v;
}

void memWrite(int fd, uint32_t address, uint32_t value) {
  if (pwrite(fd, &value, 4, MEM_OFF + address) != 4) logLine("bad store 0x%08x\n", address);
}

// Only these two windows reach the register models; addresses outside them are plain memory.
bool special(uint32_t a) { return (a >= 0x0c100000 && a < 0x0c102000) || (a >= 0x0c15c000 && a < 0x0c160000); }

uint32_t regRead(int fd, State* s, uint32_t a) {
  switch (a) {
    case SOC_RESET: return s->socReset;
    case CCPU_RESET_CTRL: return s->ccpuReset;
    // Tristate reads back the inverse of the drive mask, and the clear register always reads 0.
    case GPIO_TRISTATE: return ~s->gpioOe;
    case GPIO_DRIVE: return s->gpioOe;
    case GPIO_CLEAR: return 0;
    case GPIO_SET: return s->gpioOut;
    case GPIO_INPUT: return s->levels;
    case CHIP_ID: return CHIP_ID_VALUE;
    case CCPU_RESET_STATUS: return s->ccpuReset & 1;
    case SERDES_PHY_CTRL: return s->phyCtrl;
    case SERDES_PHY_DATA: {
      uint16_t v = 0;
      // The low 21 bits of phyCtrl index 16-bit words: phyCtrl 0x10 reads PHY_OFF + 0x20.
      if (pread(fd, &v, 2, PHY_OFF + off_t{s->phyCtrl & 0x1fffff} * 2) != 2) v = 0;
      return v;
    }
    case RFSD_RESULT:
      // An empty FIFO repeats the last result.
      if (s->sd.count) s->sd.result = sdPop(s);
      return s->sd.result;
    case RFSD_FIFO_STATUS: return sdStatus(s);
    // With the FIFO empty, this reads 1 while the link is up and 0 when it is down.
    case RFSD_FIFO_DATA: return s->sd.count ? sdPop(s) : linkUp() ? 1 : 0;
    default: break;
  }
  // Reads from the start of the write window up to the end of the read window return 0.
  if (a >= RFSD_WRITE_WINDOW && a < RFSD_READ_WINDOW + 0x1000) return 0;
  return memRead(fd, a);
}

void regWrite(int fd, State* s, uint32_t a, uint32_t v) {
  switch (a) {
    case SOC_RESET: s->socReset = v; return;
    case CCPU_RESET_CTRL: s->ccpuReset = v & 1; return;
    // Set bits of v become inputs here and outputs in GPIO_DRIVE; only the GPIO cases reach
    // gpioSettle.
    case GPIO_TRISTATE: s->gpioOe &= ~v; break;
    case GPIO_DRIVE: s->gpioOe |= v; break;
    case GPIO_CLEAR: s->gpioOut &= ~v; break;
    case GPIO_SET: s->gpioOut |= v; break;
    case GPIO_INPUT:
    case CHIP_ID:
    case CCPU_RESET_STATUS:
    case RFSD_RESULT:
    case RFSD_FIFO_STATUS:
    case RFSD_FIFO_DATA: return;  // read-only
    case SERDES_PHY_CTRL: s->phyCtrl = v; return;
    case SERDES_PHY_DATA: {
      uint16_t h = static_cast<uint16_t>(v);
      if (pwrite(fd, &h, 2, PHY_OFF + off_t{s->phyCtrl & 0x1fffff} * 2) != 2) logLine("bad phy store\n");
      return;
    }
    default:
      if (a >= RFSD_WRITE_WINDOW && a < RFSD_WRITE_WINDOW + 0x1000) {
        // Offset / 4 selects the TQ3310 register; writes are dropped while the link is down.
        if (linkUp()) tq3310Write(s, (a - RFSD_WRITE_WINDOW) / 4, v);
        return;
      }
      if (a >= RFSD_READ_WINDOW && a < RFSD_READ_WINDOW + 0x1000) {
        if (linkUp()) {
          // A second request before the next status read replaces the first.
          s->sd.pending = 1;
          s->sd.pendingReg = (a - RFSD_READ_WINDOW) / 4;
        }
        return;
      }
      memWrite(fd, a, v);
      return;
  }
  gpioSettle(s);
}

uint32_t wordAt(int fd, State* s, uint32_t a) { return special(a) ? regRead(fd, s, a) : memRead(fd, a); }

int fail(int err, const char* why) {
  logLine("bad %s\n", why);
  // Gives the caller ioctl-style failure: -1 with errno set.
  errno = err;
  return -1;
}

// Serves one validated read or write on a backing store.
int serve(int store, unsigned long request, const QuorDrvRequest* req) {
  State* s = mapNode(store);
  if (!s) return fail(EIO, "store");
  s->requests++;
  const QuorDrvCommand* cmd = req->cmd;
  const QuorLioRequest* d = cmd->req;
  // For reads, the in pointer carries the device address, and out_cap bytes, a multiple of 4, are
  // filled.
  if (request == QUOR_DRV_IOCTL_READ) {
    if (cmd->code != QUOR_CMD_READ_MEM) return fail(EINVAL, "read code");
    if (d->in_len != 0 || !d->out || d->out_cap == 0 || d->out_cap > QUOR_DRV_MAX_XFER || d->out_cap % 4)
      return fail(EINVAL, "read descriptor");
    auto in = reinterpret_cast<uintptr_t>(d->in);
    if (in > 0xffffffffu || in % 4) return fail(EINVAL, "read address");
    auto address = static_cast<uint32_t>(in);
    logLine("read 0x%08x %u\n", address, d->out_cap);
    // An injected failure applies when any byte of the transfer covers the address, and out is
    // left untouched.
    if (faults.failRead && covers(address, d->out_cap, faults.failReadAt)) return fail(EIO, "injected read failure");
    auto* out = static_cast<uint32_t*>(d->out);
    for (uint32_t i = 0; i < d->out_cap / 4; i++) {
      uint32_t a = address + 4 * i;
      out[i] = wordAt(store, s, a);
      // Flips bit 0 only for the word at exactly corruptAt.
      if (faults.corrupt && a == faults.corruptAt) out[i] ^= 1;
    }
    return 0;
  }
  if (cmd->code != QUOR_CMD_WRITE_MEM) return fail(EINVAL, "write code");
  // Write payload: first word is the address, then data words. in_len 12 writes two words; 8 is
  // the minimum for one.
  if (!d->in || d->in_len < 8 || d->in_len > QUOR_DRV_MAX_XFER || d->in_len % 4 || d->out || d->out_cap)
    return fail(EINVAL, "write descriptor");
  const auto* in = static_cast<const uint32_t*>(d->in);
  uint32_t address = in[0];
  if (address % 4) return fail(EINVAL, "write address");
  logLine("write 0x%08x %u\n", address, d->in_len);
  if (faults.failWrite && covers(address, d->in_len - 4, faults.failWriteAt))
    return fail(EIO, "injected write failure");
  for (uint32_t i = 0; i < (d->in_len - 4) / 4; i++) {
    uint32_t a = address + 4 * i;
    // Decided per word, so one transfer can span memory and registers.
    if (special(a))
      regWrite(store, s, a, in[1 + i]);
    else
      memWrite(store, a, in[1 + i]);
  }
  return 0;
}

bool isSocket(int fd) {
  struct stat sb;
  return fstat(fd, &sb) == 0 && S_ISSOCK(sb.st_mode);
}

const char* netIf() {
  const char* n = std::getenv("HWSIM_NETIF");
  // An empty HWSIM_NETIF counts as unset.
  return n && *n ? n : nullptr;
}

}  // namespace

void setFaults(const char* text) {
  // Every call clears earlier faults first. Items are "key" or "key:number", comma-separated;
  // strtoul uses base 0, and unknown keys are ignored. Example: "read:0x1000,stale:3".
  faults = Faults{};
  faultsLoaded = true;
  if (!text) return;
  std::string list = text;
  size_t pos = 0;
  // The <= also handles an empty last item after a trailing comma; pos then passes size and ends
  // the loop.
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = item.find(':');
    std::string key = item.substr(0, colon);
    uint32_t arg =
        colon == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(item.c_str() + colon + 1, nullptr, 0));
    if (key == "no-tq3310")
      faults.noTq3310 = true;
    else if (key == "serdes-down")
      faults.serdesDown = true;
    else if (key == "read")
      faults.failRead = true, faults.failReadAt = arg;
    else if (key == "write")
      faults.failWrite = true, faults.failWriteAt = arg;
    else if (key == "corrupt")
      faults.corrupt = true, faults.corruptAt = arg;
    else if (key == "stale")
      faults.stale = arg;
  }
}

void reset() {
  // Clears cached mappings only; faults, nextNode and the file contents stay.
  for (Node& n : nodes) {
    if (n.st) munmap(n.st, STATE_MAP);
    n = Node{};
  }
}

State* stateOf(int fd) {
  // Faults load before the first mapping so the stale count applies to it.
  loadFaults();
  return mapNode(fd);
}

uint32_t readWord(int fd, uint32_t address) {
  State* s = stateOf(fd);
  // A descriptor that cannot be mapped reads as 0, and writeWord then ignores it.
  return s ? wordAt(fd, s, address) : 0;
}

void writeWord(int fd, uint32_t address, uint32_t value) {
  State* s = stateOf(fd);
  if (!s) return;
  if (special(address))
    regWrite(fd, s, address, value);
  else
    memWrite(fd, address, value);
}

bool handleIoctl(int fd, unsigned long request, void* arg, int* result) {
  // Returns false, leaving result untouched, for any request this does not take. Sockets named by
  // HWSIM_NETIF get their driver name from HWSIM_NETDRV, or "tq4420_pcie" when unset.
  if (request == SIOC_ETHTOOL) {
    const char* nif = netIf();
    auto* ifr = static_cast<ifreq*>(arg);
    if (!nif || !ifr || !isSocket(fd) || std::strncmp(ifr->ifr_name, nif, IFNAMSIZ) != 0) return false;
    auto* info = reinterpret_cast<ethtool_drvinfo*>(ifr->ifr_data);
    if (!info || info->cmd != ETHTOOL_GDRVINFO) return false;
    const char* drv = std::getenv("HWSIM_NETDRV");
    std::snprintf(info->driver, sizeof info->driver, "%s", drv && *drv ? drv : "tq4420_pcie");
    *result = 0;
    return true;
  }
  if (request != QUOR_DRV_IOCTL_READ && request != QUOR_DRV_IOCTL_WRITE) return false;
  loadFaults();
  int store = fd;
  struct stat sb;
  if (fstat(fd, &sb) != 0) return false;
  const auto* req = static_cast<const QuorDrvRequest*>(arg);
  if (S_ISSOCK(sb.st_mode)) {
    const char* nif = netIf();
    // The name must end within QUOR_DRV_NAME_LEN bytes and match HWSIM_NETIF.
    if (!nif || !req || strnlen(req->name, QUOR_DRV_NAME_LEN) == QUOR_DRV_NAME_LEN || std::strcmp(req->name, nif) != 0)
      return false;
    if (netStoreFd == -2) {
      const char* path = std::getenv("HWSIM_NETSTORE");
      netStoreFd = path && *path ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644) : -1;
    }
    if (netStoreFd < 0) {
      *result = fail(ENODEV, "no HWSIM_NETSTORE");
      return true;
    }
    store = netStoreFd;
  } else if (!S_ISREG(sb.st_mode)) {
    return false;
  }
  if (!req || strnlen(req->name, QUOR_DRV_NAME_LEN) == QUOR_DRV_NAME_LEN || !req->cmd) {
    *result = fail(EFAULT, "request header");
  } else if (req->cmd->first != QUOR_DRV_CMD_FIRST || req->cmd->last != QUOR_DRV_CMD_LAST || !req->cmd->req) {
    *result = fail(EINVAL, "command block");
  } else {
    *result = serve(store, request, req);
  }
  return true;
}

}  // namespace hwsim
