// The controller's receive path on an arbitrary byte stream: the first byte
// chooses the piece size the stream arrives in; the reader splits the rest
// into link messages, whose payloads are decoded as results (and read in
// place where they are receive results in the agent's layout, which must
// read the same), until the stream ends or breaks.
#include <algorithm>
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
      Status full = r.decode(m.payload);
      // A receive result read in place reads as the decoder reads it.
      ctl::RecvView v, d;
      if (ctl::viewRecvResult(m.payload, &v)) {
        if (full != E_OK && full != E_NOMEM) __builtin_trap();
        if (full == E_OK) {
          ctl::viewOf(*r.get(), &d);
          if (v.type != d.type || v.skippedResults != d.skippedResults || v.status != d.status ||
              v.startTime != d.startTime || v.endTime != d.endTime || v.timedOut != d.timedOut ||
              v.received != d.received || v.partCount != d.partCount)
            __builtin_trap();
          for (uint32_t i = 0; i < v.partCount && i < ctl::RecvView::MAX_PARTS; ++i)
            if (v.parts[i].kind != d.parts[i].kind || v.parts[i].valid != d.parts[i].valid ||
                !std::equal(v.parts[i].data.begin(), v.parts[i].data.end(), d.parts[i].data.begin(),
                            d.parts[i].data.end()))
              __builtin_trap();
        }
      }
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
