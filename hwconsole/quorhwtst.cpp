/*
 * Runs the command-line options and the console commands that read and write device registers
 * through bsp_readReg and bsp_writeReg on the shared handle hDevice, treating a return of 1 as
 * success. The global activeConnection picks the path those calls take: option runners set it from
 * their table entry, console handlers use whatever "select" or "halt" left, and the scan, status
 * and test routines change it while holding a ConnectionScope. bsp_scanDevices fills deviceList
 * and deviceRev, which list_devices prints and func_select checks. user_create_menu builds the
 * menu tree and the flat command list that opt_menu hands to menu_execute.
 */
#include "quorhwtst.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "quorhwutil.h"

// bsp_findOpt matches the option string exactly; the entries with no run function (-h, -iface) are
// handled in main. For read and write entries the connection field becomes activeConnection, and
// the format receives the address and then the value.
const bsp_optDef bsp_optDefs[BSP_OPT_COUNT] = {
    {0, "-h", "", "help", nullptr, CONN_TQ4420, nullptr},
    {1, "-rv", "[addr] [numbytes]", "read TQ4420", opt_read, CONN_TQ4420, "read TQ4420 -> 0x%08x = 0x%08x\n"},
    {2, "-wv", "[addr] [data]", "write TQ4420", opt_write, CONN_TQ4420, "write TQ4420 -> 0x%08x = 0x%08x\n"},
    {3, "-rbg", "[addr] [numreg]", "read TQ3310 over GPIO", opt_read, CONN_TQ3310_GPIO,
     "read TQ3310 -> 0x%08x = 0x%08x\n"},
    {4, "-wbg", "[addr] [data]", "write TQ3310 over GPIO", opt_write, CONN_TQ3310_GPIO,
     "write TQ3310 -> 0x%08x = 0x%08x\n"},
    {5, "-rbs", "[addr] [numreg]", "read TQ3310 over SerDes", opt_read, CONN_TQ3310_SERDES,
     "read TQ3310 -> 0x%08x = 0x%08x\n"},
    {6, "-wbs", "[addr] [data]", "write TQ3310 over SerDes", opt_write, CONN_TQ3310_SERDES,
     "write TQ3310 -> 0x%08x = 0x%08x\n"},
    {7, "-rvsp", "[addr] [numreg]", "read TQ4420 SerDesPhy Reg", opt_read, CONN_SERDES_TQ4420,
     "read TQ4420 SerDes Phy Reg -> 0x%08x = 0x%08x\n"},
    {8, "-wvsp", "[addr] [data]", "write TQ4420 SerDesPhy Reg", opt_write, CONN_SERDES_TQ4420,
     "write TQ4420 SerDes Phy Reg -> 0x%08x = 0x%08x\n"},
    {9, "-rbsp", "[addr] [numreg]", "read TQ3310 SerDesPhy Reg", opt_read, CONN_SERDES_TQ3310,
     "read TQ3310 SerDes Phy Reg -> 0x%08x = 0x%08x\n"},
    {10, "-wbsp", "[addr] [data]", "write TQ3310 SerDesPhy Reg", opt_write, CONN_SERDES_TQ3310,
     "write TQ3310 SerDes Phy Reg -> 0x%08x = 0x%08x\n"},
    {11, "-is", "", "init status", opt_initStatus, CONN_TQ4420, nullptr},
    {12, "-sd", "", "scan devices", opt_scanDevices, CONN_TQ4420, nullptr},
    {13, "-tio", "", "perform Interface Test", opt_testIO, CONN_TQ4420, nullptr},
    {14, "-cms", "", "configure mindspeed switch", opt_cfgSwitch, CONN_TQ4420, nullptr},
    {15, "-dms", "", "dump mindspeed switch", opt_dumpSwitch, CONN_TQ4420, nullptr},
    {16, "-wms", "[reg] [data]", "write mindspeed switch reg", opt_writeSwitch, CONN_TQ4420, nullptr},
    {18, "-iface", "[iface]", "select Quor iface number", nullptr, CONN_TQ4420, nullptr},
    {19, "-menu", "", "interactive menu mode", opt_menu, CONN_TQ4420, nullptr},
};

namespace {

// Address step of block commands: words on the TQ4420, registers elsewhere.
uint32_t addrStep() { return activeConnection == CONN_TQ4420 ? 4 : 1; }

uint32_t u32(arg_value_t v) { return static_cast<uint32_t>(v); }
const char* text(arg_value_t v) { return reinterpret_cast<const char*>(v); }

// Reads one line of at most size-1 characters (line end kept). The rest of
// an overlong line is discarded. Returns 0 at end of file, 1 for a line that
// ended with a line end or was cut, 2 for a last line without a line end.
int readFileLine(FILE* f, char* buf, size_t size) {
  if (!std::fgets(buf, static_cast<int>(size), f)) return 0;
  size_t n = std::strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') return 1;
  // A full buffer without a line end means the line was longer; its remainder is drained so the
  // next call starts on a new line.
  if (n == size - 1) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {}
    return 1;
  }
  return std::feof(f) ? 2 : 1;  // short without a line end: the last line, or a NUL inside
}

// Parses a number in C notation (as %i does) into 32 bits on any word size.
bool scanPair(const char* line, uint32_t* a, uint32_t* b) {
  long long x, y;
  // %lli accepts decimal, 0x hex and leading-0 octal; the ", " in the format matches a comma
  // followed by any whitespace, which fits the "0x%08X, 0x%08X" lines func_dev2file writes.
  if (std::sscanf(line, "%lli, %lli", &x, &y) != 2) return false;
  *a = static_cast<uint32_t>(x);
  *b = static_cast<uint32_t>(y);
  return true;
}

// Accepts values whose bits 4 to 15 are clear and whose low nibble is nonzero: 0x3 passes, while
// 0x13 and 0 fail; bits above 15 are not checked.
bool tq3310IdOk(uint32_t v) { return (v & 0xfff0) == 0 && (v & 0xf) != 0; }

// Checks one register pass of the I/O test on a connection; false on any
// difference or failed request.
bool ioPass(int fd, int conn, uint32_t first, uint32_t end, uint32_t step, uint32_t dotEvery,
            uint32_t (*pattern)(uint32_t), const char* failFmt) {
  activeConnection = conn;
  bool ok = true;
  // All writes come before any read, so each readback sees the range after every write of the
  // pass. A failed write marks the pass failed but the loop goes on.
  for (uint32_t a = first; a < end; a += step) {
    if (a % dotEvery == 0) std::puts(".");
    if (bsp_writeReg(fd, a, pattern(a)) != 1) ok = false;
  }
  for (uint32_t a = first; a < end; a += step) {
    if (a % dotEvery == 0) std::puts(".");
    uint32_t v = 0;
    // A failed read skips the comparison; a mismatch prints the address, the read value and the
    // expected value through failFmt.
    if (bsp_readReg(fd, a, &v) != 1) {
      ok = false;
      continue;
    }
    if (v != pattern(a)) {
      std::printf(failFmt, a, v, pattern(a));
      ok = false;
    }
  }
  return ok;
}

}  // namespace

void bsp_showUsage(const char* program) {
  std::puts("Valid invocations are:");
  for (const bsp_optDef& o : bsp_optDefs) {
    // Pads the args column so that option plus args reach a common width and the descriptions line
    // up.
    int width = 21 - static_cast<int>(std::strlen(o.option));
    std::printf("   %s %s %-*s      #  %s\n", program, o.option, width, o.args, o.description);
  }
}

const bsp_optDef* bsp_findOpt(const char* option) {
  for (const bsp_optDef& o : bsp_optDefs)
    if (std::strcmp(option, o.option) == 0) return &o;
  return nullptr;
}

// ---------------------------------------------------------------- command-line options

// Reads on the TQ4420 step by a word and count the second value in bytes
// (default 4: one word); on the register paths they step by one register
// and count registers (default 1).
int opt_read(const bsp_optDef& opt, uint32_t addr, uint32_t count) {
  activeConnection = opt.connection;
  const bool words = opt.connection == CONN_TQ4420;
  // Word reads round the byte count up: count 10 gives (10+3)/4 = 3 reads at addr, addr+4 and
  // addr+8, and count 0 gives one word. The sum is done in 64 bits so a count near 0xffffffff
  // cannot wrap to zero.
  const uint64_t reads = words ? ((count ? count : 4) + 3ull) / 4 : (count ? count : 1);
  const uint32_t step = addrStep();
  for (uint64_t i = 0; i < reads; i++) {
    uint32_t a = addr + static_cast<uint32_t>(i) * step;
    uint32_t v = 0;
    // The first failed read ends the option with -1; the lines already printed stay.
    if (bsp_readReg(hDevice, a, &v) != 1) return -1;
    std::printf(opt.format, a, v);
  }
  return 0;
}

int opt_write(const bsp_optDef& opt, uint32_t addr, uint32_t value) {
  activeConnection = opt.connection;
  // Printed before the write, so the line appears even when the write fails.
  std::printf(opt.format, addr, value);
  return bsp_writeReg(hDevice, addr, value) == 1 ? 0 : -1;
}

int opt_initStatus(const bsp_optDef&, uint32_t, uint32_t) { return bsp_initStatus(hDevice); }

int opt_scanDevices(const bsp_optDef&, uint32_t, uint32_t) { return bsp_scanDevices(hDevice); }

int opt_testIO(const bsp_optDef&, uint32_t, uint32_t) { return bsp_testIO(hDevice, 1); }

int opt_cfgSwitch(const bsp_optDef& opt, uint32_t, uint32_t) {
  activeConnection = opt.connection;
  std::puts("configuring Mindspeed Cross Point Switch (default)");
  return bsp_cfgMindspeedSwitch(hDevice, 0);
}

int opt_dumpSwitch(const bsp_optDef& opt, uint32_t, uint32_t) {
  activeConnection = opt.connection;
  std::puts("dump Mindspeed Cross Point Switch");
  return bsp_dumpMindspeedSwitch(hDevice);
}

// Prints register and value as given; the switch takes their low 8 bits.
int opt_writeSwitch(const bsp_optDef& opt, uint32_t reg, uint32_t value) {
  activeConnection = opt.connection;
  std::printf("write MCPS reg -> 0x%02x = 0x%02x\n", reg, value);
  return bsp_writeMindspeedSwitch(hDevice, static_cast<uint8_t>(reg), static_cast<uint8_t>(value));
}

// The interactive console; ends when the user quits. Its commands report
// their own failures, so it always succeeds.
int opt_menu(const bsp_optDef&, uint32_t, uint32_t) {
  std::puts("\n\n=============== quorhwtst - Console ================");
  // Fetches the current interface name into ifname and reopens the driver on it, replacing the
  // handle main opened.
  bsp_getIface(ifname);
  close(hDevice);
  hDevice = bsp_openDriver(ifname);
  std::printf("--> Device driver %s successfully opened\n", ifname);
  // The menus live until the program exits.
  static cmdlist_t* commandList = cmdlist_new();
  static menu_t* rootMenu = user_create_menu(commandList);
  bsp_scanDevices(hDevice);
  list_devices();
  menu_execute(rootMenu, commandList);
  return 0;
}

// ---------------------------------------------------------------- scan and list

int bsp_scanDevices(int fd) {
  ConnectionScope keep(activeConnection);
  bool failed = false;
  // One register read on a connection; a failed request is remembered.
  auto readOn = [&](int conn, uint32_t addr, uint32_t* value) {
    activeConnection = conn;
    bool ok = bsp_readReg(fd, addr, value) == 1;
    failed |= !ok;
    return ok;
  };

  std::puts("--> checking for TQ4420 device ...");
  uint32_t id = 0;
  // Only the low 16 bits identify the chip (0x0010), and the upper 16 become the revision. If this
  // check fails nothing else is probed, and the result is -1 only when the read itself failed.
  if (!readOn(CONN_TQ4420, VEMO_CHIP_ID, &id) || (id & 0xffff) != 0x0010) {
    std::puts(">>> ERROR - can not read TQ4420 device");
    return failed ? -1 : 0;
  }
  // Bits are only ORed in, so a device found by an earlier scan stays listed.
  deviceList |= (1u << CONN_TQ4420) | (1u << CONN_SERDES_TQ4420);
  deviceRev[0] = id >> 16;
  std::printf("--> TQ4420 device detected, Rev=0x%04x\n", deviceRev[0]);

  std::puts("--> checking for TQ3310 over PTSIO ...");
  uint32_t r0 = 0;
  // A failure here is reported, but probing of the SerDes path continues.
  if (!readOn(CONN_TQ3310_GPIO, 0, &r0) || !tq3310IdOk(r0)) {
    std::puts(">>> ERROR - can not read TQ3310 device over GPIO.");
  } else {
    deviceList |= (1u << CONN_TQ3310_GPIO) | (1u << CONN_SERDES_TQ3310);
    deviceRev[1] = r0 & 0xf;
    std::printf("--> TQ3310 over PTSIO detected, Rev=0x%04x\n", deviceRev[1]);
  }

  uint32_t link = 0;
  // The SerDes path is probed only when this word reads exactly 1 and GPIO register 11 has bit 6
  // (0x40) set; register 11 is read even if the GPIO ID check above failed.
  if (readOn(CONN_TQ4420, VEMO_RFSD_FIFO_DATA, &link) && link == 1) {
    std::printf("--> TQ4420 SerDes locked. addr=0x%08x data=0x%08x\n", VEMO_RFSD_FIFO_DATA, link);
    uint32_t r11 = 0;
    if (readOn(CONN_TQ3310_GPIO, 11, &r11) && (r11 & 0x40)) {
      std::printf("--> TQ3310 SerDes locked. addr=0x%08x data=0x%08x\n", 11u, r11);
      std::puts("--> checking for TQ3310 over SERDES ...");
      uint32_t s0 = 0;
      if (readOn(CONN_TQ3310_SERDES, 0, &s0) && tq3310IdOk(s0)) {
        deviceList |= 1u << CONN_TQ3310_SERDES;
        deviceRev[2] = s0 & 0xf;
        std::printf("--> TQ3310 over SerDes detected, Rev=0x%04x\n", deviceRev[2]);
      } else {
        std::puts(">>> ERROR - can not read TQ3310 device over SerDes.");
      }
    } else {
      std::puts(">>> ERROR - TQ3310 SerDes not locked.");
    }
  } else {
    std::puts(">>> ERROR - TQ4420 SerDes not locked.");
  }
  return failed ? -1 : 0;
}

void list_devices() {
  // Rows are fixed for IDs 0 to 4. ">>>>>" marks activeConnection and "connected" comes from
  // deviceList; only the first three rows show revisions, and the halted note follows mipsHalted,
  // set by func_halt.
  auto mark = [](int id) { return activeConnection == id ? ">>>>>" : "     "; };
  auto status = [](int id) { return deviceList & (1u << id) ? "connected" : "         "; };
  std::printf("\n======== List of Available Connections  ========\n");
  std::puts("connID       connType        status     devRev");
  std::printf("  %i %s       TQ4420       %s   0x%04x %s\n", 0, mark(0), status(0), deviceRev[0],
              mipsHalted ? "<--- MIPS HALTED" : "");
  std::printf("  %i %s   TQ3310_V_GPIO    %s   0x%04x\n", 1, mark(1), status(1), deviceRev[1]);
  std::printf("  %i %s  TQ3310_V_SERDES   %s   0x%04x\n", 2, mark(2), status(2), deviceRev[2]);
  std::printf("  %i %s   SERDES_TQ4420    %s   --NA--\n", 3, mark(3), status(3));
  std::printf("  %i %s   SERDES_TQ3310    %s   --NA--\n", 4, mark(4), status(4));
}

// ---------------------------------------------------------------- tests

int bsp_testIO(int fd, uint32_t iterations) {
  ConnectionScope keep(CONN_TQ4420);
  // Zero iterations run once.
  if (iterations == 0) iterations = 1;
  std::puts("--> Halting MIPs");
  // Writes 1 to VEMO_CCPU_RESET_CTRL, as func_halt does, before any pattern is written.
  bool ok = bsp_writeReg(fd, VEMO_CCPU_RESET_CTRL, 1) == 1;
  for (uint32_t it = 0; it < iterations; it++) {
    std::puts("--> Testing I/O to TQ4420:");
    // The TQ4420 pass covers 1024 words from 0x0c480000 to 0x0c480ffc, with a dot every 0x400
    // bytes (four per loop); the pattern at 0x0c480010 is (0x0c480010*3)>>4 = 0x024d8003.
    ok &= ioPass(
        fd, CONN_TQ4420, 0x0c480000, 0x0c481000, 4, 0x400, [](uint32_t a) { return (a * 3) >> 4; },
        "\n>>> TQ4420 memory I/O failure, addr:0x%08x read:0x%08x expected:0x%08x\n");
    std::puts("--> Test Complete");

    std::puts("--> Testing I/O to TQ3310 via GPIO:");
    // Registers 768 to 895 with pattern r*3333, e.g. 768 gives 2559744; the SerDes pass repeats
    // this with 3113, so the two paths get different values.
    ok &= ioPass(
        fd, CONN_TQ3310_GPIO, 768, 896, 1, 32, [](uint32_t r) { return r * 3333; },
        "\n>>> TQ3310 via GPIO memory I/O failure, addr:0x%04x read:0x%08x expected:0x%08x\n");
    std::puts("--> Test Complete");

    std::puts("--> Testing I/O to TQ3310 via SerDes:");
    ok &= ioPass(
        fd, CONN_TQ3310_SERDES, 768, 896, 1, 32, [](uint32_t r) { return r * 3113; },
        "\n>>> TQ3310 via SerDes memory I/O failure, addr:0x%04x read:0x%08x expected:0x%08x\n");
    if (it + 1 == iterations)
      std::puts("--> Test Complete");
    else
      std::printf("--> Iteration countdown = %i\n", static_cast<int>(iterations - it - 1));
  }
  // ok accumulates over every pass and iteration, so a single failure anywhere fails the test.
  std::printf("%s\n\n", ok ? "--> Test Passed" : ">>> Test Failed");
  return ok ? 0 : -1;
}

int bsp_initStatus(int fd) {
  ConnectionScope keep(CONN_TQ4420);
  bool ok = true;
  // A failed read leaves the word as it was (0) and fails the report.
  auto read = [&](uint32_t address, uint32_t* value) { ok &= bsp_readReg(fd, address, value) == 1; };
  uint32_t reset = 0, ccpu = 0, addr = 0;
  read(VEMO_SOC_RESET, &reset);
  if (reset) std::printf(">> SoC held in Reset.  Reset Word = 0x%08x\n", reset);
  read(VEMO_CCPU_RESET_STATUS, &ccpu);
  if (ccpu & 1) std::puts(">> Embedded CCPU held in Reset");
  read(VEMO_INIT_STATUS_ADDR, &addr);
  // The address is expected in 0x0c000000 to 0x0cffffff; outside that range a warning is printed,
  // but the five words are still read from it.
  if (addr < 0x0c000000 || addr > 0x0cffffff) {
    std::printf(">> Invalid init_statusAddr 0x%08x\n", addr);
    std::puts("   Device Initializaiton not run");
  }
  uint32_t w[5] = {};
  // Reads five consecutive words from addr: status, exception, data, and then the two rfcal words.
  for (uint32_t i = 0; i < 5; i++) read(addr + 4 * i, &w[i]);
  uint32_t status = w[0], exception = w[1];
  // Bit 28 with a zero exception word is success, e.g. status 0x10000000. Otherwise any of bits 12
  // to 19 means suspended, e.g. 0x00003000, and anything else is failure.
  if ((status & (1u << 28)) && exception == 0) {
    std::puts(">> Device Initialization Successful");
  } else if (status & 0x000ff000) {
    std::puts(">> Device Initialization ---> Suspended");
    std::puts("   Device is in an off-line testmode");
  } else {
    std::puts(">> Device Initialization ---> Failure");
  }
  std::printf("  init_statusAddr       : 0x%08x \n", addr);
  std::printf("  init_statusWd         : 0x%08x \n", w[0]);
  std::printf("  init_exceptionWd      : 0x%08x \n", w[1]);
  std::printf("  init_dataWd           : 0x%08x (%i)\n", w[2], static_cast<int>(w[2]));
  std::printf("  rfcal_statusWd        : 0x%08x \n", w[3]);
  std::printf("  rfcal_dataWd          : 0x%08x (%i)\n", w[4], static_cast<int>(w[4]));
  return ok ? 0 : -1;
}

int runAVM(const char* name) {
  FILE* f = std::fopen(name, "r");
  if (!f) {
    std::printf("Couldn't open script file: %s\n", name);
    return -1;
  }
  std::printf("\nProcess transaction file: %s\n", name);
  char line[255];
  int lines = 0, commands = 0, result = 0;
  // The loop stops at the first 0 or 2 from readFileLine, so a final line without a line end is
  // not run.
  for (int kind; (kind = readFileLine(f, line, sizeof line)) == 1;) {
    lines++;
    // Lines holding "//" anywhere, or of 15 characters or fewer, are skipped but still counted in
    // lines.
    if (std::strstr(line, "//") || std::strlen(line) <= 15) continue;
    unsigned addr, data, mask, trans;
    // Each line carries four hex fields: address, data, mask and transaction type. Lines that
    // don't parse are reported and skipped without counting as commands.
    if (std::sscanf(line, "%x %x %x %x", &addr, &data, &mask, &trans) != 4) {
      std::printf("Failed to parse line %i!\n", lines);
      continue;
    }
    commands++;
    // Keeps the low 28 bits, so 0x1c480000 becomes 0x0c480000.
    addr &= 0x0fffffff;
    uint32_t current = 0;
    // The current value is read first, except for a write with mask 0, which needs no old bits.
    if (!(trans <= 1 && mask == 0) && bsp_readReg(hDevice, addr, &current) != 1) {
      std::printf(">>> peek:bsp_readReg failed at line %i\n", lines);
      result = -1;
      break;
    }
    bool mismatch = false;
    switch (trans) {
      case 0:
      case 1:
        // Bits set in mask keep the current value and the rest take data: data 0x12, mask 0xf0 and
        // current 0xab write 0xa2.
        if (bsp_writeReg(hDevice, addr, (data & ~mask) | (current & mask)) != 1) {
          std::printf(">>> poke:bsp_writeReg failed at line %i!\n", lines);
          result = -1;
        }
        break;
      case 2:
      // Compares only the bits outside mask.
      case 4: mismatch = ((current ^ data) & ~mask) != 0; break;
      case 3: break;
      // Type 5 requires current <= data over the unmasked bits.
      case 5: mismatch = (data & ~mask) < (current & ~mask); break;
      // Type 6 requires current >= data over the unmasked bits.
      case 6: mismatch = (current & ~mask) < (data & ~mask); break;
      case 7: {
        bool matched = false;
        // Polls up to 5001 reads, 10 microseconds apart, until the unmasked bits match; a failed
        // read ends the script.
        for (int i = 0; i < 5001 && !matched; i++) {
          if (bsp_readReg(hDevice, addr, &current) != 1) {
            std::printf(">>> peek:bsp_readReg failed at line %i\n", lines);
            result = -1;
            break;
          }
          matched = ((current ^ data) & ~mask) == 0;
          if (!matched) usleep(10);
        }
        mismatch = !matched;
        break;
      }
      default:
        std::printf("%04i addr:0x%08x data:0x%08x mask:0x%08x trans:0x%08x\n", lines, addr, data, mask, trans);
        std::printf("Invalid Transaction at line %i!\n", lines);
        result = -1;
    }
    // Request failures and invalid types stop the script and skip the summary; a mismatch is only
    // printed, and the script goes on.
    if (result != 0) break;
    if (mismatch)
      std::printf("%04i DATA_MIS 0x%02x @ 0x%08x read 0x%08x exp 0x%08x mask 0x%08x\n", lines, trans, addr, current,
                  data, mask);
  }
  std::fclose(f);
  if (result != 0) return result;
  std::printf("\nScript process complete:\n    file_name: %s\n    num lines: %i\n num commands: %i\n\n", name, lines,
              commands);
  return 0;
}

// ---------------------------------------------------------------- command handlers

int32_t func_list(arg_value_t*) {
  list_devices();
  return 0;
}

int32_t func_select(arg_value_t* v) {
  uint32_t id = u32(v[0]);
  // The ID must be below 32 and marked in deviceList by a scan; "-1" converts to 0xffffffff and is
  // rejected.
  if (id < 32 && (deviceList & (1u << id))) {
    activeConnection = static_cast<int>(id);
    std::printf("  Connection ID %i - Selected\n", static_cast<int>(id));
    return 0;
  }
  std::printf("  Invalid connection ID %i - Not Connected\n", static_cast<int>(id));
  return -1;
}

int32_t func_peek(arg_value_t* v) {
  // Reads on whatever connection is active.
  uint32_t addr = u32(v[0]), value = 0;
  if (bsp_readReg(hDevice, addr, &value) != 1) {
    std::puts(">>> peek:bsp_readReg failed");
    return -1;
  }
  std::printf("> 0x%08x  0x%08x\n", addr, value);
  return 0;
}

int32_t func_poke(arg_value_t* v) {
  uint32_t addr = u32(v[0]), value = u32(v[1]);
  if (bsp_writeReg(hDevice, addr, value) != 1) {
    std::puts(">>> poke:bsp_writeReg failed");
    return -1;
  }
  std::printf("> 0x%08x  0x%08x\n", addr, value);
  return 0;
}

int32_t func_dump(arg_value_t* v) {
  uint32_t addr = u32(v[0]), count = u32(v[1]), step = addrStep();
  for (uint32_t i = 0; i < count; i++, addr += step) {
    // Prints four values per row, each row starting with its address. Addresses step by addrStep,
    // so count is in words on TQ4420 and in registers elsewhere.
    if (i % 4 == 0) std::printf("\n> addr:0x%08x data:", addr);
    uint32_t value = 0;
    if (bsp_readReg(hDevice, addr, &value) != 1) {
      std::puts(">>> dump:bsp_readReg failed");  // the failing path has ended the row
      return -1;
    }
    std::printf("  0x%08x", value);
  }
  std::printf("\n");
  return 0;
}

int32_t func_fill(arg_value_t* v) {
  uint32_t addr = u32(v[0]), count = u32(v[1]), value = u32(v[2]), step = addrStep();
  for (uint32_t i = 0; i < count; i++, addr += step) {
    // Stops at the first failed write; the earlier writes stay in place.
    if (bsp_writeReg(hDevice, addr, value) != 1) {
      std::puts(">>> fill:bsp_writeReg failed");
      return -1;
    }
  }
  return 0;
}

int32_t func_dev2file(arg_value_t* v) {
  const char* name = text(v[0]);
  uint32_t addr = u32(v[1]), count = u32(v[2]), step = addrStep();
  FILE* f = std::fopen(name, "w");
  if (!f) {
    std::printf(">>> dumpToFile() Failed to open file for write.  File name = \"%s\"\n", name);
    return -1;
  }
  uint32_t done = 0;
  for (; done < count; done++, addr += step) {
    uint32_t value = 0;
    if (bsp_readReg(hDevice, addr, &value) != 1) {
      std::printf(">>> dumpToFile:bsp_readReg failed on addr=0x%08x\n", addr);
      // On a failed read, the file keeps the lines written so far.
      std::fclose(f);
      return -1;
    }
    // Lines use the "0x%08X, 0x%08X" form that func_file2dev reads back through scanPair.
    std::fprintf(f, "0x%08X, 0x%08X\n", addr, value);
  }
  std::fclose(f);
  std::printf("--> dump_AV complete addrCount=%i\n", static_cast<int>(done));
  return 0;
}

int32_t func_file2dev(arg_value_t* v) {
  const char* name = text(v[0]);
  FILE* f = std::fopen(name, "r");
  if (!f) {
    std::printf(">>> fillFromFile() Failed to open file for read.  File name = \"%s\"\n", name);
    return -1;
  }
  char line[256];
  int lines = 0, writes = 0;
  // Unlike runAVM, this loop also processes a last line without a line end.
  while (readFileLine(f, line, sizeof line) != 0) {
    lines++;
    uint32_t addr, value;
    // Comment lines and lines that don't parse as a pair are skipped silently but still counted in
    // lines.
    if (line[0] == '#' || !scanPair(line, &addr, &value)) continue;
    if (bsp_writeReg(hDevice, addr, value) != 1) {
      std::printf(">>> fillFromFile:bsp_writeReg failed on addr <0x%x>\n", addr);
      std::fclose(f);
      return -1;
    }
    writes++;
  }
  std::fclose(f);
  std::printf("--> fillFromFile() complete lineCount=%i addrCount=%i\n", lines, writes);
  return 0;
}

int32_t func_runAVM(arg_value_t* v) { return runAVM(text(v[0])); }

int32_t func_halt(arg_value_t*) {
  if (activeConnection != CONN_TQ4420) {
    std::puts("--> Switching connection to TQ4420");
    // The connection stays switched after the command returns.
    activeConnection = CONN_TQ4420;
  }
  std::puts("--> Holding CCPU in reset");
  if (bsp_writeReg(hDevice, VEMO_CCPU_RESET_CTRL, 1) != 1) return -1;
  // Set only after a successful write; list_devices shows it against connection 0.
  mipsHalted = 1;
  return 0;
}

int32_t func_initStatus(arg_value_t*) { return bsp_initStatus(hDevice); }

int32_t func_testIO(arg_value_t* v) { return bsp_testIO(hDevice, u32(v[0])); }

// ---------------------------------------------------------------- menus

menu_t* user_create_menu(cmdlist_t* list) {
  menu_t* root = menu_new("===== Corvane BSP Console - Main Menu ====");
  menu_t* conn = menu_new("=== Device Connection Menu - Submenu 1 ===");
  menu_t* access = menu_new("=== Device Access Menu - Submenu 2 ===");
  menu_t* control = menu_new("=== Device Control Menu - Submenu 3 ===");
  menu_t* tests = menu_new("=== Device Test Menu - Submenu 4 ===");
  // The submenus are added first, so they become items 1 to 4 of the main menu, in this order.
  menu_add_submenu(root, conn, "Device Connection");
  menu_add_submenu(root, access, "Device Access Utilities");
  menu_add_submenu(root, control, "Control Access Utilities");
  menu_add_submenu(root, tests, "Tests");

  const char* addrPrompt = "Enter address: ";
  const char* countPrompt = "Enter block length in DWORDS(hex, example 20): ";
  const char* filePrompt = "Enter file name: ";

  cmd_t* c;
  // Each command goes into one submenu, to be picked by number, and into list, whose order sets
  // the help output and cmd_lookup's search order.
  c = cmd_new("list", "List available connections", func_list);
  menu_add_cmd(conn, c, "List available connections");
  cmdlist_append(list, c);
  c = cmd_new("select", "Select active connection", func_select);
  cmd_add_arg(c, ARG_NUM, "device", "Enter connection ID from list of available connections: ");
  menu_add_cmd(conn, c, "Select active connection");
  cmdlist_append(list, c);

  c = cmd_new("peek", "read memory or register", func_peek);
  cmd_add_arg(c, ARG_HEX, "addr", addrPrompt);
  menu_add_cmd(access, c, "read register");
  cmdlist_append(list, c);
  c = cmd_new("poke", "write memory or register", func_poke);
  cmd_add_arg(c, ARG_HEX, "addr", "Enter address");
  cmd_add_arg(c, ARG_HEX, "data", "Enter data value (hex, example 0f0f0f0f): ");
  menu_add_cmd(access, c, "write register");
  cmdlist_append(list, c);
  c = cmd_new("dump", "read memory block or registers", func_dump);
  cmd_add_arg(c, ARG_HEX, "addr", addrPrompt);
  cmd_add_arg(c, ARG_HEX, "count", countPrompt);
  menu_add_cmd(access, c, "dump");
  cmdlist_append(list, c);
  c = cmd_new("fill", "fill memory block or registers", func_fill);
  cmd_add_arg(c, ARG_HEX, "addr", addrPrompt);
  cmd_add_arg(c, ARG_HEX, "count", countPrompt);
  cmd_add_arg(c, ARG_HEX, "value", "Enter fill pattern (hex, example 0f0f0f0f): ");
  menu_add_cmd(access, c, "fill");
  cmdlist_append(list, c);
  c = cmd_new("dev2file", "copy device memory to file", func_dev2file);
  // The file name comes first; a name with blanks must be grouped, e.g. dev2file "my dump"
  // 0c480000 10, where the hex count 10 gives 16 values.
  cmd_add_arg(c, ARG_TEXT, "file name", filePrompt);
  cmd_add_arg(c, ARG_HEX, "addr", "Enter start address: ");
  cmd_add_arg(c, ARG_HEX, "count", countPrompt);
  menu_add_cmd(access, c, "dev2file");
  cmdlist_append(list, c);
  c = cmd_new("file2dev", "load device memory from file", func_file2dev);
  cmd_add_arg(c, ARG_TEXT, "file name", filePrompt);
  menu_add_cmd(access, c, "file2dev");
  cmdlist_append(list, c);
  c = cmd_new("runAVM", "run AVM script", func_runAVM);
  cmd_add_arg(c, ARG_TEXT, "file name", filePrompt);
  menu_add_cmd(access, c, "runAVM");
  cmdlist_append(list, c);

  c = cmd_new("halt", "halt CCPU", func_halt);
  menu_add_cmd(control, c, "halt CCPU");
  cmdlist_append(list, c);

  c = cmd_new("initStatus", "get initialization status", func_initStatus);
  menu_add_cmd(tests, c, "get initialization status");
  cmdlist_append(list, c);
  c = cmd_new("testIO", "test device interfaces", func_testIO);
  cmd_add_arg(c, ARG_NUM, "Iterations", "Enter iterations: ");
  menu_add_cmd(tests, c, "test device interfaces");
  cmdlist_append(list, c);
  return root;
}
