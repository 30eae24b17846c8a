// netimpair's input paths: frames from the wire (classification and every
// kind of match) and the impairment and match texts of its command line.
// The first byte picks the path. A frame's payload must lie inside it; a
// parsed impairment must give delays that are finite and not negative.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "impair.h"

using namespace netimpair;

namespace {

// A broken invariant is a crash: libFuzzer keeps the input, the stack
// trace names the line.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  std::string error;
  switch (data[0] % 3) {
    case 0: {
      FrameInfo fi = classifyFrame(rest);
      require(fi.payloadOffset + fi.payloadLen <= rest.size());
      require(!fi.hasPorts || fi.ipv4);
      const Match matches[] = {{Match::Ipv4, {}}, {Match::Udp, {}}, {Match::UdpPorts, {5001, 9876}}};
      for (const Match& m : matches) require(!frameMatches(m, fi) || fi.ipv4);
      break;
    }
    case 1: {
      Impairment imp;
      if (!parseImpairment(text, imp, error)) {
        require(!error.empty());
        break;
      }
      Direction dir;
      directionInit(dir, imp, size, 0);
      for (int i = 0; i < 16; i++) {
        Decision d = directionNext(dir);
        require(d.lost || (std::isfinite(d.delayMs) && d.delayMs >= 0));
      }
      break;
    }
    case 2: {
      Match m;
      require(parseMatch(text, m, error) == error.empty());
      require(m.kind != Match::UdpPorts || !m.ports.empty());
      break;
    }
  }
  return 0;
}
