// quorhwtst entry: command-line mode and the interactive console.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "menu.h"
#include "quorhwtst.h"
#include "quorhwutil.h"

// Exit status: 1 for the usage (no option, -h, an unknown option, a bad
// -iface), for a failed driver request and for a test that found a
// difference; 0 otherwise. Opening failures exit with 1 where they happen.
int main(int argc, char** argv) {
  const char* program = argv[0];
  if (argc < 2) {
    bsp_showUsage(program);
    return 1;
  }
  const bsp_optDef* opt = bsp_findOpt(argv[1]);
  if (!opt) {
    std::printf(" Argument '%s' unknown.\n", argv[1]);
    bsp_showUsage(program);
    return 1;
  }
  if (std::strcmp(opt->option, "-h") == 0) {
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
  uint32_t first = 0, second = 0;
  if (argc > 2) parse_u32(argv[2], 0, &first);
  if (argc > 3) parse_u32(argv[3], 0, &second);

  bsp_getIface(ifname);
  hDevice = bsp_openDriver(ifname);
  int rc = 0;
  if (opt->run)
    rc = opt->run(*opt, first, second);
  else
    bsp_showUsage(program);  // -iface followed by more words
  close(hDevice);
  std::fflush(stdout);
  return rc == 0 ? 0 : 1;
}
