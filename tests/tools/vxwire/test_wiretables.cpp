// vxwire's record tables against the codec: every field the tables name
// travels in the element and order they give, converts to JSON and back,
// and nothing else is on the wire. The clock datagrams against the agent's
// own builder and parser. Allocation failures inside the conversions.
#include <gtest/gtest.h>

#include <string>

#include "codec_util.h"
#include "link/lmclksync.h"
#include "wirejson.h"
#include "wiretables.h"

namespace {

uint32_t be32(const Bytes& b, size_t p) {
  return uint32_t(b.at(p)) << 24 | uint32_t(b.at(p + 1)) << 16 | uint32_t(b.at(p + 2)) << 8 | b.at(p + 3);
}

// ---- sample records: every field set to a value unlike its initial one,
// and unlike that of every other field (so swapped fields show) ----

json sampleRecord(const WireRecord& table, uint32_t tag, int depth);

// Builds a list's sample items by item kind. U16, KEY and TEXT lists get two fixed items, and U16
// uses both ends of its range. Record lists get one record per layout of the item table, except
// command lists, which are handled below.
json sampleItems(const WireList& l, int depth) {
  json a = json::array();
  switch (l.items) {
    case WireItems::U16: return {1, 65535};
    case WireItems::KEY: return {3, 7};
    case WireItems::TEXT: return {"name", "value"};
    case WireItems::RECORD:
      if (l.record == &g_wireCmd) {
        // A command of each shape a loop holds, one level down.
        a.push_back(sampleRecord(g_wireCmd, CMD_SLEEP, depth + 1));
        // Only the top-level list gets a Loop. The Loop's own list is built at depth 1 and so
        // holds only a Sleep, which bounds the recursion at two levels.
        if (depth == 0) a.push_back(sampleRecord(g_wireCmd, CMD_LOOP, depth + 1));
        return a;
      }
      // The depth passed on grows by one for each level of records inside records.
      for (const WireLayout& layout : l.record->layouts) a.push_back(sampleRecord(*l.record, layout.tag, depth + 1));
      return a;
  }
  return a;
}

// The static counter grows on every call across the whole run, so successive fields get different
// values. Each value is offset from zero so it differs from an initial one. For example, the third
// call, on a U16 field, gives 0x1203. U8 values stay within 0x40..0x7F, and S32 values are
// negative so the sign must survive the round trip.
json sampleValue(const WireField& f, int depth) {
  static uint32_t n = 0;
  ++n;
  switch (f.kind) {
    case WireKind::U8: return 0x40 + n % 0x40;
    case WireKind::U16: return 0x1200 + n % 0x100;
    case WireKind::U32: return 0x12340000 + n;
    case WireKind::S32: return -int32_t(n);
    case WireKind::U64:
    case WireKind::CTIME: return 0x0123456700000000ull + n;
    case WireKind::BOOL: return true;
    case WireKind::STATUS: return "E_TIMEDOUT";
    case WireKind::TIME: break;
    // The counter's four bytes, as they lie in memory, serve as the sample bytes.
    case WireKind::HEX: return hexOf(reinterpret_cast<const uint8_t*>(&n), sizeof n);
    case WireKind::TEXT: return "text " + std::to_string(n);
    case WireKind::ADDR: return "10.1.2.3:" + std::to_string(1000 + n);
    case WireKind::LIST: return sampleItems(*f.list, depth);
  }
  return nullptr;
}

// As decode shows it: with the type's name after the tag.
json sampleRecord(const WireRecord& table, uint32_t tag, int depth = 0) {
  json j = {{table.tag.name, tag}};
  // tagName may be absent, or may return null for a tag it does not name; in either case no "name"
  // member is added.
  if (table.tagName && table.tagName(tag)) j["name"] = table.tagName(tag);
  for (const WireField& f : table.common) j[f.name] = sampleValue(f, depth);
  for (const WireField& f : wireFieldsOf(table, tag)) j[f.name] = sampleValue(f, depth);
  return j;
}

// ---- walking the bytes by the tables alone ----

uint64_t be64(const Bytes& b, size_t p) { return uint64_t(be32(b, p)) << 32 | be32(b, p + 4); }

// The value of the scalar element at p, as its JSON view shows it.
json valueAt(WireKind kind, const Bytes& b, size_t p) {
  // p points at the element's tag byte, so every fixed-size value starts at p + 1. HEX and TEXT
  // elements carry a 4-byte length at p + 1, with their data at p + 5.
  switch (kind) {
    case WireKind::U8: return b.at(p + 1);
    case WireKind::U16: return uint32_t(b.at(p + 1)) << 8 | b.at(p + 2);
    case WireKind::U32: return be32(b, p + 1);
    case WireKind::S32: return int32_t(be32(b, p + 1));
    case WireKind::U64:
    case WireKind::CTIME: return be64(b, p + 1);
    case WireKind::BOOL: return b.at(p + 1) != 0;
    case WireKind::STATUS: return errorStr(be32(b, p + 1));
    case WireKind::TIME: {
      char t[32];
      // Seconds and microseconds are two big-endian words. The %06u format keeps leading zeros, so
      // 1700000000 and 123456 give "1700000000.123456", and 5 microseconds gives ".000005".
      std::snprintf(t, sizeof t, "%u.%06u", be32(b, p + 1), be32(b, p + 5));
      return t;
    }
    case WireKind::HEX: return hexOf(b.data() + p + 5, be32(b, p + 1));
    case WireKind::TEXT: return std::string(b.begin() + p + 5, b.begin() + p + 5 + be32(b, p + 1));
    case WireKind::ADDR:
      return std::to_string(b.at(p + 1)) + "." + std::to_string(b.at(p + 2)) + "." + std::to_string(b.at(p + 3)) + "." +
             std::to_string(b.at(p + 4)) + ":" + std::to_string(uint32_t(b.at(p + 5)) << 8 | b.at(p + 6));
    default: return nullptr;
  }
}

// Declared ahead because list fields of records recurse through expectField back into
// expectRecord.
size_t expectRecord(const WireRecord& table, const Bytes& b, size_t p, const std::string& at, const json& sample);

// The element at p carries the field with the sample's value; returns its end.
size_t expectField(const WireField& f, const Bytes& b, size_t p, const std::string& at, const json& sample) {
  const std::string where = at + "." + f.name;
  EXPECT_EQ(b.at(p), wireTagOf(f.kind)) << where;
  // On a wrong tag, the walk returns the buffer's end. A list loop then stops on its p < b.size()
  // check, and any later at() there throws instead of reading misaligned bytes as values.
  if (b.at(p) != wireTagOf(f.kind)) return b.size();
  // Lists are compared item by item below rather than as one value.
  if (f.kind != WireKind::LIST) {
    EXPECT_EQ(valueAt(f.kind, b, p), sample) << where;
  }
  switch (f.kind) {
    case WireKind::HEX:
    // A length-prefixed element spans its tag, four length bytes and the data. For example, "abc"
    // ends at p + 8.
    case WireKind::TEXT: return p + 5 + be32(b, p + 1);
    case WireKind::LIST: {
      // The item count comes first. The items follow directly with no further header. The loop
      // also stops at the buffer's end, so a corrupt count cannot walk past it.
      uint32_t n = be32(b, p + 1);
      p += 5;
      for (uint32_t i = 0; i < n && p < b.size(); ++i) {
        const std::string item = where + "[" + std::to_string(i) + "]";
        switch (f.list->items) {
          case WireItems::U16:
            EXPECT_EQ(b.at(p), BTAG_UINT16) << item;
            EXPECT_EQ(valueAt(WireKind::U16, b, p), sample.at(i)) << item;
            // A U16 item is a full element: its tag plus two value bytes.
            p += 3;
            break;
          case WireItems::KEY:
            // A key travels as an empty structure whose tag byte is the key itself. A sample key
            // of 3 is therefore tag 3 with length 00 00 00 00, which is five bytes.
            EXPECT_TRUE(msgTagIsStruct(b.at(p)) && be32(b, p + 1) == 0) << item << ": an empty structure";
            EXPECT_EQ(json(b.at(p)), sample.at(i)) << item;
            p += 5;
            break;
          case WireItems::TEXT:
            EXPECT_EQ(b.at(p), BTAG_BYTES) << item;
            EXPECT_EQ(valueAt(WireKind::TEXT, b, p), sample.at(i)) << item;
            p += 5 + be32(b, p + 1);
            break;
          // Record items are walked recursively, and the walk resumes at the end their own header
          // gives.
          case WireItems::RECORD: p = expectRecord(*f.list->record, b, p, item, sample.at(i)); break;
        }
      }
      return p;
    }
    // Fixed-size scalars get their value length from g_btagSizeValue, indexed by the tag's offset
    // from BTAG_VALUE_FIRST. The one extra byte is the tag itself.
    default: return p + 1 + g_btagSizeValue[b.at(p) - BTAG_VALUE_FIRST];
  }
}

// One structure: the common fields and the tag's own, then its end.
size_t expectRecord(const WireRecord& table, const Bytes& b, size_t p, const std::string& at, const json& sample) {
  // A structure header is its type tag and then a 4-byte big-endian content length, so its end is
  // p + 5 + length. The trace label gains the tag, as in "command<11>".
  const uint32_t tag = b.at(p);
  const size_t end = p + 5 + be32(b, p + 1);
  const std::string where = at + "<" + std::to_string(tag) + ">";
  EXPECT_EQ(json(tag), sample.at(table.tag.name)) << where;
  p += 5;
  // Common fields must come first, then the tag's own fields, each in table order.
  for (const WireField& f : table.common) p = expectField(f, b, p, where, sample.at(f.name));
  for (const WireField& f : wireFieldsOf(table, tag)) p = expectField(f, b, p, where, sample.at(f.name));
  // Landing exactly on the header's end shows that no field is missing and nothing extra is
  // written.
  EXPECT_EQ(p, end) << where << ": the structure holds exactly the table's fields";
  // The header's end is returned rather than p, so the caller resumes at the right place even
  // after a misread field.
  return end;
}

// Encodes with no sender given. A WireJsonError from the converter propagates to the caller.
Bytes encoded(WireAs as, const json& view) {
  Buffer out;
  wireEncodeElement(as, WireFrom::None, view, out.get());
  return out.bytes();
}

// Returns the view and reports the decode status through st. It also fails unless the decoder
// consumed every byte.
json decoded(WireAs as, const Bytes& bytes, Status* st) {
  TestDecoder d(bytes);
  json view;
  *st = wireDecodeElement(as, WireFrom::None, d.get(), &view);
  EXPECT_EQ(d->position, bytes.size());
  return view;
}

// For each tag, the sample view is encoded, the bytes are walked by the table alone, and the
// result is decoded back to the same view with E_OK. moreTags adds tags that the caller wants
// checked alongside the table's layouts.
void expectEveryLayout(WireAs as, const WireRecord& table, std::initializer_list<uint32_t> moreTags = {}) {
  std::vector<uint32_t> tags(moreTags);
  for (const WireLayout& l : table.layouts) tags.push_back(l.tag);
  for (uint32_t tag : tags) {
    if (as == WireAs::Cmd && tag == CMD_GET_INTERFACES) continue;  // the agent cannot send one
    SCOPED_TRACE(std::string(table.what) + " " + std::to_string(tag));
    const json view = sampleRecord(table, tag);
    Bytes bytes;
    ASSERT_NO_THROW(bytes = encoded(as, view)) << view.dump();
    // The walk must cover the whole encoding, leaving no trailing bytes.
    EXPECT_EQ(expectRecord(table, bytes, 0, table.what, view), bytes.size());
    Status st;
    EXPECT_EQ(decoded(as, bytes, &st), view);
    EXPECT_EQ(st, E_OK);
  }
}

}  // namespace

// Commands, results and configuration values each go through every layout of their table. Results
// also cover two extra command tags.
TEST(WireTables, EveryRecordKindTravelsAsItsTableSays) {
  expectEveryLayout(WireAs::Cmd, g_wireCmd);
  expectEveryLayout(WireAs::Res, g_wireRes, {CMD_SLEEP, CMD_CONNECT});
  expectEveryLayout(WireAs::Cfg, g_wireCfgVal);
}

TEST(WireTables, LinkMessage) {
  // The payload is given as hex text, "A1B2", which is two bytes.
  const json view = {{"version", 1}, {"announcedSocketId", 0x80000001u}, {"socketId", 7}, {"payload", "A1B2"}};
  const Bytes bytes = encoded(WireAs::Link, view);
  EXPECT_EQ(expectRecord(g_wireLmMsg, bytes, 0, "link", view), bytes.size());
  // The structure's tag byte is the version constant itself.
  EXPECT_EQ(bytes.at(0), LM_MSG_VERSION);
  Status st;
  EXPECT_EQ(decoded(WireAs::Link, bytes, &st), view);
}

TEST(WireTables, ClockDatagrams) {
  // The request as the agent builds it.
  TimeValue now{1700000000, 123456};
  uint8_t request[LM_CLKSYNC_REQUEST_SIZE];
  // The request comes from the agent's own builder rather than from the codec, so the table is
  // checked against the agent.
  lmClkSyncBuildRequest(request, &now);
  const Bytes req(request, request + sizeof request);
  // Tag 2 marks a request, and its one field is the agent's time in TIME form.
  EXPECT_EQ(req.at(0), 2);
  EXPECT_EQ(expectRecord(g_wireClk, req, 0, "clock", {{"type", 2}, {"agentTime", "1700000000.123456"}}), req.size());

  // A reply written field by field from the table, as the agent reads it.
  const uint64_t controller = 1800000000000000ull;
  Bytes content;
  // Every field of the tag-3 layout is written as a tag and eight big-endian bytes. A TIME field
  // packs seconds into the high word and microseconds into the low word, the same two-word layout
  // valueAt reads. Every other field carries the controller value.
  for (const WireField& f : wireFieldsOf(g_wireClk, 3)) {
    content.push_back(wireTagOf(f.kind));
    uint64_t v = f.kind == WireKind::TIME ? uint64_t(now.seconds) << 32 | now.microseconds : controller;
    for (int shift = 56; shift >= 0; shift -= 8) content.push_back(uint8_t(v >> shift));
  }
  const Bytes reply = S(3, content);
  TimeValue t1{};
  uint64_t s = 0;
  // Parsing must succeed and return both the echoed agent time and the controller value.
  ASSERT_TRUE(lmClkSyncParseReply(reply.data(), uint32_t(reply.size()), &t1, &s));
  EXPECT_EQ(t1.seconds, now.seconds);
  EXPECT_EQ(t1.microseconds, now.microseconds);
  EXPECT_EQ(s, controller);
}

TEST(WireTables, EveryCommandTypeHasALayoutAndNoOtherTypeHas) {
  // Across every tag value from 0 to 255, a layout exists exactly when the agent accepts the value
  // as a command type.
  for (uint32_t t = 0; t < 256; ++t) EXPECT_EQ(wireLayoutOf(g_wireCmd, t) != nullptr, cmdTypeIsValid(t)) << t;
}

// Members that do not fit are refused with a message naming the record and
// member; the record is then cleaned up by its holder.
TEST(WireJson, Refusals) {
  // Each row pairs an input with the exact message its refusal must carry.
  struct Row {
    WireAs as;
    const char* json;
    const char* message;
  };
  // Numbers just outside a range are used, such as 256 for a byte and 2147483648, one past the
  // largest signed 32-bit value, so that only the bound itself is tested.
  const Row rows[] = {
      {WireAs::Cmd, R"({"reportResult":true})", R"(command: "type" is missing)"},
      {WireAs::Cmd, R"({"type":"CMD_NOPE"})", R"(command: unknown type "CMD_NOPE")"},
      {WireAs::Cmd, R"({"type":0})", "command: type 0 is not a command (1-20)"},
      {WireAs::Cmd, R"({"type":8,"socketKind":256})", R"(command: "socketKind" must be a number from 0 to 255)"},
      {WireAs::Cmd, R"({"type":11,"parts":{}})", R"(command: "parts" must be an array)"},
      {WireAs::Cmd, R"({"type":11,"parts":[{"kind":2,"step":2147483648}]})",
       R"(send part: "step" must be a signed 32-bit number)"},
      {WireAs::Cmd, R"({"type":11,"parts":[{"data":"41"}]})", R"(send part: "kind" is missing)"},
      {WireAs::Cmd, R"({"type":11,"parts":[{"kind":1,"data":"4"}]})", "send part: data: odd number of hex digits"},
      {WireAs::Cmd, R"({"type":11,"variants":[{"size":1,"offset":-1}]})",
       R"(send variant: "offset" must be a number from 0 to 4294967295)"},
      {WireAs::Cmd, R"({"type":1,"features":[65536]})", "command: a feature must be a number from 0 to 65535"},
      {WireAs::Cmd, R"({"type":2,"keys":["x"]})", "command: a key must be a number from 0 to 255"},
      {WireAs::Cmd, R"({"type":16,"options":[{"id":7,"value":1}]})", R"(socket option: unknown member "value")"},
      {WireAs::Cmd, R"({"type":16,"options":[{"id":10,"localAddress":"1.2.3.4"}]})",
       R"(socket option: localAddress: address must be "a.b.c.d:port" or null)"},
      {WireAs::Cmd, R"({"type":19,"commands":[{"type":21}]})", "command: type 21 is not a command (1-20)"},
      {WireAs::Cmd, R"({"type":18,"values":[{"kind":8,"rate":"fast"}]})",
       R"(configuration value: "rate" must be a number from 0 to 4294967295)"},
      {WireAs::Res, R"({"type":7,"status":"E_NOPE"})", R"(result: unknown status "E_NOPE")"},
      {WireAs::Res, R"({"type":3,"pairs":[1]})", "result: pairs: expected a text string"},
      {WireAs::Res, R"({"type":13,"parts":[{"kind":3,"data":"78"}]})", "receive part: only kinds 1 and 2 carry data"},
      {WireAs::Cfg, R"({"kind":"CFG_DATA_RATE"})", R"(configuration value: "kind" must be a number from 0 to 255)"},
      {WireAs::Link, R"({"version":2})", "link message: only version 1 is written"},
      {WireAs::Link, R"({"command":{"type":9},"result":{"type":9}})",
       R"(link message: give one of "command" and "result")"},
      {WireAs::Link, R"({"payload":"090000000489018201","command":{"type":9}})",
       R"(link message: "command" does not agree with "payload")"},
  };
  // Each row must throw WireJsonError with its exact message. Converting without a throw counts as
  // a failure.
  for (const Row& r : rows) {
    Buffer out;
    try {
      wireEncodeElement(r.as, WireFrom::None, json::parse(r.json), out.get());
      ADD_FAILURE() << r.json << ": converted";
    } catch (const WireJsonError& e) {
      EXPECT_STREQ(e.what(), r.message) << r.json;
    }
  }
}

// Loops nest as deep in JSON as the agent's decoder takes them, and no
// deeper; input nested far deeper is refused, never followed down the stack.
TEST(WireJson, NestingIsBounded) {
  // Builds n nested Loops, each holding a one-command list, with inner at the bottom. For example,
  // loops(2, x) is a Loop whose commands hold a Loop whose commands hold x.
  auto loops = [](size_t n, const std::string& inner) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += R"({"type":"CMD_LOOP","repeatCount":1,"commands":[)";
    s += inner;
    for (size_t i = 0; i < n; ++i) s += "]}";
    return s;
  };
  const std::string getTime = R"({"type":"CMD_GET_TIME"})", emptyLoop = R"({"type":"CMD_LOOP","commands":[]})";
  const std::string refusal = "command: more than 32 Loops inside one another";
  const std::string tooDeep = "JSON nested more than 128 levels deep";
  // Holds 200000 opening brackets and then as many closing ones.
  const std::string deepArray = std::string(200000, '[') + std::string(200000, ']');
  struct Row {
    const char* what;
    WireAs as;
    std::string json;
    std::string message;  // empty: converts, and the agent's decoder takes it
    // Whether the text-level depth check must refuse the input before any parsing.
    bool textTooDeep;
  } rows[] = {
      {"32 Loops", WireAs::Cmd, loops(32, getTime), "", false},
      {"32 Loops, the last empty", WireAs::Cmd, loops(31, emptyLoop), "", false},
      {"33 Loops", WireAs::Cmd, loops(33, getTime), refusal, false},
      {"33 Loops, the last empty", WireAs::Cmd, loops(32, emptyLoop), refusal, false},
      {"200000 Loops", WireAs::Cmd, loops(200000, getTime), refusal, true},
      {"200000 Loops in a link message", WireAs::Link, R"({"command":)" + loops(200000, getTime) + "}", refusal, true},
      {"a deep array beside a payload", WireAs::Link, R"({"payload":"090000000489018203","command":)" + deepArray + "}",
       R"(link message: "command" does not agree with "payload")", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.textTooDeep) {
      try {
        wireJsonCheckDepth(r.json);
        ADD_FAILURE() << "depth accepted";
      } catch (const WireJsonError& e) {
        EXPECT_EQ(e.what(), tooDeep);
      }
    } else {
      EXPECT_NO_THROW(wireJsonCheckDepth(r.json));
    }
    // The converters bound what they are given themselves.
    const json j = json::parse(r.json);
    Buffer out;
    try {
      wireEncodeElement(r.as, WireFrom::None, j, out.get());
      EXPECT_EQ(r.message, "") << "converted";
      Command back = Command::empty();
      // Every accepted input must also decode with the agent's own command decoder.
      EXPECT_EQ(decodeCmd(back.get(), out.bytes()), E_OK);
    } catch (const WireJsonError& e) {
      // A row meant to convert that throws fails here, because its expected message is empty.
      EXPECT_EQ(e.what(), r.message);
    }
  }
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(wireJsonCheckDepth(R"({"a":")" + std::string(1000, '[') + R"("["})"));
}

// A link message's record beside its payload: one that encodes to the
// payload, or the payload's decoded view, whatever it holds.
TEST(WireJson, PayloadBesideItsRecord) {
  const Bytes closeSocket = hex("09 00 00 00 04 89 01 82 03");
  struct Row {
    Bytes payload;
    const char* record;  // the member beside the payload
    WireFrom from;
  };
  const Row rows[] = {
      {closeSocket, "command", WireFrom::Controller},
      {closeSocket, "result", WireFrom::Agent},                                 // a command read as a result
      {closeSocket + hex("80 80"), "command", WireFrom::Controller},            // bytes after the record
      {hex("09 00 00 00 05 89 07 82 03 90"), "command", WireFrom::Controller},  // oddly written
      {hex("15 00 00 00 02 89 01"), "command", WireFrom::Controller},           // an unknown type
      {Bytes{}, "result", WireFrom::Agent},
  };
  for (const Row& r : rows) {
    // The payload buffer is shared into a real link message, which the agent encodes and then
    // frees.
    Buffer payload(r.payload);
    LmMsg* m = nullptr;
    ASSERT_EQ(lmMsgNew(&m), E_OK);
    ASSERT_EQ(bufShare(&m->payload, payload.get()), E_OK);
    Bytes bytes = encodeWith([&](MsgEncoder* e) { return lmMsgEncode(m, e); });
    lmMsgDelete(m);

    TestDecoder d(bytes);
    json view;
    // Decoded with the sender given, the view must show the payload's record under the member the
    // row names.
    wireDecodeElement(WireAs::Link, r.from, d.get(), &view);
    SCOPED_TRACE(view.dump());
    ASSERT_TRUE(view.contains(r.record));
    // Re-encoding the decoded view must reproduce the agent's bytes exactly, both with no sender
    // and with the same sender.
    EXPECT_EQ(encoded(WireAs::Link, view), bytes);
    Buffer out;
    wireEncodeElement(WireAs::Link, r.from, view, out.get());
    EXPECT_EQ(out.bytes(), bytes) << "with the sender given";
    Buffer wrong;
    WireFrom other = r.from == WireFrom::Agent ? WireFrom::Controller : WireFrom::Agent;
    // Naming the other sender must be refused, because the record was read from the side the row
    // names.
    EXPECT_THROW(wireEncodeElement(WireAs::Link, other, view, wrong.get()), WireJsonError) << "the other sender";
  }
  // The record written by hand, equivalent to the payload.
  json view = {{"payload", "090000000489018203"}, {"command", {{"type", "CMD_CLOSE_SOCKET"}}}};
  // A hand-written command that agrees with the payload yields the same bytes as the payload
  // alone.
  EXPECT_EQ(encoded(WireAs::Link, view),
            hex("01 00 00 00 18 86 FF FF FF FF 86 FF FF FF FF 8C 00 00 00 09") + closeSocket);
}

// Every allocation of a conversion failing in turn: refused as out of
// memory, and nothing leaks (sanitizer stage).
TEST(WireJson, AllocationFailures) {
  // Samples and their encodings are built once, before the sweeps, so that only the conversion
  // under test allocates.
  const json loop = sampleRecord(g_wireCmd, CMD_LOOP);
  const json recv = sampleRecord(g_wireRes, CMD_RECV);
  const Bytes loopBytes = encoded(WireAs::Cmd, loop);
  const Bytes recvBytes = encoded(WireAs::Res, recv);
  json link = {{"socketId", 1}, {"command", loop}};
  const Bytes linkBytes = encoded(WireAs::Link, link);
  auto encodeStatus = [](WireAs as, const json& view) {
    Buffer out;
    try {
      wireEncodeElement(as, WireFrom::None, view, out.get());
    } catch (const WireJsonError& e) {
      // Only a refusal for lack of memory counts as E_NOMEM. Any other message fails the
      // expectation.
      EXPECT_TRUE(std::string(e.what()) == "out of memory" || std::string(e.what()).ends_with("E_NOMEM")) << e.what();
      return E_NOMEM;
    }
    return E_OK;
  };
  expectNoMemSweep("command from JSON", [&] { return encodeStatus(WireAs::Cmd, loop); });
  expectNoMemSweep("result from JSON", [&] { return encodeStatus(WireAs::Res, recv); });
  expectNoMemSweep("link message from JSON", [&] { return encodeStatus(WireAs::Link, link); });
  // Offset 20 skips the link structure's 5-byte header and the three 5-byte elements ahead of the
  // payload's bytes, the same prefix shown in the expected bytes at the end of
  // PayloadBesideItsRecord.
  link["payload"] = hexOf(linkBytes.data() + 20, uint32_t(linkBytes.size() - 20));
  expectNoMemSweep("link message beside its record", [&] { return encodeStatus(WireAs::Link, link); });

  // The buffers are built once. Each decodeStatus call makes a fresh decoder on them, so every
  // sweep iteration starts from the first byte.
  Buffer loopBuf(loopBytes), recvBuf(recvBytes), linkBuf(linkBytes);
  auto decodeStatus = [](WireAs as, WireFrom from, Buffer& bytes) {
    MsgDecoder d = msgDecoderOn(bytes.get());
    json view;
    return wireDecodeElement(as, from, &d, &view);
  };
  expectNoMemSweep("command to JSON", [&] { return decodeStatus(WireAs::Cmd, WireFrom::None, loopBuf); });
  expectNoMemSweep("result to JSON", [&] { return decodeStatus(WireAs::Res, WireFrom::None, recvBuf); });
  expectNoMemSweep("link message to JSON", [&] { return decodeStatus(WireAs::Link, WireFrom::Controller, linkBuf); });
}
