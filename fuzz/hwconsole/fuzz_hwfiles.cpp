// Transaction scripts and file2dev files of any content. No device is
// selected (every register access fails), so only the line reading and
// parsing run up to the first access.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "quorhwtst.h"
#include "quorhwutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char path[64] = "";
  if (!path[0]) {
    if (!std::freopen("/dev/null", "w", stdout)) std::perror("stdout");
    std::snprintf(path, sizeof path, "/tmp/fuzz_hwfiles.%d", static_cast<int>(getpid()));
  }
  FILE* f = std::fopen(path, "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  activeConnection = 99;
  runAVM(path);
  arg_value_t args[CMD_MAX_ARGS] = {reinterpret_cast<arg_value_t>(path)};
  func_file2dev(args);
  unlink(path);
  return 0;
}
