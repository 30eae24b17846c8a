// Fuzz target for the library's reply parsing: arbitrary reply bytes for
// the FMR, DD, bridge-table and password operations (through the real
// channel code, over a socket pair), and the FMR/DD unpacking directly.
//
// Input: byte 0 selects the case; byte 1 bit 0 sends raw datagrams (the
// header comes from the input too) instead of well-formed replies; the rest
// is split into replies at the lengths the operation expects.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "QuorLib.h"

namespace {

struct Pair {
  int lib = -1, daemon = -1;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return;
    lib = sv[0];
    daemon = sv[1];
    // Never block: a missing reply makes the library's recv fail.
    ::fcntl(lib, F_SETFL, O_NONBLOCK);
    ::fcntl(daemon, F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    if (lib >= 0) ::close(lib);
    if (daemon >= 0) ::close(daemon);
  }
};

// Queues replies for the next requests of a handle whose counter is seq.
void queue(const Pair& p, uint32_t seq, const uint8_t* data, size_t size, size_t replyLen, size_t maxReplies,
           bool raw) {
  for (size_t i = 0; i < maxReplies && size > 0; ++i) {
    std::vector<uint8_t> d;
    const size_t n = raw ? (size < 8448 + 64 ? size : 8448 + 64) : (size < replyLen ? size : replyLen);
    if (!raw) {
      QuorLioHeader h{};
      h.magic = QUOR_LIO_MAGIC;
      h.seq = seq + 1 + static_cast<uint32_t>(i);
      h.out_len = static_cast<uint32_t>(n);
      h.status = 0;
      d.resize(sizeof h);
      std::memcpy(d.data(), &h, sizeof h);
    }
    d.insert(d.end(), data, data + n);
    if (::send(p.daemon, d.data(), d.size(), 0) < 0) return;
    data += n;
    size -= n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t which = data[0] % 6;
  const bool raw = (data[1] & 1) != 0;
  data += 2;
  size -= 2;

  if (which == 4 || which == 5) {  // direct unpacking
    std::vector<uint32_t> words((size + 3) / 4 + 104, 0);
    std::memcpy(words.data(), data, size);
    if (which == 4) {
      QuorFmrReport r;
      QuorLib_ParseFmrResponse(1 + (size & 1), words.data(), &r);
    } else {
      QuorDdReport r;
      QuorLib_ParseDdResponse(words.data(), static_cast<uint32_t>((size + 3) / 4), &r);
    }
    return 0;
  }

  Pair p;
  if (p.lib < 0) return 0;
  QuorIf h{};
  h.sock = p.lib;
  h.seq = 100;
  switch (which) {
    case 0: {
      queue(p, h.seq, data, size, QUOR_FMR_REPLY_SIZE, 1, raw);
      QuorFmrReport r;
      QuorLib_GetFmrInfo(&h, 0, 1 + (size & 1), &r);
      break;
    }
    case 1: {
      queue(p, h.seq, data, size, QUOR_DD_REPLY_SIZE, 1, raw);
      QuorDdReport r;
      QuorLib_GetDdInfo(&h, 1, &r);
      break;
    }
    case 2: {
      queue(p, h.seq, data, size, 260, 16, raw);
      QuorBridgeEntry e[QUOR_BRIDGE_TABLE_MAX];
      uint32_t count = 0;
      QuorLib_GetBridgeTable(&h, 0, 0, &count, e);
      if (count > QUOR_BRIDGE_TABLE_MAX) __builtin_trap();
      break;
    }
    case 3: {
      queue(p, h.seq, data, size, 24, 1, raw);
      QuorPassword pw;
      if (QuorLib_GetSecPassword(&h, &pw) == 0 && std::strlen(pw.text) > 17) __builtin_trap();
      break;
    }
  }
  return 0;
}
