/*
 * Lets a Linux user program reach the hardware through one open driver handle. Every access ends
 * in driverRequest, one ioctl carrying the interface name in ifname. bsp_readMem and bsp_writeMem
 * split, align and chunk byte ranges into such requests, and the word helpers, the GPIO registers
 * and the SerDes windows are all built on them. The three-wire and I2C buses are driven by
 * toggling GPIO pins one register write at a time. bsp_readReg and bsp_writeReg choose one of
 * these paths from the shared activeConnection, and the three-wire read waveform also depends on
 * the shared direction.
 */
#include "quorhwutil.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quordrv.h"

// Copied into every driver request by driverRequest, so it must name the interface before any
// access.
char ifname[IFNAME_LEN];
int hDevice;
// Chooses the path of bsp_readReg and bsp_writeReg; any value other than their five CONN_ cases
// makes both fail with -1.
int activeConnection;
uint32_t deviceList;
uint32_t deviceRev[3];
int mipsHalted;
// Bit 0 drives the DIR pin from step 35 of the three-wire read waveform; bsp_readRfRegGpio sets it
// to 1 before every read.
uint32_t direction = 1;

// Written by bsp_cfgMindspeedSwitch one byte per register, starting at MINDSPEED_FIRST_REG.
const uint8_t mindspeedDefaultTable[MINDSPEED_TABLE_LEN] = {0xc4, 0xff, 0x77, 0x77, 0x60, 0x80, 0x80,
                                                            0xc0, 0xca, 0xc0, 0x00, 0x0f, 0x00};

namespace {

// Every write-waveform step and read steps up to 40 drive all four pins; later read steps leave
// DATA out.
constexpr uint32_t TW_PINS = GPIO_TW_CLK | GPIO_TW_DATA | GPIO_TW_LE | GPIO_TW_DIR;
constexpr uint32_t I2C_PINS = GPIO_I2C_SCL | GPIO_I2C_SDA;

// One driver request. The interface name travels cut to 15 characters.
int driverRequest(int fd, unsigned long ioc, uint32_t code, QuorLioRequest* desc) {
  // req carries only a pointer to this stack command, which stays valid just for the ioctl below.
  QuorDrvCommand cmd = {QUOR_DRV_CMD_FIRST, code, desc, QUOR_DRV_CMD_LAST};
  QuorDrvRequest req;
  // Zeroing first leaves the final name byte 0, so the cut name stays terminated.
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.name, ifname, strnlen(ifname, QUOR_DRV_NAME_LEN - 1));
  req.cmd = &cmd;
  // Any ioctl failure becomes -1; errno is not reported here.
  return ioctl(fd, ioc, &req) == 0 ? 0 : -1;
}

// Reads count bytes (a multiple of 4, at most 8192) of words from address.
int readRequest(int fd, uint32_t address, void* out, uint32_t count) {
  QuorLioRequest d;
  std::memset(&d, 0, sizeof d);
  // The address travels as an immediate with in_len 0, and the driver fills out with up to count
  // bytes.
  d.in = QUOR_LIO_IMM(address);
  d.in_len = 0;
  d.out = out;
  d.out_cap = count;
  if (driverRequest(fd, QUOR_DRV_IOCTL_READ, QUOR_CMD_READ_MEM, &d) != 0) {
    std::printf("ioctl call failed: command = %x \n", QUOR_CMD_READ_MEM);
    return -1;
  }
  return 0;
}

int writeRequest(int fd, const uint32_t* area, uint32_t bytes) {
  QuorLioRequest d;
  std::memset(&d, 0, sizeof d);
  // area starts with the target address word, followed by the payload; bytes counts the address
  // word too.
  d.in = area;
  d.in_len = bytes;
  d.out = nullptr;
  d.out_cap = 0;
  if (driverRequest(fd, QUOR_DRV_IOCTL_WRITE, QUOR_CMD_WRITE_MEM, &d) != 0) {
    std::printf("ioctl call failed: command = %x \n", QUOR_CMD_WRITE_MEM);
    return -1;
  }
  return 0;
}

// With an aligned address and length 4, both go through a single driver request.
int writeWord(int fd, uint32_t address, uint32_t value) { return bsp_writeMem(fd, address, &value, 4); }
int readWord(int fd, uint32_t address, uint32_t* value) { return bsp_readMem(fd, address, value, 4); }

// One step of a three-wire waveform: the pins of mask that are 0 in pattern
// are cleared, then those that are 1 are set.
int twStep(int fd, uint32_t mask, uint32_t pattern) {
  // Clear comes before set, and rc is ORed so both writes run even after a failure.
  int rc = VemoGpioClear(fd, mask & ~pattern);
  rc |= VemoGpioSet(fd, mask & pattern);
  return rc;
}

int twPrepare(int fd) {
  // Levels are set first and drive enabled last, so the pins start at DATA and DIR high with CLK
  // and LE low.
  int rc = VemoGpioSet(fd, GPIO_TW_DATA | GPIO_TW_DIR);
  rc |= VemoGpioClear(fd, GPIO_TW_CLK | GPIO_TW_LE);
  rc |= VemoGpioDrive(fd, TW_PINS);
  return rc;
}

// I2C pins: released lines float high, pulled lines are driven low.
int i2cRelease(int fd, uint32_t pin) { return VemoGpioTristate(fd, pin); }
int i2cPullLow(int fd, uint32_t pin) { return VemoGpioDrive(fd, pin); }

}  // namespace

// ---------------------------------------------------------------- interface

void bsp_setIface(const char* name) {
  // A failure to open BSP_IFACE_FILE is ignored, so nothing is saved.
  std::printf("bsp_setIface: quorIface = %s \n", name);
  FILE* f = std::fopen(BSP_IFACE_FILE, "w");
  if (!f) return;
  std::fputs(name, f);
  std::fclose(f);
}

char* bsp_getIface(char* buffer) {
  buffer[0] = '\0';
  if (FILE* f = std::fopen(BSP_IFACE_FILE, "r")) {
    // Only the first line is used, with its line ending stripped; an empty or missing file falls
    // through to probing.
    if (std::fgets(buffer, IFNAME_LEN, f)) buffer[std::strcspn(buffer, "\r\n")] = '\0';
    std::fclose(f);
    if (buffer[0]) return buffer;
  }
  // The first of /dev/vemo1 to /dev/vemo31 that opens is saved and returned; if none opens, buffer
  // still holds "/dev/vemo31".
  for (int n = 1; n <= 31; n++) {
    std::snprintf(buffer, IFNAME_LEN, "/dev/vemo%d", n);
    int fd = open(buffer, O_RDWR);
    if (fd >= 0) {
      close(fd);
      bsp_setIface(buffer);
      return buffer;
    }
  }
  std::fprintf(stderr, "No iface devices found\n");
  return buffer;
}

int bsp_openDriver(const char* name) {
  // A name containing "en" anywhere is taken as a network interface whose ethtool driver name must
  // match; any other name is opened as a device node. Every failure exits the process with status
  // 1.
  if (std::strstr(name, "en")) {
    int s = socket(AF_INET, SOCK_RAW, 255);
    if (s < 0) {
      std::fprintf(stderr, "Could not open socket %s: %s\n", name, std::strerror(errno));
      std::exit(1);
    }
    ethtool_drvinfo info;
    std::memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    ifr.ifr_data = reinterpret_cast<char*>(&info);
    if (ioctl(s, SIOCETHTOOL, &ifr) != 0) {
      std::fprintf(stderr, "Could not find interface: %s\n", name);
      std::exit(1);
    }
    // Terminates the driver name before strcmp in case it fills the whole array.
    info.driver[sizeof info.driver - 1] = '\0';
    if (std::strcmp(info.driver, "tq4420_pcie") != 0) {
      std::fprintf(stderr, "Could not find driver: quor_pci\n");
      std::exit(1);
    }
    return s;
  }
  int fd = open(name, O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "Could not open %s: %s\n", name, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// ---------------------------------------------------------------- memory

int bsp_readMem(int fd, uint32_t address, void* buffer, uint32_t length) {
  // Aligned address, length and buffer within one transfer go straight to the driver; anything
  // else is read word-aligned into a staging buffer.
  if (length == 0) return 0;
  if (address % 4 == 0 && length % 4 == 0 && reinterpret_cast<uintptr_t>(buffer) % 4 == 0 &&
      length <= QUOR_DRV_MAX_XFER)
    return readRequest(fd, address, buffer, length);

  // Example: address 0x1002, length 5 gives skew 2, start 0x1000 and total (5+2+3)/4*4 = 8, so 8
  // bytes are read from 0x1000 and bytes 2 to 6 are copied out.
  uint32_t skew = address % 4;
  uint32_t start = address - skew;
  // Sums are done in 64 bits so a length near 4 GiB cannot wrap.
  uint64_t total = (uint64_t{length} + skew + 3) / 4 * 4;
  std::unique_ptr<uint32_t[]> staging(new (std::nothrow) uint32_t[total / 4]);
  if (!staging) return -1;
  auto* bytes = reinterpret_cast<uint8_t*>(staging.get());
  for (uint64_t done = 0; done < total;) {
    uint32_t chunk = static_cast<uint32_t>(total - done < QUOR_DRV_MAX_XFER ? total - done : QUOR_DRV_MAX_XFER);
    if (readRequest(fd, start + static_cast<uint32_t>(done), bytes + done, chunk) != 0) return -1;
    done += chunk;
  }
  std::memcpy(buffer, bytes + skew, length);
  return 0;
}

int bsp_writeMem(int fd, uint32_t address, const void* data, uint32_t length) {
  if (length == 0) return 0;
  // Each request holds the address word plus at most AREA-4 payload bytes, so it never exceeds
  // QUOR_DRV_MAX_XFER.
  constexpr uint32_t AREA = QUOR_DRV_MAX_XFER;
  constexpr uint32_t MAX_CHUNK = AREA - 4;
  std::unique_ptr<uint32_t[]> area(new (std::nothrow) uint32_t[AREA / 4]);
  if (!area) return -1;
  auto* payload = reinterpret_cast<uint8_t*>(area.get() + 1);
  const auto* src = static_cast<const uint8_t*>(data);
  uint32_t skew = address % 4;
  uint32_t start = address - skew;
  uint64_t total = (uint64_t{length} + skew + 3) / 4 * 4;
  // Counts the bytes written in the last word; partial first and last words are read first so
  // their other bytes are written back unchanged.
  uint32_t tailSkew = static_cast<uint32_t>((uint64_t{length} + address) % 4);
  for (uint64_t done = 0; done < total;) {
    uint64_t remaining = total - done;
    uint32_t chunk, head = 0, tail = 0;
    uint32_t at = start + static_cast<uint32_t>(done);
    area[0] = at;
    // The tail word is pre-read only in the last chunk, which fits when remaining plus the address
    // word is at most AREA; area[chunk/4] is the last payload word because the payload starts at
    // area[1].
    if (remaining + 4 <= AREA) {
      chunk = static_cast<uint32_t>(remaining);
      if (tailSkew != 0) {
        if (readWord(fd, at + chunk - 4, &area[chunk / 4]) != 0) return -1;
        tail = 4 - tailSkew;
      }
    } else {
      chunk = MAX_CHUNK;
    }
    // Example: address 0x1001, length 2 gives total 4, tailSkew 3, tail 1 and head 1. Both reads
    // fetch the same word into area[1], and the two middle bytes are then overwritten.
    if (done == 0 && skew != 0) {
      if (readWord(fd, start, &area[1]) != 0) return -1;
      head = skew;
    }
    // n is the number of caller bytes in this request; head and tail bytes keep the values read
    // back.
    uint32_t n = chunk - head - tail;
    std::memcpy(payload + head, src, n);
    src += n;
    if (writeRequest(fd, area.get(), 4 + chunk) != 0) return -1;
    done += chunk;
  }
  return 0;
}

// ---------------------------------------------------------------- registers

int bsp_readReg(int fd, uint32_t address, uint32_t* value) {
  int rc;
  switch (activeConnection) {
    case CONN_TQ4420: rc = bsp_readMem(fd, address, value, 4); break;
    case CONN_TQ3310_GPIO: rc = bsp_readRfRegGpio(fd, address, value); break;
    case CONN_TQ3310_SERDES: rc = bsp_readRfReg(fd, address, value); break;
    case CONN_SERDES_TQ4420: rc = bsp_readSerDesReg(fd, address, value); break;
    case CONN_SERDES_TQ3310: rc = bsp_readRfSerDesReg(fd, address, value); break;
    default: std::puts(">>> Invalid Device Type"); return -1;
  }
  // Success is 1, not 0; failure and an unknown connection are -1.
  return rc == 0 ? 1 : -1;
}

int bsp_writeReg(int fd, uint32_t address, uint32_t value) {
  int rc;
  switch (activeConnection) {
    case CONN_TQ4420: rc = bsp_writeMem(fd, address, &value, 4); break;
    case CONN_TQ3310_GPIO: rc = bsp_writeRfRegGpio(fd, address, value); break;
    case CONN_TQ3310_SERDES: rc = bsp_writeRfReg(fd, address, value); break;
    case CONN_SERDES_TQ4420: rc = bsp_writeSerDesReg(fd, address, value); break;
    case CONN_SERDES_TQ3310: rc = bsp_writeRfSerDesReg(fd, address, value); break;
    default: std::puts(">>> Invalid Device Type"); return -1;
  }
  return rc == 0 ? 1 : -1;
}

// ---------------------------------------------------------------- GPIO

int VemoGpioTristate(int fd, uint32_t mask) { return writeWord(fd, VEMO_GPIO_TRISTATE, mask); }
// Each GPIO call is one 32-bit write of a pin mask to its control register, or one read of all
// input levels.
int VemoGpioDrive(int fd, uint32_t mask) { return writeWord(fd, VEMO_GPIO_DRIVE, mask); }
int VemoGpioClear(int fd, uint32_t mask) { return writeWord(fd, VEMO_GPIO_CLEAR, mask); }
int VemoGpioSet(int fd, uint32_t mask) { return writeWord(fd, VEMO_GPIO_SET, mask); }
int VemoGpioRead(int fd, uint32_t* levels) { return readWord(fd, VEMO_GPIO_INPUT, levels); }

// ---------------------------------------------------------------- three-wire

uint32_t bsp_rfWriteStep(int s, uint32_t reg, uint32_t value) {
  // Steps 1 to 64 put value on DATA MSB first, each bit held for two steps; steps 65 to 84 put the
  // low 10 bits of reg LSB first. Example: steps 1 and 2 carry value bit 31, and step 2 raises
  // CLK. CLK is high on even steps 2 to 96 and on step 99, LE on steps 98 to 100.
  uint32_t data = 0;
  if (s >= 1 && s <= 64)
    data = (value >> (31 - (s - 1) / 2)) & 1;
  else if (s >= 65 && s <= 84)
    data = (reg >> ((s - 65) / 2)) & 1;
  uint32_t clk = (s % 2 == 0 && s >= 2 && s <= 96) || s == 99;
  uint32_t le = s >= 98 && s <= 100;
  return (clk ? GPIO_TW_CLK : 0) | (data ? GPIO_TW_DATA : 0) | (le ? GPIO_TW_LE : 0);
}

uint32_t bsp_rfReadStep(int s, uint32_t reg) {
  // Steps 1 to 20 send the low 10 bits of reg LSB first, and DATA is high on steps 31 to 34. CLK
  // is high on even steps 2 to 108, LE on steps 33 to 36.
  uint32_t data = 0;
  if (s >= 1 && s <= 20)
    data = (reg >> ((s - 1) / 2)) & 1;
  else if (s >= 31 && s <= 34)
    data = 1;
  uint32_t clk = s % 2 == 0 && s >= 2 && s <= 108;
  uint32_t le = s >= 33 && s <= 36;
  uint32_t dir = s >= 35 ? direction & 1 : 0;
  return (clk ? GPIO_TW_CLK : 0) | (data ? GPIO_TW_DATA : 0) | (le ? GPIO_TW_LE : 0) | (dir ? GPIO_TW_DIR : 0);
}

// From step 41 DATA is left out of the mask, so twStep stops driving it and the device can answer
// on it.
uint32_t bsp_rfReadStepMask(int s) { return s <= 40 ? TW_PINS : TW_PINS & ~GPIO_TW_DATA; }

int bsp_writeRfRegGpio(int fd, uint32_t reg, uint32_t value) {
  int rc = twPrepare(fd);
  // Each step is one clear and one set write of the four pins; DATA and DIR are cleared at the
  // end.
  for (int s = 0; s < TW_WRITE_STEPS; s++) rc |= twStep(fd, TW_PINS, bsp_rfWriteStep(s, reg, value));
  rc |= VemoGpioClear(fd, GPIO_TW_DATA | GPIO_TW_DIR);
  return rc ? -1 : 0;
}

int bsp_readRfRegGpio(int fd, uint32_t reg, uint32_t* value) {
  direction = 1;
  int rc = twPrepare(fd);
  uint32_t bits[35] = {};
  int recorded = 0;
  for (int s = 0; s < TW_READ_STEPS; s++) {
    // DATA is tristated at step 35, before the device drives it.
    if (s == 35) rc |= VemoGpioTristate(fd, GPIO_TW_DATA);
    uint32_t pattern = bsp_rfReadStep(s, reg);
    rc |= twStep(fd, bsp_rfReadStepMask(s), pattern);
    if (s >= 41) {
      uint32_t in = 0;
      rc |= VemoGpioRead(fd, &in);
      // From step 41, input bit 29 is sampled on steps with CLK low, up to 35 samples.
      if (!(pattern & GPIO_TW_CLK) && recorded < 35) bits[recorded++] = (in >> 29) & 1;
    }
  }
  rc |= VemoGpioClear(fd, GPIO_TW_DATA | GPIO_TW_DIR);
  if (rc) return -1;
  uint32_t v = 0;
  // The first sample is dropped, and the next 32 form the value LSB first: bits[1] becomes bit 0.
  for (int i = 0; i < 32; i++) v |= bits[i + 1] << i;
  *value = v;
  return 0;
}

// ---------------------------------------------------------------- TQ3310 over SerDes

int bsp_readRfReg(int fd, uint32_t reg, uint32_t* value) {
  // The low 5 status bits count FIFO entries, and up to 16 stale entries are popped before the
  // read starts.
  uint32_t status = 0, link = 0;
  for (int i = 0; i < 16; i++) {
    if (readWord(fd, VEMO_RFSD_FIFO_STATUS, &status) != 0) return -1;
    if ((status & 0x1f) == 0) break;
    if (readWord(fd, VEMO_RFSD_FIFO_DATA, value) != 0) return -1;
    std::printf("--> Draining FIFO:  Brantle Reg=0x%04x  Data=0x%08x\n", (status >> 16) & 0x3ff, *value);
  }
  // The window address is a word index, so it is multiplied by 4 to give the byte address.
  if (writeWord(fd, (reg + VEMO_RFSD_READ_WINDOW) * 4, 0xeeeeeeee) != 0) return -1;
  bool arrived = false;
  // Polls up to 256 times for exactly one entry tagged with reg in status bits 16 to 25, then
  // reads the result.
  for (int i = 0; i < 256 && !arrived; i++) {
    if (readWord(fd, VEMO_RFSD_FIFO_DATA, &link) != 0) return -1;
    if (link != 1) std::printf(">>>Brantle SerDes Read ERROR - SerDes Status = 0x%08x\n", link);
    if (readWord(fd, VEMO_RFSD_FIFO_STATUS, &status) != 0) return -1;
    uint32_t count = status & 0x1f;
    if (count == 1) {
      if (((status >> 16) & 0x3ff) == reg)
        arrived = true;
      else
        std::printf(">>>Brantle SerDes Read ERROR - Invalid FIFO Status = 0x%08x\n", status);
    } else if (count > 1) {
      // With more than one entry waiting, one is popped per pass.
      if (readWord(fd, VEMO_RFSD_FIFO_DATA, value) != 0) return -1;
      std::puts(">>>Brantle SerDes Read ERROR - No Data in FIFO");
    }
  }
  if (arrived) {
    if (readWord(fd, VEMO_RFSD_RESULT, value) != 0) return -1;
  } else {
    std::puts(">>>Brantle SerDes Read ERROR - No Data in FIFO");
  }
  return 0;
}

int bsp_writeRfReg(int fd, uint32_t reg, uint32_t value) {
  return writeWord(fd, (reg + VEMO_RFSD_WRITE_WINDOW) * 4, value);
}

// ---------------------------------------------------------------- SerDes PHYs

int bsp_readSerDesReg(int fd, uint32_t address, uint32_t* value) {
  // The address is limited to its low 21 bits and combined with a flag in the control word; the
  // data register then returns the value, kept to its low 16 bits.
  if (writeWord(fd, VEMO_SERDES_PHY_CTRL, (address & 0x1fffff) | 0x400000) != 0) return -1;
  uint32_t v;
  if (readWord(fd, VEMO_SERDES_PHY_DATA, &v) != 0) return -1;
  *value = v & 0xffff;
  return 0;
}

int bsp_writeSerDesReg(int fd, uint32_t address, uint32_t value) {
  if (writeWord(fd, VEMO_SERDES_PHY_CTRL, (address & 0x1fffff) | 0x400000) != 0) return -1;
  return writeWord(fd, VEMO_SERDES_PHY_DATA, value);
}

int bsp_readRfSerDesReg(int fd, uint32_t address, uint32_t* value) {
  // Example: address 0x4012 gives (1<<8)&0xfff = 0x100, ORed with 0x12 to make 0x112. This is
  // written to three-wire register 65 before register 12 is read.
  uint32_t select = (((address >> 14) << 8) & 0xfff) | (address & 0xff);
  if (bsp_writeRfRegGpio(fd, 65, select) != 0) return -1;
  uint32_t v;
  if (bsp_readRfRegGpio(fd, 12, &v) != 0) return -1;
  *value = v & 0xffff;
  return 0;
}

int bsp_writeRfSerDesReg(int fd, uint32_t /*address*/, uint32_t value) { return bsp_writeRfRegGpio(fd, 64, value); }

// ---------------------------------------------------------------- I2C

int I2CStart(int fd) {
  // With both lines high, SDA is pulled low before SCL: SDA falling while SCL is high is the I2C
  // start condition.
  int rc = i2cRelease(fd, GPIO_I2C_SDA);
  rc |= i2cRelease(fd, GPIO_I2C_SCL);
  rc |= VemoGpioClear(fd, I2C_PINS);
  rc |= i2cPullLow(fd, GPIO_I2C_SDA);
  rc |= i2cPullLow(fd, GPIO_I2C_SCL);
  return rc ? -1 : 0;
}

int I2CStop(int fd) {
  // SDA is pulled low while SCL stays released, then released, so it rises while SCL is high,
  // which is the stop condition.
  int rc = i2cRelease(fd, GPIO_I2C_SDA);
  rc |= i2cRelease(fd, GPIO_I2C_SCL);
  rc |= VemoGpioClear(fd, I2C_PINS);
  rc |= i2cPullLow(fd, GPIO_I2C_SDA);
  rc |= i2cRelease(fd, GPIO_I2C_SDA);
  rc |= i2cRelease(fd, GPIO_I2C_SDA);
  rc |= i2cRelease(fd, GPIO_I2C_SCL);
  return rc ? -1 : 0;
}

int I2CWriteByte(int fd, uint8_t byte) {
  int rc = 0;
  // MSB first: each bit is placed on SDA while SCL is low, then SCL is released and pulled again.
  for (int bit = 7; bit >= 0; bit--) {
    rc |= (byte >> bit) & 1 ? i2cRelease(fd, GPIO_I2C_SDA) : i2cPullLow(fd, GPIO_I2C_SDA);
    rc |= i2cRelease(fd, GPIO_I2C_SCL);
    rc |= i2cPullLow(fd, GPIO_I2C_SCL);
  }
  // Ninth clock: SDA is released so the device can acknowledge.
  rc |= i2cRelease(fd, GPIO_I2C_SDA);
  rc |= i2cRelease(fd, GPIO_I2C_SCL);
  uint32_t ack;  // read for the bus timing; not checked
  rc |= VemoGpioRead(fd, &ack);
  rc |= i2cPullLow(fd, GPIO_I2C_SCL);
  return rc ? -1 : 0;
}

// Samples SDA MSB first while SCL is set. On the ninth clock SDA is pulled low to acknowledge, or
// released when last is true.
int I2CReadByte(int fd, bool last, uint8_t* byte) {
  int rc = i2cRelease(fd, GPIO_I2C_SDA);
  rc |= VemoGpioClear(fd, GPIO_I2C_SDA);
  uint8_t b = 0;
  for (unsigned mask = 0x80; mask; mask >>= 1) {
    rc |= VemoGpioSet(fd, GPIO_I2C_SCL);
    uint32_t in = 0;
    rc |= VemoGpioRead(fd, &in);
    if (in & GPIO_I2C_SDA) b |= mask;
    rc |= VemoGpioClear(fd, GPIO_I2C_SCL);
  }
  rc |= last ? i2cRelease(fd, GPIO_I2C_SDA) : i2cPullLow(fd, GPIO_I2C_SDA);
  rc |= VemoGpioSet(fd, GPIO_I2C_SCL);
  rc |= VemoGpioClear(fd, GPIO_I2C_SCL);
  rc |= i2cRelease(fd, GPIO_I2C_SDA);
  *byte = b;
  return rc ? -1 : 0;
}

int HalI2CWrite(int fd, uint8_t device, uint8_t reg, const uint8_t* data, int count) {
  int rc = I2CStart(fd);
  // A 7-bit address shifted left with bit 0 clear means write; the read phase adds 1. Example:
  // device 0x50 gives 0xA0 and 0xA1.
  rc |= I2CWriteByte(fd, static_cast<uint8_t>(device * 2));
  rc |= I2CWriteByte(fd, reg);
  for (int i = 0; i < count; i++) rc |= I2CWriteByte(fd, data[i]);
  rc |= I2CStop(fd);
  return rc ? -1 : 0;
}

int HalI2CRead(int fd, uint8_t device, uint8_t reg, uint8_t* data, int count) {
  int rc = I2CStart(fd);
  rc |= I2CWriteByte(fd, static_cast<uint8_t>(device * 2));
  rc |= I2CWriteByte(fd, reg);
  // The register select and the read are separate transactions, divided by a stop and a new start.
  rc |= I2CStop(fd);
  rc |= I2CStart(fd);
  rc |= I2CWriteByte(fd, static_cast<uint8_t>(device * 2 + 1));
  // Only the final byte is read with last set; a count of 0 reads nothing.
  for (int i = 0; i < count; i++) rc |= I2CReadByte(fd, i == count - 1, &data[i]);
  rc |= I2CStop(fd);
  return rc ? -1 : 0;
}

// ---------------------------------------------------------------- cross-point switch

int bsp_cfgMindspeedSwitch(int fd, int mode) {
  // Only mode 0 is accepted.
  if (mode != 0) {
    std::puts("--> bsp_cfgMindspeedSwitch() - invalid cfgMode");
    return -1;
  }
  if (HalI2CWrite(fd, MINDSPEED_I2C_DEVICE, MINDSPEED_FIRST_REG, mindspeedDefaultTable, MINDSPEED_TABLE_LEN) != 0)
    return -1;
  std::puts("--> bsp_cfgMindspeedSwitch() - programmed to default");
  return 0;
}

int bsp_dumpMindspeedSwitch(int fd) {
  uint8_t regs[MINDSPEED_TABLE_LEN] = {};
  if (HalI2CRead(fd, MINDSPEED_I2C_DEVICE, MINDSPEED_FIRST_REG, regs, MINDSPEED_TABLE_LEN) != 0) return -1;
  // Indexes are printed relative to MINDSPEED_FIRST_REG.
  for (int i = 0; i < MINDSPEED_TABLE_LEN; i++) std::printf("0x%02x = 0x%02x\n", i, regs[i]);
  std::printf("\n");
  return 0;
}

int bsp_writeMindspeedSwitch(int fd, uint8_t reg, uint8_t value) {
  // reg is an offset from MINDSPEED_FIRST_REG, and the sum wraps at 8 bits.
  return HalI2CWrite(fd, MINDSPEED_I2C_DEVICE, static_cast<uint8_t>(reg + MINDSPEED_FIRST_REG), &value, 1);
}
