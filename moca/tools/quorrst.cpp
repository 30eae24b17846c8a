// quorrst: holds, releases or resets the MoCA device, restores its default
// static configuration, or issues a MoCA network reset to selected nodes.
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "QuorLib.h"
#include "quortool.h"

namespace {

const char* iface = nullptr;
int g_list = 0;
int g_holdVal = 0;
int g_releaseVal = 0;
int g_restoreVal = 0;
int g_mocaReset_trigger = 0;
// All ones by default, so giving only -s targets every node bit.
uint32_t g_mocaReset_nodemask = 0xffffffffu;
uint32_t g_mocaReset_seconds = 0;
int g_sawError = 0;
QuorIf gQuorCtx;

// Codes 0..7 index the table; any larger code gives "!bad-mr-code!".
const char* quorrst_getMRCodeString(uint32_t code) {
  static const char* const names[] = {
      "MRCODE_LIB_ERROR",     "MRCODE_SUCCESS_PART",  "MRCODE_SUCCESS_NW",   "MRCODE_FAIL_CLEAN",
      "MRCODE_FAIL_UNKNOWN1", "MRCODE_FAIL_UNKNOWN2", "MRCODE_FAIL_TIMEOUT", "MRCODE_FAIL_NO_NODES",
  };
  return code < sizeof names / sizeof names[0] ? names[code] : "!bad-mr-code!";
}

[[noreturn]] void usage(const char* prog) {
  printf(
      "\nUsage: %s [OPTION]...\n\nOptions:\n"
      "-i <iface>                 Select which interface to use\n"
      "-L                         List all quor interfaces\n"
      "-h, --hold                 Holds device in reset\n"
      "-r, --release              Releases device from reset\n"
      "    --restore              Restores to default configuration\n"
      "-m, --nodemask             Do MoCA Reset: select target nodes\n"
      "-s, --seconds              Do MoCA Reset: set time in seconds\n"
      "-?, --help                 Displays this help page\n\n",
      prog);
  exit(1);
}

// Ends a "...done" line: "done" when the library call succeeded, else the
// failure with its result, and exit status 1.
void finish(FILE* out, int32_t ret) {
  if (ret == 0) {
    fputs("done\n", out);
    return;
  }
  fprintf(out, "failed (err=%d)\n", ret);
  QuorLib_Close(&gQuorCtx);
  exit(1);
}

// The exit status for a failed library call: its result when that is a
// valid non-zero status, else 1, so no failure ends with status 0.
int failureStatus(int32_t ret) {
  // Keeps the low 8 bits, the part an exit status carries: -1 gives 255 and 3 gives 3, while 256
  // gives 0 and so becomes 1.
  int st = ret & 0xff;
  return st != 0 ? st : 1;
}

[[noreturn]] void mocaReset() {
  QuorStaticCfg cfg;
  if (QuorLib_GetStaticCfg(&gQuorCtx, 0, &cfg) != 0) {
    puts("Failed to retrieve static configuration");
    exit(1);
  }
  QuorMocaResetReq req{};
  // The reset uses the last operating frequency from the current record (flag 0), converted from
  // its signed field to uint32_t.
  req.frequency = static_cast<uint32_t>(cfg.lof);
  req.node_mask = g_mocaReset_nodemask;
  req.seconds = g_mocaReset_seconds;
  // %04x pads to at least four digits, so the default mask prints as ffffffff.
  printf(" Issuing MoCA Reset with nodemask:0x%04x and seconds:%d\n", g_mocaReset_nodemask,
         static_cast<int32_t>(g_mocaReset_seconds));
  QuorMocaResetRsp rep{};
  int32_t ret = QuorLib_IssueMocaReset(&gQuorCtx, &req, &rep);
  if (ret != 0) {
    fprintf(stderr, "Library call failed with return %d.\n", ret);
    exit(failureStatus(ret));
  }
  printf(" MRCode:                      %d(%s)\n", static_cast<int32_t>(rep.mr_code),
         quorrst_getMRCodeString(rep.mr_code));
  printf(" IssuedNodemask:        0x%04x\n", rep.issued_node_mask);
  // Codes 1 to 3 print the per-node detail. Code 3 then exits 0, while codes 1 and 2 exit 1.
  if (rep.mr_code >= 1 && rep.mr_code <= 3) {
    printf(" TopLastResetStatus:          %d\n", static_cast<int32_t>(rep.top_last_reset_status));
    printf(" \n");
    for (int n = 0; n < 16; ++n) {
      // Scans 16 slots, node ids 0..15, and skips any slot whose status and response are both 255.
      if (rep.last_reset_status[n] == 255 && rep.last_response_code[n] == 255) continue;
      printf("   NodeId:% 2.2d   LastResetStatus: %d   LastResponseCode: %d\n", n,
             static_cast<int32_t>(rep.last_reset_status[n]), static_cast<int32_t>(rep.last_response_code[n]));
    }
    exit(rep.mr_code == 3 ? 0 : 1);
  }
  // Any other code becomes the exit status as it is; for example, 0 exits 0 and 7 exits 7.
  exit(static_cast<int>(rep.mr_code));
}

}  // namespace

int main(int argc, char** argv) {
  quortool::unbufferStdout();
  static const option longopts[] = {
      {"hold", no_argument, nullptr, 'h'},
      {"release", no_argument, nullptr, 'r'},
      {"restore", no_argument, nullptr, 'R'},
      {"nodemask", required_argument, nullptr, 'm'},
      {"seconds", required_argument, nullptr, 's'},
      {"help", no_argument, nullptr, '?'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "i:Lhr?m:s:", longopts, nullptr)) != -1) {
    // Reset on each pass, so an overflow in one -m or -s value is recorded in g_sawError without
    // carrying over to the next option.
    bool overflow = false;
    switch (c) {
      case 'i': iface = optarg; break;
      case 'L': g_list = 1; break;
      case 'h': g_holdVal = 1; break;
      case 'r': g_releaseVal = 1; break;
      // 'R' is absent from the short-option string, so only --restore reaches this case.
      case 'R': g_restoreVal = 1; break;
      case 'm':
        g_mocaReset_trigger = 1;
        g_mocaReset_nodemask = static_cast<uint32_t>(quortool::strtol32(optarg, &overflow));
        if (overflow) g_sawError = 1;
        break;
      case 's':
        g_mocaReset_trigger = 1;
        g_mocaReset_seconds = static_cast<uint32_t>(quortool::strtol32(optarg, &overflow));
        if (overflow) g_sawError = 1;
        break;
      default: usage(argv[0]);
    }
  }

  if (g_list) quortool::listInterfacesAndExit();
  quortool::openOrExit(&gQuorCtx, iface);

  // Parameter errors are reported only after the interface has been opened, and then no action is
  // taken.
  if (g_sawError) {
    printf("Error in parameters.");
    QuorLib_Close(&gQuorCtx);
    return 1;
  }
  // Only one action runs, in this order: hold, release, restore, MoCA reset (-m or -s), and
  // otherwise a full device reset.
  if (g_holdVal) {
    printf("Holding device in reset...");
    finish(stdout, QuorLib_Stop(&gQuorCtx));
  } else if (g_releaseVal) {
    printf("Releasing device from reset...");
    finish(stdout, QuorLib_Start(&gQuorCtx));
  } else if (g_restoreVal) {
    printf("Restoring default configuration...");
    QuorStaticCfg cfg;
    // Flag 1 reads the default record, which is then stored as the current one. A failed read
    // skips the store and reports its own result.
    int32_t ret = QuorLib_GetStaticCfg(&gQuorCtx, 1, &cfg);
    if (ret == 0) ret = QuorLib_SetStaticCfg(&gQuorCtx, &cfg);
    finish(stdout, ret);
  } else if (g_mocaReset_trigger) {
    mocaReset();
  } else {
    fputs("Starting device reset.\n", stderr);
    fputs("This may take a minute or so...", stderr);
    // The LED script's own outcome does not matter to the reset.
    int led = system("/sbin/led-moca ready");
    (void)led;
    // finish writes to stderr here so its result continues the messages above on the same stream.
    finish(stderr, QuorLib_Reset(&gQuorCtx));
  }
  QuorLib_Close(&gQuorCtx);
  return 0;
}
