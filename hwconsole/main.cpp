// quorhwtst entry: command-line mode and the interactive console.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "menu.h"
#include "quorhwtst.h"
#include "quorhwutil.h"

namespace {

// The menus live until the program exits.
cmdlist_t* commandList;
menu_t* rootMenu;

// Command-line register reads and writes; false when a request failed.
bool cliRead(int conn, const char* fmt, uint32_t addr, uint32_t count, uint32_t step) {
  activeConnection = conn;
  for (uint64_t i = 0; i < count; i++) {
    uint32_t a = addr + static_cast<uint32_t>(i) * step;
    uint32_t v = 0;
    if (bsp_readReg(hDevice, a, &v) != 1) return false;
    std::printf(fmt, a, v);
  }
  return true;
}

bool cliWrite(int conn, const char* fmt, uint32_t addr, uint32_t value) {
  activeConnection = conn;
  std::printf(fmt, addr, value);
  return bsp_writeReg(hDevice, addr, value) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  if (argc < 2) {
    bsp_showUsage(program);
    return 1;
  }
  const bsp_optDef* opt = nullptr;
  for (const bsp_optDef& o : bsp_optDefs)
    if (std::strcmp(argv[1], o.option) == 0) opt = &o;
  if (!opt) {
    std::printf(" Argument '%s' unknown.\n", argv[1]);
    bsp_showUsage(program);
    return 1;
  }
  if (opt->id == 0) {
    bsp_showUsage(program);
    return 1;
  }
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-iface") != 0) continue;
    if (i + 1 >= argc || std::strlen(argv[i + 1]) >= static_cast<size_t>(IFNAME_LEN)) {
      bsp_showUsage(program);
      return 1;
    }
    std::strcpy(ifname, argv[i + 1]);
    bsp_setIface(ifname);
    if (argc == 3) return 0;
    break;
  }
  uint32_t v1 = 0, v2 = 0;
  if (argc > 2) parse_u32(argv[2], 0, &v1);
  if (argc > 3) parse_u32(argv[3], 0, &v2);

  bsp_getIface(ifname);
  hDevice = bsp_openDriver(ifname);

  bool ok = true;
  switch (opt->id) {
    case 1: {
      uint32_t bytes = v2 ? v2 : 4;
      ok = cliRead(CONN_TQ4420, "read TQ4420 -> 0x%08x = 0x%08x\n", v1, (bytes + 3ull) / 4, 4);
      break;
    }
    case 3: ok = cliRead(CONN_TQ3310_GPIO, "read TQ3310 -> 0x%08x = 0x%08x\n", v1, v2 ? v2 : 1, 1); break;
    case 5: ok = cliRead(CONN_TQ3310_SERDES, "read TQ3310 -> 0x%08x = 0x%08x\n", v1, v2 ? v2 : 1, 1); break;
    case 7:
      ok = cliRead(CONN_SERDES_TQ4420, "read TQ4420 SerDes Phy Reg -> 0x%08x = 0x%08x\n", v1, v2 ? v2 : 1, 1);
      break;
    case 9:
      ok = cliRead(CONN_SERDES_TQ3310, "read TQ3310 SerDes Phy Reg -> 0x%08x = 0x%08x\n", v1, v2 ? v2 : 1, 1);
      break;
    case 2: ok = cliWrite(CONN_TQ4420, "write TQ4420 -> 0x%08x = 0x%08x\n", v1, v2); break;
    case 4: ok = cliWrite(CONN_TQ3310_GPIO, "write TQ3310 -> 0x%08x = 0x%08x\n", v1, v2); break;
    case 6: ok = cliWrite(CONN_TQ3310_SERDES, "write TQ3310 -> 0x%08x = 0x%08x\n", v1, v2); break;
    case 8: ok = cliWrite(CONN_SERDES_TQ4420, "write TQ4420 SerDes Phy Reg -> 0x%08x = 0x%08x\n", v1, v2); break;
    case 10: ok = cliWrite(CONN_SERDES_TQ3310, "write TQ3310 SerDes Phy Reg -> 0x%08x = 0x%08x\n", v1, v2); break;
    case 11: bsp_initStatus(hDevice); break;
    case 12: bsp_scanDevices(hDevice); break;
    case 13: ok = bsp_testIO(hDevice, 1) == 0; break;
    case 14:
      activeConnection = CONN_TQ4420;
      std::puts("configuring Mindspeed Cross Point Switch (default)");
      ok = bsp_cfgMindspeedSwitch(hDevice, 0) == 0;
      break;
    case 15:
      activeConnection = CONN_TQ4420;
      std::puts("dump Mindspeed Cross Point Switch");
      ok = bsp_dumpMindspeedSwitch(hDevice) == 0;
      break;
    case 16:
      activeConnection = CONN_TQ4420;
      std::printf("write MCPS reg -> 0x%02x = 0x%02x\n", v1 & 0xff, v2 & 0xff);
      ok = bsp_writeMindspeedSwitch(hDevice, static_cast<uint8_t>(v1), static_cast<uint8_t>(v2)) == 0;
      break;
    case 19: {
      std::puts("\n\n=============== quorhwtst - Console ================");
      bsp_getIface(ifname);
      close(hDevice);
      hDevice = bsp_openDriver(ifname);
      std::printf("--> Device driver %s successfully opened\n", ifname);
      commandList = cmdlist_new();
      rootMenu = user_create_menu(commandList);
      bsp_scanDevices(hDevice);
      list_devices();
      menu_execute(rootMenu, commandList);
      break;
    }
    default: bsp_showUsage(program); break;
  }
  close(hDevice);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
