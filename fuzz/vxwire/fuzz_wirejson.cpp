// vxwire's JSON-to-record converters on arbitrary JSON text. The first byte
// picks the record (command, result, configuration value, link message),
// the rest is the JSON. Whatever converts must encode, decode back, convert
// to JSON and from it again, and encode to the same bytes. The converters
// may refuse only with WireJsonError: any other exception is a fault.
#include <cstring>

#include "../codec/roundtrip.h"
#include "wirejson.h"

namespace {

template <class Record>
void roundTrip(const json& j) {
  Record first;
  try {
    first.fromJson(j);
  } catch (const WireJsonError&) {
    first.cleanup();
    return;
  }
  Buf once, twice;
  bufInit(&once);
  bufInit(&twice);
  Status st;
  {
    MsgStackEncoder e(&once);
    st = first.encode(e.get());
  }
  if (st == E_OK) {
    MsgDecoder d = msgDecoderOn(&once);
    Record back;
    FUZZ_CHECK(back.decode(&d) == E_OK);
    FUZZ_CHECK(d.position == bufGetLength(&once));
    const json view = back.toJson();
    Record again;
    try {
      again.fromJson(view);
    } catch (const WireJsonError& e) {
      std::fprintf(stderr, "%s\n%s\n", view.dump().c_str(), e.what());
      FUZZ_CHECK(!"the JSON view of a record converts back");
    }
    {
      MsgStackEncoder e(&twice);
      FUZZ_CHECK(again.encode(e.get()) == E_OK);
    }
    FUZZ_CHECK(bufGetLength(&once) == bufGetLength(&twice));
    FUZZ_CHECK(std::memcmp(bufGetData(&once), bufGetData(&twice), bufGetLength(&once)) == 0);
    again.cleanup();
    back.cleanup();
  }
  bufCleanup(&once);
  bufCleanup(&twice);
  first.cleanup();
}

struct CmdRec {
  Cmd c{};
  void fromJson(const json& j) { cmdFromJson(j, &c); }
  json toJson() const { return cmdToJson(c); }
  Status encode(MsgEncoder* e) { return cmdEncode(&c, e); }
  Status decode(MsgDecoder* d) { return cmdDecode(&c, d); }
  void cleanup() { cmdCleanup(&c); }
};

struct ResRec {
  Res r{};
  void fromJson(const json& j) { resFromJson(j, &r); }
  json toJson() const { return resToJson(r); }
  Status encode(MsgEncoder* e) { return resEncode(&r, e); }
  Status decode(MsgDecoder* d) { return resDecode(&r, d); }
  void cleanup() { resCleanup(&r); }
};

struct CfgRec {
  CfgVal v{};
  void fromJson(const json& j) { cfgValFromJson(j, &v); }
  json toJson() const { return cfgValToJson(v); }
  Status encode(MsgEncoder* e) { return cfgValEncode(&v, e); }
  Status decode(MsgDecoder* d) { return cfgValDecode(&v, d); }
  void cleanup() {}
};

struct LmRec {
  LmMsg* m = nullptr;
  LmRec() { FUZZ_CHECK(lmMsgNew(&m) == E_OK); }
  void fromJson(const json& j) { lmMsgFromJson(j, m); }
  json toJson() const { return lmMsgToJson(*m); }
  Status encode(MsgEncoder* e) { return lmMsgEncode(m, e); }
  Status decode(MsgDecoder* d) { return lmMsgDecode(m, d); }
  void cleanup() {
    lmMsgDelete(m);
    m = nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1u << 16) return 0;
  const json j = json::parse(data + 1, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  switch (data[0] % 4) {
    case 0: roundTrip<CmdRec>(j); break;
    case 1: roundTrip<ResRec>(j); break;
    case 2: roundTrip<CfgRec>(j); break;
    default: roundTrip<LmRec>(j); break;
  }
  return 0;
}
