// quormem: dumps and writes MoCA device memory through the management
// daemon, and runs memory transaction scripts.
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QuorLib.h"
#include "quortool.h"
#include "scripts.h"

namespace {

QuorIf g_QuorIf;  // the library handle
int dump_mem = 0;
int set_mem = 0;
int g_list = 0;

// A 1 MiB cap on -l, because dump allocates length + 4 bytes up front.
constexpr int32_t kMaxDumpLength = 1 << 20;

[[noreturn]] void usage(const char* prog) {
  printf(
      "Usage: %s [OPTION]...\n\nOptions:\n"
      "-i <iface>                 Selects Quor interface to use\n"
      "-L                         Lists all Quor interfaces\n"
      "-f, --file                 Writes memory from a script file\n"
      "-r, --read                 Read memory\n"
      "-w, --write                Write memory\n"
      "-o, --offset=VALUE         Offset for read/write\n"
      "-l, --length=VALUE         Length in bytes to read\n"
      "-v, --value=VALUE          Value to write\n"
      "-?, --help                 Displays this help page\n\n",
      prog);
  exit(1);
}

// Prints `length` bytes read at `offset`: 16 bytes a line as four words,
// then a last line with the remaining words and bytes.
int dump(uint32_t offset, int32_t length) {
  std::vector<uint8_t> buf(static_cast<size_t>(length) + 4);
  if (QuorLib_ReadMem(&g_QuorIf, offset, buf.data(), static_cast<uint32_t>(length)) != 0) {
    puts("\nQuorLib_ReadMem Failed!");
    return 1;
  }
  // Reads each word through memcpy rather than by casting the byte buffer.
  auto word = [&](size_t at) {
    uint32_t w;
    memcpy(&w, buf.data() + at, 4);
    return w;
  };
  uint32_t addr = offset;
  size_t at = 0;
  const size_t len = static_cast<size_t>(length);
  // Example: length 22 from offset 0x100 prints one full line at 0x100, then a line at 0x110 with
  // one word and the two remaining bytes as hex pairs with no space between them. at never exceeds
  // len, so len - at cannot wrap.
  for (; len - at >= 16; at += 16, addr += 16)
    printf("%08x ... %08x %08x %08x %08x \n", addr, word(at), word(at + 4), word(at + 8), word(at + 12));
  if (at < len) {
    printf("%08x ... ", addr);
    for (; len - at >= 4; at += 4) printf("%08x ", word(at));
    for (; at < len; ++at) printf("%02x", buf[at]);
  }
  printf("\n");
  return 0;
}

int writeWord(uint32_t offset, uint32_t value) {
  // Writes the 4 bytes of value in host byte order at offset, which -o has already required to be
  // a multiple of 4.
  if (QuorLib_WriteMem(&g_QuorIf, offset, &value, 4) != 0) {
    puts("Bad Entry!");
    return 1;
  }
  printf("%08x ... %08x\n", offset, value);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quortool::unbufferStdout();
  static const option longopts[] = {
      {"read", no_argument, nullptr, 'r'},         {"write", no_argument, nullptr, 'w'},
      {"length", required_argument, nullptr, 'l'}, {"offset", required_argument, nullptr, 'o'},
      {"value", required_argument, nullptr, 'v'},  {"file", required_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, '?'},         {nullptr, 0, nullptr, 0},
  };
  const char* ifname = nullptr;
  const char* script = nullptr;
  uint32_t offset = 0;
  int32_t length = 4;
  uint32_t value = 0;
  int c;
  while ((c = getopt_long(argc, argv, "rwl:o:v:i:f:L?", longopts, nullptr)) != -1) {
    switch (c) {
      case 'r':
        if (set_mem) quortool::modeConflictExit();
        dump_mem = 1;
        break;
      case 'w':
        if (dump_mem) quortool::modeConflictExit();
        set_mem = 1;
        break;
      case 'l':
        // The length sizes the dump buffer: refuse what no dump needs.
        if (!quortool::parseDec32(optarg, &length) || length < 0 || length > kMaxDumpLength) usage(argv[0]);
        break;
      case 'o':
        if (!quortool::parseHex32(optarg, &offset)) usage(argv[0]);
        // Example: 0x10 passes, while 0x12 exits with status 1 before the interface is opened.
        if (offset % 4 != 0) {
          printf("\nMem offset must be word indexed (0x4, 0x8, 0xC, 0x10...)\n");
          exit(1);
        }
        break;
      case 'v':
        if (!quortool::parseHex32(optarg, &value)) usage(argv[0]);
        break;
      case 'i': ifname = optarg; break;
      case 'f': script = optarg; break;
      case 'L': g_list = 1; break;
      default: usage(argv[0]);
    }
  }

  if (g_list) quortool::listInterfacesAndExit();
  memset(&g_QuorIf, 0, sizeof g_QuorIf);
  quortool::openOrExit(&g_QuorIf, ifname);

  int status;
  // Precedence is -r, then -w, then -f. -l and -v matter only to the mode that uses them, and with
  // none of the three modes usage exits with status 1.
  if (dump_mem)
    status = dump(offset, length);
  else if (set_mem)
    status = writeWord(offset, value);
  else if (script != nullptr)
    status = scripts_process(&g_QuorIf, script) == 0 ? 0 : 1;
  else
    usage(argv[0]);
  QuorLib_Close(&g_QuorIf);
  return status;
}
