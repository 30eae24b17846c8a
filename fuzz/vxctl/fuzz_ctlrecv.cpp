// The controller's receive path on an arbitrary byte stream: the first byte
// chooses the piece size the stream arrives in; the reader splits the rest
// into link messages, whose payloads are decoded as results, until the
// stream ends or breaks.
#include <cstddef>
#include <cstdint>

#include "link.h"
#include "records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = size_t(data[0]) + 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  ctl::MessageReader reader;
  for (size_t off = 0; off < stream.size(); off += piece) {
    reader.append(stream.subspan(off, std::min(piece, stream.size() - off)));
    ctl::Message m;
    Status st;
    while ((st = reader.next(&m)) == E_OK || st == E_BADMSG) {
      if (st != E_OK) continue;
      ctl::Result r;
      r.decode(m.payload);
    }
    if (st != E_AGAIN) {
      // A broken stream stays broken, whatever follows.
      if (reader.next(&m) != st) __builtin_trap();
      return 0;
    }
    if (reader.buffered() > stream.size()) __builtin_trap();
  }
  return 0;
}
