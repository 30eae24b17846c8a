// cmdDecode on arbitrary bytes.
#include "codec/cmd.h"
#include "roundtrip.h"

namespace {
// Fits fuzzRoundTrip's record contract; reencodable is always true, so every decoded Cmd must
// re-encode, decode again and re-encode identically.
struct CmdRecord {
  Cmd c{};
  Status decode(MsgDecoder* d) { return cmdDecode(&c, d); }
  Status encode(MsgEncoder* e) { return cmdEncode(&c, e); }
  // fuzzRoundTrip calls this on each decoded copy before returning.
  void cleanup() { cmdCleanup(&c); }
  bool reencodable() const { return true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzRoundTrip<CmdRecord>(data, size); }
