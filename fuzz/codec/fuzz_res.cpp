// resDecode on arbitrary bytes.
#include "codec/result.h"
#include "roundtrip.h"

namespace {
struct ResRecord {
  Res r{};
  Status decode(MsgDecoder* d) { return resDecode(&r, d); }
  Status encode(MsgEncoder* e) { return resEncode(&r, e); }
  void cleanup() { resCleanup(&r); }
  // A user-information list of an odd length decodes, but is not encoded.
  bool reencodable() const { return r.type != CMD_GET_USER_INFO || r.getUserInfo.pairs.count % 2 == 0; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzRoundTrip<ResRecord>(data, size); }
