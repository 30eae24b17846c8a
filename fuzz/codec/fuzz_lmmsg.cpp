// lmMsgDecode on arbitrary bytes, as the link manager feeds it: only once
// the message is complete. The payload is also decoded as a command and as
// a result, as the two ends of the link do.
#include "codec/cmd.h"
#include "codec/result.h"
#include "link/lmmsg.h"
#include "roundtrip.h"

namespace {
struct LmRecord {
  LmMsg m{LM_MSG_VERSION, LM_MSG_SID_NONE, LM_MSG_SID_NONE, {}};
  LmRecord() { bufInit(&m.payload); }
  Status decode(MsgDecoder* d) {
    if (msgDecoderGetMissingSize(d, bufGetLength(d->buffer)) != 0) return E_AGAIN;
    Status st = lmMsgDecode(&m, d);
    if (st == E_OK && m.version == LM_MSG_VERSION) {
      Cmd c{};
      cmdDecodeBuf(&c, &m.payload);
      cmdCleanup(&c);
      Res r{};
      MsgDecoder pd = msgDecoderOn(&m.payload);
      resDecode(&r, &pd);
      resCleanup(&r);
    }
    return st;
  }
  Status encode(MsgEncoder* e) { return lmMsgEncode(&m, e); }
  void cleanup() { bufCleanup(&m.payload); }
  // Other versions decode to no fields; this end writes only version 1.
  bool reencodable() const { return m.version == LM_MSG_VERSION; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzRoundTrip<LmRecord>(data, size); }
