// cfgValDecode on arbitrary bytes.
#include "codec/cfgval.h"
#include "roundtrip.h"

namespace {
// Fits fuzzRoundTrip's record contract; reencodable is always true, so any CfgVal that decodes
// must re-encode to identical bytes.
struct CfgRecord {
  CfgVal v{};
  Status decode(MsgDecoder* d) { return cfgValDecode(&v, d); }
  Status encode(MsgEncoder* e) { return cfgValEncode(&v, e); }
  // A CfgVal is given no cleanup call here.
  void cleanup() {}
  bool reencodable() const { return true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzRoundTrip<CfgRecord>(data, size); }
