// The clock-sync client's reply handling on an arbitrary datagram: parsed
// as the agent does, then processed against a synchronised pair. Only a
// complete, well-formed reply may be taken: whatever is taken must rebuild
// to exactly the datagram's bytes, and whatever is not leaves zero times.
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

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > LM_CLKSYNC_MAX_DATAGRAM) size = LM_CLKSYNC_MAX_DATAGRAM;
  std::vector<uint8_t> dgram(data, data + size);  // exactly the datagram's bytes
  TimeValue t1{1, 1};
  uint64_t s = 1;
  if (!lmClkSyncParseReply(dgram.data(), uint32_t(dgram.size()), &t1, &s)) {
    check(t1.seconds == 0 && t1.microseconds == 0 && s == 0, "a refused datagram leaves zero times");
    return 0;
  }
  uint8_t built[LM_CLKSYNC_REPLY_SIZE] = {LM_CLKSYNC_TAG_REPLY, 0, 0, 0, LM_CLKSYNC_REPLY_SIZE - 5, 0x8B};
  put32(built + 6, t1.seconds);
  put32(built + 10, t1.microseconds);
  built[14] = 0x88;
  put32(built + 15, uint32_t(s >> 32));
  put32(built + 19, uint32_t(s));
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
