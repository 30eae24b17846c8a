// vxwire's JSON views under libFuzzer. The first byte picks the mode:
//   0-3  the rest is JSON of a command, result, configuration value or link
//        message. Whatever converts must encode, decode back, convert to
//        JSON and from it again, and encode to the same bytes. The
//        converters may refuse only with WireJsonError: any other exception
//        is a fault.
//   4-8  the rest is bytes: a link message as sent by the controller or by
//        the agent, a command, a result or a configuration value.
// In both, what vxwire decode prints for an element that the agent would
// write the same way must encode back to the element's bytes; a link
// message's payload beside its decoded record always does.

#include "../codec/roundtrip.h"
#include "records.h"
#include "wirejson.h"

namespace {

using ctl::Buffer;

bool operator==(const Buffer& a, const Buffer& b) { return a.bytes() == b.bytes(); }

// The view vxwire prints for the element in bytes encodes back to them.
void viewEncodesBack(WireAs as, WireFrom from, Buffer& bytes) {
  MsgDecoder d = msgDecoderOn(bytes.get());
  json view;
  wireDecodeElement(as, from, &d, &view);
  FUZZ_CHECK(d.position == bufGetLength(bytes.get()));
  FUZZ_CHECK(!view.contains("error"));  // the agent's own encoding decodes
  Buffer again;
  try {
    wireEncodeElement(as, from, view, again.get());
  } catch (const WireJsonError& e) {
    std::fprintf(stderr, "%s\n%s\n", view.dump().c_str(), e.what());
    FUZZ_CHECK(!"the printed view encodes");
  }
  FUZZ_CHECK(again == bytes);
}

template <class Record>
void jsonRoundTrip(WireAs as, const json& j) {
  Record first;
  try {
    first.fromJson(j);
  } catch (const WireJsonError&) {
    first.cleanup();
    return;
  }
  Buffer once, twice;
  Status st;
  {
    MsgStackEncoder e(once.get());
    st = first.encode(e.get());
  }
  if (st == E_OK) {
    MsgDecoder d = msgDecoderOn(once.get());
    Record back;
    FUZZ_CHECK(back.decode(&d) == E_OK);
    FUZZ_CHECK(d.position == bufGetLength(once.get()));
    const json view = back.toJson();
    Record again;
    try {
      again.fromJson(view);
    } catch (const WireJsonError& e) {
      std::fprintf(stderr, "%s\n%s\n", view.dump().c_str(), e.what());
      FUZZ_CHECK(!"the JSON view of a record converts back");
    }
    {
      MsgStackEncoder e(twice.get());
      FUZZ_CHECK(again.encode(e.get()) == E_OK);
    }
    FUZZ_CHECK(once == twice);
    again.cleanup();
    back.cleanup();
    if (as == WireAs::Link) {
      viewEncodesBack(as, WireFrom::Controller, once);
      viewEncodesBack(as, WireFrom::Agent, once);
    } else {
      viewEncodesBack(as, WireFrom::None, once);
    }
  }
  first.cleanup();
}

// One element of arbitrary bytes; when the agent would write the record it
// decodes to the same way, vxwire's view of it must encode back to them.
template <class Record>
void bytesRoundTrip(WireAs as, WireFrom from, const uint8_t* data, size_t size) {
  Buffer in;
  if (size) FUZZ_CHECK(bufAppendMem(in.get(), data, uint32_t(size)) == E_OK);
  MsgDecoder d = msgDecoderOn(in.get());
  if (as == WireAs::Link && msgDecoderGetMissingSize(&d, uint32_t(size)) != 0) return;  // not all there
  Record r;
  Status st = r.decode(&d);
  Buffer element, again;
  if (st == E_OK && d.position > 0) FUZZ_CHECK(bufAppendMem(element.get(), data, d.position) == E_OK);
  if (st == E_OK) {
    MsgStackEncoder e(again.get());
    st = r.encode(e.get());
  }
  r.cleanup();
  if (st == E_OK && again == element) viewEncodesBack(as, from, element);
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
  Status decode(MsgDecoder* d) {
    Status st = lmMsgDecode(m, d);
    return st == E_OK && m->version != LM_MSG_VERSION ? E_NOTSUPPORTED : st;
  }
  void cleanup() {
    lmMsgDelete(m);
    m = nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1u << 16) return 0;
  const uint8_t mode = data[0] % 9;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  if (mode >= 4) {
    switch (mode) {
      case 4: bytesRoundTrip<LmRec>(WireAs::Link, WireFrom::Controller, rest, n); break;
      case 5: bytesRoundTrip<LmRec>(WireAs::Link, WireFrom::Agent, rest, n); break;
      case 6: bytesRoundTrip<CmdRec>(WireAs::Cmd, WireFrom::None, rest, n); break;
      case 7: bytesRoundTrip<ResRec>(WireAs::Res, WireFrom::None, rest, n); break;
      default: bytesRoundTrip<CfgRec>(WireAs::Cfg, WireFrom::None, rest, n); break;
    }
    return 0;
  }
  const json j = json::parse(rest, rest + n, nullptr, false);
  if (j.is_discarded()) return 0;
  switch (mode) {
    case 0: jsonRoundTrip<CmdRec>(WireAs::Cmd, j); break;
    case 1: jsonRoundTrip<ResRec>(WireAs::Res, j); break;
    case 2: jsonRoundTrip<CfgRec>(WireAs::Cfg, j); break;
    default: jsonRoundTrip<LmRec>(WireAs::Link, j); break;
  }
  return 0;
}
