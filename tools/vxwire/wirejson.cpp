/*
 * Converts controller-link records (commands, results, configuration values and link messages)
 * between their structs and ordered JSON objects by walking the record tables from wiretables.cpp.
 * recordToJson reads each field through its table accessor. recordFromJson first parses the
 * record's tag, then has make(tag) supply a record set up for that tag, then fills the common and
 * tag-specific fields; Members rejects any member that no table consulted. wireDecodeElement and
 * wireEncodeElement run the codec's decode or encode around these walkers, and they also show or
 * build a link message's payload as the sender's command or result. Faults in the input throw
 * WireJsonError, and failed allocations throw its subclass OutOfMemory.
 */
#include "wirejson.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "codec/cmdloop.h"
#include "records.h"
#include "runtime/socketconsts.h"
#include "wiretables.h"

namespace {

// Upper-case hex with no separator, so the bytes 0x0A 0xFF give "0AFF".
std::string bytesHex(const Buf* b) { return hexOf(bufGetData(b), bufGetLength(b)); }
// Copies exactly the buffer's length, so zero bytes are kept. Nothing checks UTF-8 here, which is
// why printed() replaces invalid text when it prints.
std::string textOf(const Buf* b) { return std::string(reinterpret_cast<const char*>(bufGetData(b)), bufGetLength(b)); }

json address(const Address* a) {
  if (!a || addressGetDomain(a) != SOCK_DOMAIN_INET) return nullptr;
  uint32_t ip = addressIp4GetAddrUInt32(a);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
                unsigned(addressGetPortUInt16(a)));
  return text;
}

// An allocation failed: never a verdict on the input.
struct OutOfMemory : WireJsonError {
  OutOfMemory() : WireJsonError("out of memory") {}
};

// Records that clean up after themselves, whatever is thrown: the
// controller library's wrappers, and a link message.
struct HeldLmMsg {
  // Filled through lmMsgNew(&h.m) and deleted by the destructor, which also runs while a
  // WireJsonError unwinds.
  LmMsg* m = nullptr;
  ~HeldLmMsg() { lmMsgDelete(m); }
};

// Whether arrays and objects nest deeper than limit in j, found without
// recursion.
bool jsonDeeperThan(const json& j, size_t limit) {
  // An explicit stack of (value, depth) pairs, with the root at depth 1. Scalars are skipped
  // before the test, so only arrays and objects count. With limit 1, [1] passes because the scalar
  // at depth 2 is skipped, but [[1]] fails because the inner array sits at depth 2.
  std::vector<std::pair<const json*, size_t>> todo{{&j, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const json& item : *v) todo.push_back({&item, depth + 1});
  }
  return false;
}

// ---- reading members ----

uint64_t numberOf(const json& v, const std::string& what, uint64_t max) {
  // Booleans count as 0 and 1, so a flag may be given wherever a number is read. Otherwise only
  // integers from 0 to max pass. A negative signed value is caught before the unsigned read, and
  // floats such as 1.0 and numeric strings are refused.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0) || v.get<uint64_t>() > max)
    throw WireJsonError(what + " must be a number from 0 to " + std::to_string(max));
  return v.get<uint64_t>();
}

// The members of one object, each to be taken once; whatever is left at the
// end is a misspelt or foreign member.
class Members {
 public:
  // what_ names the object in every error message, e.g. "command".
  Members(const json& j, const char* what) : j_(j), what_(what) {
    if (!j.is_object()) throw WireJsonError(std::string(what) + ": not a JSON object");
  }
  // Marks k as taken even when it is absent. A member given as null counts as left out, so the
  // record keeps its initial value.
  bool has(const char* k) {
    taken_.insert(k);
    return j_.contains(k) && !j_.at(k).is_null();
  }
  const json& at(const char* k) { return j_.at(k); }
  // Like has, except that null counts as given; addresses use this because null resets them.
  bool present(const char* k) {
    taken_.insert(k);
    return j_.contains(k);
  }
  // Callers check has(k) first, because at() throws on a missing key.
  uint64_t number(const char* k, uint64_t max) { return numberOf(j_.at(k), label(k, true), max); }
  // Unlike numberOf, this refuses booleans; only integers from INT32_MIN to INT32_MAX pass.
  int64_t signedNumber(const char* k) {
    const json& v = j_.at(k);
    if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX)
      throw WireJsonError(label(k, true) + " must be a signed 32-bit number");
    return v.get<int64_t>();
  }
  // Runs after every field table has been walked. "name" is tolerated because recordToJson writes
  // the tag's name beside its number, and "error" because decoding adds it to failed records. A
  // decoded view can therefore be fed back unchanged.
  void done() {
    for (auto it = j_.begin(); it != j_.end(); ++it)
      if (!taken_.count(it.key()) && it.key() != "name" && it.key() != "error")
        throw WireJsonError(std::string(what_) + ": unknown member \"" + it.key() + "\"");
  }
  const char* what() const { return what_; }
  // "command: payload", or "command: \"closeMode\"" where a number is meant.
  std::string label(const char* k, bool quote = false) const {
    return std::string(what_) + ": " + (quote ? "\"" + std::string(k) + "\"" : std::string(k));
  }

 private:
  const json& j_;
  const char* what_;
  // Holds the keys passed to has or present, stored as strings so that keys compare by text rather
  // than by pointer.
  std::set<std::string> taken_;
};

// Whitespace anywhere is dropped first, so "0a 1B\n" reads as the bytes 0x0A 0x1B; the digits that
// remain must be even in count. Bytes are appended one at a time after what out already holds.
void hexInto(const json& v, const std::string& what, Buf* out) {
  if (!v.is_string()) throw WireJsonError(what + ": expected a hex string");
  std::string s = v.get<std::string>();
  std::string digits;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) throw WireJsonError(what + ": odd number of hex digits");
  for (size_t i = 0; i < digits.size(); i += 2) {
    auto val = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw WireJsonError(what + ": not a hex digit: '" + std::string(1, c) + "'");
    };
    char byte = char(val(digits[i]) * 16 + val(digits[i + 1]));
    if (bufAppendMem(out, &byte, 1) != E_OK) throw OutOfMemory();
  }
}

void textInto(const json& v, const std::string& what, Buf* out) {
  if (!v.is_string()) throw WireJsonError(what + ": expected a text string");
  std::string s = v.get<std::string>();
  // An empty string appends nothing.
  if (!s.empty() && bufAppendMem(out, s.data(), uint32_t(s.size())) != E_OK) throw OutOfMemory();
}

void addressFrom(const json& v, const std::string& what, Address* a) {
  if (v.is_null()) {
    addressReset(a, 0);
    return;
  }
  std::string s = v.is_string() ? v.get<std::string>() : "";
  size_t colon = s.rfind(':');
  in_addr ip{};
  unsigned long port = 0;
  char* end = nullptr;
  if (colon != std::string::npos) port = std::strtoul(s.c_str() + colon + 1, &end, 10);
  if (colon == std::string::npos || end == s.c_str() + colon + 1 || *end || port > 65535 ||
      inet_pton(AF_INET, s.substr(0, colon).c_str(), &ip) != 1)
    throw WireJsonError(what + ": address must be \"a.b.c.d:port\" or null");
  addressReset(a, SOCK_DOMAIN_INET);
  // inet_pton gives network order; ntohl produces the host-order integer that the setter takes.
  addressIp4SetAddrUInt32(a, ntohl(ip.s_addr));
  addressSetPortUInt16(a, uint16_t(port));
}

// A status may be a number, where any 32-bit value is kept as is, or a name matched against
// errorStr for each code below E_COUNT. These are the names that fieldToJson writes.
Status statusFrom(Members& m, const char* k) {
  const json& s = m.at(k);
  if (!s.is_string()) return uint32_t(m.number(k, UINT32_MAX));
  for (Status i = 0; i < E_COUNT; ++i)
    if (s.get<std::string>() == errorStr(i)) return i;
  throw WireJsonError(std::string(m.what()) + ": unknown status " + s.dump());
}

// Every status other than E_OK counts as an allocation failure, so agrees maps its non-allocation
// failures to E_OK before calling this.
void noMem(Status st) {
  if (st != E_OK) throw OutOfMemory();
}

// The list push functions return null when they cannot add an item, and that is reported as
// OutOfMemory.
void* made(void* entry) {
  if (!entry) throw OutOfMemory();
  return entry;
}

[[noreturn]] void noView(const WireField& f) {
  throw WireJsonError(std::string(f.name) + ": time values have no JSON view");
}

// ---- the walkers: record tables to JSON and back ----

json recordToJson(const WireRecord& table, void* rec);

// U16 and KEY items are both read from 32-bit slots, the same width listFromJson writes them with.
json listToJson(const WireList& l, void* list) {
  json a = json::array();
  for (uint32_t i = 0, n = l.count(list); i < n; ++i) {
    void* item = l.item(list, i);
    switch (l.items) {
      case WireItems::U16:
      case WireItems::KEY: a.push_back(*static_cast<uint32_t*>(item)); break;
      case WireItems::TEXT: a.push_back(textOf(static_cast<Buf*>(item))); break;
      case WireItems::RECORD: a.push_back(recordToJson(*l.record, item)); break;
    }
  }
  return a;
}

// p is the field's storage from f.at. U8 and BOOL fields live in 32-bit slots, so the whole
// uint32_t is read. CTIME values show as plain numbers, while TIME throws, so a record holding a
// TIME field has no view at all.
json fieldToJson(const WireField& f, void* p) {
  switch (f.kind) {
    case WireKind::U8:
    case WireKind::U32: return *static_cast<uint32_t*>(p);
    case WireKind::U16: return *static_cast<uint16_t*>(p);
    case WireKind::S32: return *static_cast<int32_t*>(p);
    case WireKind::U64:
    case WireKind::CTIME: return *static_cast<uint64_t*>(p);
    case WireKind::BOOL: return *static_cast<uint32_t*>(p) != 0;
    case WireKind::STATUS: {
      // A code outside the table stays a number, so the view converts back.
      Status s = *static_cast<Status*>(p);
      return s < E_COUNT ? json(errorStr(s)) : json(s);
    }
    case WireKind::TIME: noView(f);
    case WireKind::HEX: return bytesHex(static_cast<Buf*>(p));
    case WireKind::TEXT: return textOf(static_cast<Buf*>(p));
    // The field holds a pointer to an Address rather than the Address itself.
    case WireKind::ADDR: return address(*static_cast<Address**>(p));
    case WireKind::LIST: return listToJson(*f.list, p);
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

// Members are added in table order to an ordered_json, so views keep wire order.
void fieldsToJson(std::span<const WireField> fields, void* rec, json& j) {
  for (const WireField& f : fields)
    if (f.at) j[f.name] = fieldToJson(f, f.at(rec));  // refused members have no field to show
}

json recordToJson(const WireRecord& table, void* rec) {
  // The tag is always read as a uint32_t; every tag field declared in the tables is U32.
  uint32_t tag = *static_cast<uint32_t*>(table.tag.at(rec));
  json j = {{table.tag.name, tag}};
  // When the table has a tagName function that knows the tag, the name is written beside the
  // number. tagFrom reads either form back.
  if (table.tagName)
    if (const char* n = table.tagName(tag)) j["name"] = n;
  fieldsToJson(table.common, rec, j);
  // A tag without a layout falls back to table.other, so a received part of an unlisted kind still
  // shows its valid flag.
  fieldsToJson(wireFieldsOf(table, tag), rec, j);
  return j;
}

// loops: the Loop commands around the record being converted, bounded as
// the agent's decoder bounds them (which also bounds the recursion).
template <class Make>
void recordFromJson(const WireRecord& table, const json& j, Make&& make, uint32_t loops = 0);

// A list member that is left out or null adds nothing. Each item is appended through the list's
// push function. For RECORD items the item's own tag is parsed first and handed to push, so the
// new item is set up for its kind.
void listFromJson(const WireList& l, const char* k, void* rec, Members& m, uint32_t loops) {
  if (!m.has(k)) return;
  const json& a = m.at(k);
  if (!a.is_array()) throw WireJsonError(m.label(k, true) + " must be an array");
  for (const json& item : a) {
    switch (l.items) {
      case WireItems::U16:
      case WireItems::KEY: {
        // The label reads, e.g., "command: a feature must be a number from 0 to 65535". KEY items
        // allow 0 to 255.
        uint32_t v = uint32_t(numberOf(item, m.label("a ") + l.itemName, l.items == WireItems::U16 ? 65535 : 255));
        *static_cast<uint32_t*>(made(l.push(rec, 0))) = v;
        break;
      }
      case WireItems::TEXT: textInto(item, m.label(k), static_cast<Buf*>(made(l.push(rec, 0)))); break;
      case WireItems::RECORD:
        // loops is passed on, so Loop commands nested through this list count against the same
        // depth.
        recordFromJson(
            *l.record, item, [&](uint32_t tag) { return made(l.push(rec, tag)); }, loops);
        break;
    }
  }
}

// Fields are visited in table order, and each value is range-checked against the width of its
// storage before it is written.
void fieldsFromJson(std::span<const WireField> fields, void* rec, Members& m, uint32_t loops = 0) {
  for (const WireField& f : fields) {
    const char* k = f.name;
    // A field with a refusal exists only to reject its member with that message, such as "data" on
    // a received part of another kind; its storage is never touched.
    if (f.refusal) {
      if (m.has(k)) throw WireJsonError(std::string(m.what()) + ": " + f.refusal);
      continue;
    }
    void* p = f.at(rec);
    switch (f.kind) {
      case WireKind::U8:
        if (m.has(k)) *static_cast<uint32_t*>(p) = uint32_t(m.number(k, 255));
        break;
      case WireKind::U16:
        if (m.has(k)) *static_cast<uint16_t*>(p) = uint16_t(m.number(k, 65535));
        break;
      case WireKind::U32:
        if (m.has(k)) *static_cast<uint32_t*>(p) = uint32_t(m.number(k, UINT32_MAX));
        break;
      case WireKind::S32:
        if (m.has(k)) *static_cast<int32_t*>(p) = int32_t(m.signedNumber(k));
        break;
      case WireKind::U64:
      case WireKind::CTIME:
        if (m.has(k)) *static_cast<uint64_t*>(p) = m.number(k, UINT64_MAX);
        break;
      case WireKind::BOOL:
        // true, false, or the byte itself
        if (m.has(k))
          *static_cast<uint32_t*>(p) = m.at(k).is_boolean() ? m.at(k).get<bool>() : uint32_t(m.number(k, 255));
        break;
      case WireKind::STATUS:
        if (m.has(k)) *static_cast<Status*>(p) = statusFrom(m, k);
        break;
      case WireKind::TIME:
        // A TIME member cannot be set from JSON: giving one throws, while leaving it out is
        // accepted.
        if (m.has(k)) noView(f);
        break;
      case WireKind::HEX:
        if (m.has(k)) hexInto(m.at(k), m.label(k), static_cast<Buf*>(p));
        break;
      case WireKind::TEXT:
        if (m.has(k)) textInto(m.at(k), m.label(k), static_cast<Buf*>(p));
        break;
      case WireKind::ADDR:
        // null: unset
        if (m.present(k)) addressFrom(m.at(k), m.label(k), *static_cast<Address**>(p));
        break;
      case WireKind::LIST: listFromJson(*f.list, k, rec, m, loops); break;
    }
  }
}

// The tag is required, and reading it marks it as taken for done(). A string is looked up by
// scanning tags 0 to 255 through tagName, so names work only for tables that have one; otherwise
// the tag must be a number from 0 to 255. acceptTag, when set, then refuses tags outside the
// table's range, and tagRange completes the error message.
uint32_t tagFrom(Members& m, const WireRecord& table) {
  const char* k = table.tag.name;
  if (!m.has(k)) throw WireJsonError(m.label(k, true) + " is missing");
  const json& t = m.at(k);
  uint32_t tag = 0;
  if (t.is_string() && table.tagName) {
    uint32_t i = 0;
    while (i < 256 && !(table.tagName(i) && t.get<std::string>() == table.tagName(i))) ++i;
    if (i == 256) throw WireJsonError(std::string(table.what) + ": unknown " + k + " " + t.dump());
    tag = i;
  } else {
    tag = uint32_t(m.number(k, 255));
  }
  if (table.acceptTag && !table.acceptTag(tag))
    throw WireJsonError(std::string(table.what) + ": " + k + " " + std::to_string(tag) + " is not " + table.tagRange);
  return tag;
}

// make(tag) gives the record to fill, set up for the tag.
template <class Make>
void recordFromJson(const WireRecord& table, const json& j, Make&& make, uint32_t loops) {
  // The order matters. The tag must be known before make(tag) can create the record, common fields
  // go before tag-specific ones, and done() runs last so that every table has marked its keys.
  Members m(j, table.what);
  uint32_t tag = tagFrom(m, table);
  // Only Loop commands deepen the count. loops is a parameter copy, so sibling Loops do not add
  // up; only Loops inside one another do, and the (CMD_LOOP_MAX_DEPTH + 1)-th is refused.
  if (&table == &g_wireCmd && tag == CMD_LOOP && ++loops > CMD_LOOP_MAX_DEPTH)
    throw WireJsonError(std::string(table.what) + ": more than " + std::to_string(CMD_LOOP_MAX_DEPTH) +
                        " Loops inside one another");
  void* rec = make(tag);
  fieldsFromJson(table.common, rec, m, loops);
  fieldsFromJson(wireFieldsOf(table, tag), rec, m, loops);
  m.done();
}

// For a record the caller owns: the lambda initialises it in place with table.init for the parsed
// tag and returns it. Any failure of init is reported as OutOfMemory.
void ownRecordFromJson(const WireRecord& table, const json& j, void* rec) {
  recordFromJson(table, j, [&](uint32_t tag) {
    noMem(table.init(rec, tag));
    return rec;
  });
}

// ---- elements ----

// A command, result or configuration value at the decoder's position.
Status decodeRecord(WireAs as, MsgDecoder* d, json* view) {
  // The view is built even when decoding fails, so a partly decoded record is still shown; the
  // caller receives the status to mark. Link messages are handled in wireDecodeElement, so
  // WireAs::Link yields E_BUG here.
  switch (as) {
    case WireAs::Cmd: {
      ctl::Command c = ctl::Command::empty();
      Status st = cmdDecode(c.get(), d);
      *view = cmdToJson(*c.get());
      return st;
    }
    case WireAs::Res: {
      ctl::Result r;
      Status st = resDecode(r.fill(), d);
      *view = resToJson(*r.get());
      return st;
    }
    case WireAs::Cfg: {
      CfgVal v{};
      Status st = cfgValDecode(&v, d);
      *view = cfgValToJson(v);
      return st;
    }
    case WireAs::Link: break;
  }
  return E_BUG;
}

// A link message's payload as its sender's record, as decode shows it.
json payloadView(WireAs as, Buf* payload, Status* status) {
  // The payload is decoded with its own decoder. Bytes left after a successful decode are counted
  // in "trailingBytes": a 12-byte payload whose record ends at position 10 gets 2. Neither
  // "trailingBytes" nor a failure's "error" is a field, so encodeRecord refuses such a view and
  // agrees falls back to comparing views.
  MsgDecoder d = msgDecoderOn(payload);
  json view;
  Status st = decodeRecord(as, &d, &view);
  if (st == E_OK && d.position != bufGetLength(payload)) view["trailingBytes"] = bufGetLength(payload) - d.position;
  if (st != E_OK) view["error"] = statusName(st);
  if (status) *status = st;
  return view;
}

// A fresh record is built from the view and then encoded through a MsgStackEncoder over out.
// Conversion errors throw before any bytes are written.
Status encodeRecord(WireAs as, const json& view, Buf* out) {
  MsgStackEncoder e(out);
  switch (as) {
    case WireAs::Cmd: {
      ctl::Command c = ctl::Command::empty();
      cmdFromJson(view, c.get());
      return cmdEncode(c.get(), e.get());
    }
    case WireAs::Res: {
      ctl::Result r;
      resFromJson(view, r.fill());
      return resEncode(r.get(), e.get());
    }
    case WireAs::Cfg: {
      CfgVal v{};
      cfgValFromJson(view, &v);
      return cfgValEncode(&v, e.get());
    }
    case WireAs::Link: break;
  }
  return E_BUG;
}

// Views compared as decode prints them: member order aside, and texts that
// are not UTF-8 as replaced on output.
nlohmann::json printed(const json& j) {
  // Dumping with error_handler_t::replace substitutes invalid UTF-8, and parsing the text again
  // into a plain json makes the comparison ignore member order.
  return nlohmann::json::parse(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Whether a record given beside a payload stands for it: it encodes to the
// payload, or it is the payload's decoded view (which also covers payloads
// the record cannot reproduce: failed, trailing or oddly encoded ones).
bool agrees(WireAs as, const json& view, Buf* payload) {
  // The cheaper test comes first: encode the view and compare bytes. Only conversion errors are
  // swallowed. OutOfMemory is rethrown, an E_NOMEM status from encoding becomes OutOfMemory, and
  // other statuses just fail this test.
  ctl::Buffer bytes;
  Status st = E_BUG;
  try {
    st = encodeRecord(as, view, bytes.get());
  } catch (const OutOfMemory&) {
    throw;
  } catch (const WireJsonError&) {
    // not a record that converts: it may still be the payload's view
  }
  noMem(st == E_NOMEM ? st : E_OK);
  if (st == E_OK && bufGetLength(bytes.get()) == bufGetLength(payload) &&
      std::memcmp(bufGetData(bytes.get()), bufGetData(payload), bufGetLength(payload)) == 0)
    return true;
  // A payload's view is never that deep; printing and comparing deeper
  // input would recurse as deep as it goes.
  if (jsonDeeperThan(view, WIRE_JSON_MAX_DEPTH)) return false;
  // Otherwise the payload is decoded and the views are compared as printed, so a view carrying
  // "error" or "trailingBytes" still matches the payload it came from.
  json own = payloadView(as, payload, &st);
  noMem(st == E_NOMEM ? st : E_OK);
  return printed(own) == printed(view);
}

}  // namespace

// Upper-case digits, with sep only between bytes: {0x01, 0xAB} with sep " " gives "01 AB", and n
// of 0 gives an empty string.
std::string hexOf(const uint8_t* b, uint32_t n, const char* sep) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint32_t i = 0; i < n; ++i) {
    if (i) s += sep;
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

std::string statusName(Status s) { return s < E_COUNT ? errorStr(s) : std::to_string(s); }

// A linear scan that tracks only string and escape state, so brackets inside strings, including
// those after an escaped quote, are ignored. Closers at depth 0 are skipped and the syntax is not
// checked, so several concatenated values work. With the limit of 128, 128 nested openers pass and
// the 129th throws.
void wireJsonCheckDepth(std::string_view text) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > WIRE_JSON_MAX_DEPTH)
        throw WireJsonError("JSON nested more than " + std::to_string(WIRE_JSON_MAX_DEPTH) + " levels deep");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

// The walkers read through the tables' field pointers; they change nothing.
json cfgValToJson(const CfgVal& v) { return recordToJson(g_wireCfgVal, const_cast<CfgVal*>(&v)); }
json cmdToJson(const Cmd& c) { return recordToJson(g_wireCmd, const_cast<Cmd*>(&c)); }
json resToJson(const Res& r) { return recordToJson(g_wireRes, const_cast<Res*>(&r)); }
json lmMsgToJson(const LmMsg& m) { return recordToJson(g_wireLmMsg, const_cast<LmMsg*>(&m)); }

void cfgValFromJson(const json& j, CfgVal* v) { ownRecordFromJson(g_wireCfgVal, j, v); }
void cmdFromJson(const json& j, Cmd* c) { ownRecordFromJson(g_wireCmd, j, c); }
void resFromJson(const json& j, Res* r) { ownRecordFromJson(g_wireRes, j, r); }

// The version may be left out, keeping the value lmMsgNew set; if given, it must equal
// LM_MSG_VERSION. The common fields fill the ids and, when "payload" is given, the payload bytes.
// A record member is then only checked against those bytes; without "payload", the record is
// encoded straight into msg->payload.
void lmMsgFromJson(const json& j, LmMsg* msg, WireFrom from) {
  Members m(j, g_wireLmMsg.what);
  const char* version = g_wireLmMsg.tag.name;
  if (m.has(version) && m.number(version, UINT32_MAX) != LM_MSG_VERSION)
    throw WireJsonError("link message: only version 1 is written");
  fieldsFromJson(g_wireLmMsg.common, msg, m);  // the ids, and the payload as hex
  // fieldsFromJson has already consumed "payload"; this only asks whether hex was given.
  bool payload = m.has("payload");
  bool command = m.has("command"), result = m.has("result");
  if (command && result) throw WireJsonError("link message: give one of \"command\" and \"result\"");
  if (command || result) {
    const char* key = command ? "command" : "result";
    WireAs as = command ? WireAs::Cmd : WireAs::Res;
    // The sender check runs only when a record member is given; WireFrom::None admits either
    // member.
    if (from == WireFrom::Controller && !command)
      throw WireJsonError("link message: \"result\" given, but the controller sends commands");
    if (from == WireFrom::Agent && !result)
      throw WireJsonError("link message: \"command\" given, but the agent sends results");
    if (!payload) {
      Status st = encodeRecord(as, m.at(key), &msg->payload);
      if (st != E_OK) throw WireJsonError(std::string("link message: ") + key + ": " + statusName(st));
    } else if (!agrees(as, m.at(key), &msg->payload)) {
      throw WireJsonError(std::string("link message: \"") + key + "\" does not agree with \"payload\"");
    }
  }
  m.done();
}

// The link message's own status takes precedence. The payload is decoded only when the message
// decoded with the supported version and the sender is known. inner holds the payload's status,
// already shown inside "command" or "result", and is returned only when the message itself is
// fine.
Status wireDecodeElement(WireAs as, WireFrom from, MsgDecoder* d, json* view) {
  Status st = E_OK, inner = E_OK;
  if (as != WireAs::Link) {
    st = decodeRecord(as, d, view);
  } else {
    HeldLmMsg h;
    st = lmMsgNew(&h.m);
    if (st == E_OK) {
      st = lmMsgDecode(h.m, d);
      *view = lmMsgToJson(*h.m);
      if (st == E_OK && h.m->version != LM_MSG_VERSION) {
        st = E_NOTSUPPORTED;  // the agent refuses other versions
      } else if (st == E_OK && from != WireFrom::None) {
        bool controller = from == WireFrom::Controller;
        (*view)[controller ? "command" : "result"] =
            payloadView(controller ? WireAs::Cmd : WireAs::Res, &h.m->payload, &inner);
      }
    }
  }
  // A payload's failure is shown inside its record.
  if (st != E_OK) (*view)["error"] = statusName(st);
  return st != E_OK ? st : inner;
}

// For link messages, lmMsgFromJson does all checking and payload building before anything is
// written to out. A non-OK encode status is thrown as WireJsonError carrying its name.
void wireEncodeElement(WireAs as, WireFrom from, const json& view, Buf* out) {
  Status st = E_OK;
  if (as != WireAs::Link) {
    st = encodeRecord(as, view, out);
  } else {
    HeldLmMsg h;
    noMem(lmMsgNew(&h.m));
    lmMsgFromJson(view, h.m, from);
    MsgStackEncoder e(out);
    st = lmMsgEncode(h.m, e.get());
  }
  if (st != E_OK) throw WireJsonError("cannot be encoded: " + statusName(st));
}
