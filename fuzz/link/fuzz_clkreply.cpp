// The clock-sync client's reply handling on an arbitrary datagram: parsed
// as the agent does, then processed against a synchronised pair.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "link/lmclksync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > LM_CLKSYNC_MAX_DATAGRAM) size = LM_CLKSYNC_MAX_DATAGRAM;
  std::vector<uint8_t> dgram(data, data + size);  // exactly the datagram's bytes
  TimeValue t1{};
  uint64_t s = 0;
  if (!lmClkSyncParseReply(dgram.data(), uint32_t(dgram.size()), &t1, &s)) return 0;
  LmClkSyncData d{};
  if (lmClkSyncDataInit(&d) != E_OK) return 0;
  FILE* saved = stdout;
  stdout = fopen("/dev/null", "w");  // the report lines are not wanted here
  TimeValue t4{t1.seconds + 1, 0};
  lmClkSyncCliRecvdReply(&d, &t1, &t4, s);
  lmClkSyncCliRecvdReply(&d, &t1, &t4, s ^ 0x5555555555ull);
  if (stdout) fclose(stdout);
  stdout = saved;
  lmClkSyncDataCleanup(&d);
  return 0;
}
