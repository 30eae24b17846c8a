// Shared body of the codec fuzz targets: decode the input as one record;
// whatever decodes must re-encode, decode again and re-encode to the same
// bytes. Any mismatch aborts (a crash for libFuzzer).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"
#include "runtime/buf.h"

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Record must provide: Status decode(MsgDecoder*), Status encode(MsgEncoder*),
// void cleanup(), bool reencodable() (false for records the encoder refuses
// by design).
template <class Record>
int fuzzRoundTrip(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  Buf in;
  bufInit(&in);
  if (size) FUZZ_CHECK(bufAppendMem(&in, data, uint32_t(size)) == E_OK);
  MsgDecoder d = msgDecoderOn(&in);
  Record first;
  Status st = first.decode(&d);
  FUZZ_CHECK(d.position <= size);
  FUZZ_CHECK(d.depth == 0);
  if (st == E_OK) FUZZ_CHECK(!d.malformed);
  if (st == E_OK && first.reencodable()) {
    Buf once, twice;
    bufInit(&once);
    bufInit(&twice);
    {
      MsgStackEncoder e(&once);
      FUZZ_CHECK(first.encode(e.get()) == E_OK);
      FUZZ_CHECK(e.enc.open.count == 0);
    }
    MsgDecoder d2 = msgDecoderOn(&once);
    Record second;
    FUZZ_CHECK(second.decode(&d2) == E_OK);
    FUZZ_CHECK(d2.position == bufGetLength(&once));
    {
      MsgStackEncoder e(&twice);
      FUZZ_CHECK(second.encode(e.get()) == E_OK);
    }
    FUZZ_CHECK(bufGetLength(&once) == bufGetLength(&twice));
    FUZZ_CHECK(std::memcmp(bufGetData(&once), bufGetData(&twice), bufGetLength(&once)) == 0);
    second.cleanup();
    bufCleanup(&once);
    bufCleanup(&twice);
  }
  first.cleanup();
  bufCleanup(&in);
  return 0;
}
