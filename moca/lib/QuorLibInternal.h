// Shared by the QuorLib family sources: the common request pattern.
#ifndef QUOR_LIB_INTERNAL_H
#define QUOR_LIB_INTERNAL_H

#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "QuorLib.h"

namespace quor {

// A request payload: up to five argument words, the immediate form, or a
// caller's block.
struct Payload {
  uint32_t words[5]{};
  uint32_t len = 0;  // bytes; 0 = immediate form (words[0])
  const void* block = nullptr;
};

inline Payload imm(uint32_t value = 0) {
  Payload p;
  p.words[0] = value;
  return p;
}

inline Payload args(std::initializer_list<uint32_t> w) {
  Payload p;
  uint32_t n = 0;
  for (uint32_t v : w) p.words[n++] = v;
  p.len = n * 4;
  return p;
}

inline Payload block(const void* data, uint32_t len) {
  Payload p;
  p.block = data;
  p.len = len;
  return p;
}

// Sends one request and receives the reply into out (outCap bytes).
inline int32_t call(QuorIf* h, uint32_t cmd, const Payload& p, void* out = nullptr, uint32_t outCap = 0) {
  QuorLioRequest req{};
  if (p.block != nullptr) {
    req.in = p.block;
    req.in_len = p.len;
  } else if (p.len == 0) {
    req.in = QUOR_LIO_IMM(p.words[0]);
  } else {
    req.in = p.words;
    req.in_len = p.len;
  }
  req.out = out;
  req.out_cap = outCap;
  return QuorLio_SendCmd(h, cmd, &req);
}

// How a reply reaches the caller's record.
enum class Copy {
  OnSuccess,  // only when the result is 0
  Always,     // also on failure (then the zeroed reply area)
};

// The common pattern for an operation whose reply is a record of its own:
// handle and record required, zeroed local reply area, copy by rule.
template <typename Rec>
int32_t fetch(QuorIf* h, uint32_t cmd, const Payload& p, Rec* out, Copy rule) {
  if (h == nullptr || out == nullptr) return -1;
  Rec reply{};
  const int32_t r = call(h, cmd, p, &reply, sizeof reply);
  if (r == 0 || rule == Copy::Always) *out = reply;
  return r;
}

}  // namespace quor

// The product's one allocation-failure hook, shared with the agent's memory
// operations: test builds link tests/support/memfault, which defines it and
// fails chosen allocations; products leave it out, so the weak reference is
// null and nothing is checked.
extern "C" bool vxMemFaultHit(void) __attribute__((weak));

namespace quor {

// A zeroed heap area for the larger records, freed on every path; null when
// no memory is left.
inline std::unique_ptr<unsigned char[]> area(size_t n) {
  if (vxMemFaultHit != nullptr && vxMemFaultHit()) return nullptr;
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[n]());
}

inline uint32_t mcastCount(const QuorMcastCfg& cfg) {
  uint32_t n = 0;
  while (n < QUOR_MCAST_ENTRIES && cfg.addr_high[n] != 0) ++n;
  return n;
}

}  // namespace quor

#endif  // QUOR_LIB_INTERNAL_H
