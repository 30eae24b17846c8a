// The clock-sync client's reply handling on an arbitrary datagram: parsed
// as the agent does, then processed against a synchronised pair. Only a
// complete, well-formed reply may be taken: whatever is taken must rebuild
// (as a controller builds it) to exactly the datagram's bytes, and whatever
// is not leaves zero times. The same datagram read as a request, as a
// controller does: a request that parses gets a reply that the agent reads
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/lmclksync.h"

namespace {
void check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > LM_CLKSYNC_MAX_DATAGRAM) size = LM_CLKSYNC_MAX_DATAGRAM;
  std::vector<uint8_t> dgram(data, data + size);  // exactly the datagram's bytes
  TimeValue asked{};
  if (lmClkSyncParseRequest(dgram.data(), uint32_t(dgram.size()), &asked) == E_OK) {
    uint8_t rep[LM_CLKSYNC_REPLY_SIZE];
    TimeValue echoed{};
    uint64_t at = 0;
    check(lmClkSyncBuildReply(rep, &asked, 0x0123456789ABCDEFull) == E_OK, "a reply is built for a request");
    check(lmClkSyncParseReply(rep, sizeof rep, &echoed, &at), "the agent takes the reply");
    check(echoed.seconds == asked.seconds && echoed.microseconds == asked.microseconds && at == 0x0123456789ABCDEFull,
          "the reply echoes the request's time and carries the controller's");
  }
  TimeValue t1{1, 1};
  uint64_t s = 1;
  if (!lmClkSyncParseReply(dgram.data(), uint32_t(dgram.size()), &t1, &s)) {
    check(t1.seconds == 0 && t1.microseconds == 0 && s == 0, "a refused datagram leaves zero times");
    return 0;
  }
  uint8_t built[LM_CLKSYNC_REPLY_SIZE];
  check(lmClkSyncBuildReply(built, &t1, s) == E_OK, "the taken times rebuild a reply");
  check(size == sizeof built && std::memcmp(built, dgram.data(), size) == 0, "a taken reply is the whole datagram");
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
