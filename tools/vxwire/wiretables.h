// The records of the controller link and of the clock synchronisation, each
// described once: for every record kind its fields in wire order, the
// element that carries each field, the field's JSON member name and where it
// lives in the agent's record. vxwire's JSON views walk these tables in both
// directions, and `vxwire dump-tables lua` writes them out for the Wireshark
// dissector.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "codec/cmd.h"
#include "codec/result.h"
#include "link/lmmsg.h"
#include "runtime/timevalue.h"

// How a field travels, and how it reads in JSON.
enum class WireKind : uint8_t {
  U8,      // uint32_t sent as BTAG_UINT8 (low 8 bits); a number 0-255
  U16,     // uint16_t, BTAG_UINT16
  U32,     // uint32_t, BTAG_UINT32
  S32,     // int32_t, BTAG_SINT32
  U64,     // uint64_t, BTAG_UINT64
  CTIME,   // uint64_t microseconds of the controller's clock, BTAG_UINT64
  BOOL,    // uint32_t truth value, BTAG_BOOL; true or false
  STATUS,  // Status, BTAG_STATUS; the status name, or the number past the table
  TIME,    // TimeValue, BTAG_TIME (clock datagrams, which have no JSON view)
  HEX,     // Buf, BTAG_BYTES; hex digits
  TEXT,    // Buf, BTAG_BYTES; text
  ADDR,    // Address*, BTAG_IP4ADDR (BTAG_NONE when unset); "a.b.c.d:port" or null
  LIST,    // MsgList, BTAG_LIST; its items as the field's WireList says
};

// The element tag that carries a kind (ADDR: the tag of a set address).
uint8_t wireTagOf(WireKind kind);
// The kind's name in the dissector's tables ("u32", "addr", ...).
const char* wireKindName(WireKind kind);

struct WireList;

// A value of a field with a meaning of its own (CLOSE_MODE_ABORT).
struct WireValueName {
  uint32_t value;
  const char* name;
};

struct WireField {
  const char* name;                            // JSON member; also the dissector's field name
  WireKind kind;                               // how it travels and reads
  void* (*at)(void* record);                   // the field in its record, of the kind's C type; null: on the wire only
  const WireList* list = nullptr;              // LIST: what the items are
  std::span<const WireValueName> values = {};  // the values that have names
  const char* presentIf = nullptr;             // on the wire only when this earlier field is not 0
  const char* refusal = nullptr;               // the member is refused with this text
};

// The fields of one structure tag of a record (a kind, size, option id, type).
struct WireLayout {
  uint32_t tag;
  const char* name;  // what the tag stands for ("SEND_PART_DATA"), or null
  std::span<const WireField> fields;
};

// A record: one structure whose tag picks its layout.
struct WireRecord {
  const char* key;                      // the record's table in the dissector ("send_part")
  const char* what;                     // the record in messages ("send part")
  const char* title;                    // the record in the dissector's tree ("Send part")
  WireField tag;                        // the structure tag: JSON member and record field
  std::span<const WireField> common;    // fields of every tag, before its own
  std::span<const WireLayout> layouts;  // the tags that have a meaning
  std::span<const WireField> other;     // the JSON view's fields for any other tag
  // Commands and results: the type's constant name, shown as "name" and
  // taken in place of the number.
  const char* (*tagName)(uint32_t tag) = nullptr;
  // Records converted on their own (not as list items): sets the record up
  // for the tag (cmdInit, resInit, cfgValInit).
  Status (*init)(void* record, uint32_t tag) = nullptr;
  // Tags the record accepts (null: 0-255), and how the refusal names them.
  bool (*acceptTag)(uint32_t tag) = nullptr;
  const char* tagRange = nullptr;
};

// The fields of the record's tag: its layout's, or the other tags' fields.
std::span<const WireField> wireFieldsOf(const WireRecord& record, uint32_t tag);
const WireLayout* wireLayoutOf(const WireRecord& record, uint32_t tag);

enum class WireItems : uint8_t {
  U16,     // uint32_t entries sent as BTAG_UINT16 items; numbers 0-65535
  KEY,     // uint32_t entries sent as empty structures tagged with the entry; numbers 0-255
  TEXT,    // Buf* entries sent as BTAG_BYTES items; text
  RECORD,  // structures of a WireRecord
};

struct WireList {
  WireItems items;
  const char* itemName;      // a scalar item ("feature")
  const WireRecord* record;  // RECORD: the items; KEY: the record whose tags the keys are
  // Appends an entry (for RECORD items, set up for the tag) to the list
  // held by record; null when it cannot be allocated. U16 and KEY give the
  // uint32_t entry, TEXT the new Buf, RECORD the item.
  void* (*push)(void* record, uint32_t tag);
  uint32_t (*count)(const void* list);
  void* (*item)(void* list, uint32_t index);  // as push gives it
};

// Record tables.
extern const WireRecord g_wireCmd;          // commands (types 1-20)
extern const WireRecord g_wireRes;          // results
extern const WireRecord g_wireCfgVal;       // configuration values
extern const WireRecord g_wireSendPart;     // send command parts
extern const WireRecord g_wireSendVariant;  // send command counters
extern const WireRecord g_wireRecvPart;     // receive command parts
extern const WireRecord g_wireSockOpt;      // socket options
extern const WireRecord g_wireResRecvPart;  // receive result parts
extern const WireRecord g_wireLmMsg;        // link messages (tag: the version)
extern const WireRecord g_wireClk;          // clock-sync request (2) and reply (3)

// The Lua tables the dissector reads (its generated part, between the
// marker lines below).
std::string wireTablesLua();
inline constexpr const char* WIRE_LUA_BEGIN = "-- BEGIN vxwire tables";
inline constexpr const char* WIRE_LUA_END = "-- END vxwire tables";

// ---- building the tables ----

// The C type of a field of the kind.
template <WireKind K>
constexpr auto wireCType() {
  using enum WireKind;
  if constexpr (K == U8 || K == U32 || K == BOOL) return std::type_identity<uint32_t>{};
  if constexpr (K == U16) return std::type_identity<uint16_t>{};
  if constexpr (K == S32) return std::type_identity<int32_t>{};
  if constexpr (K == U64 || K == CTIME) return std::type_identity<uint64_t>{};
  if constexpr (K == STATUS) return std::type_identity<Status>{};
  if constexpr (K == TIME) return std::type_identity<TimeValue>{};
  if constexpr (K == HEX || K == TEXT) return std::type_identity<Buf>{};
  if constexpr (K == ADDR) return std::type_identity<Address*>{};
}

// The field's address, once its type is seen to be the kind's.
template <WireKind K, class T>
void* wireAt(T* field) {
  static_assert(std::is_same_v<T, typename decltype(wireCType<K>())::type>, "the field's type does not fit its kind");
  return field;
}

// A WireList over MsgList<T>, so that a list field can check its type.
template <class T>
struct WireListOf {
  WireList list;
};

template <class T>
T* wireItem(T* entry) {
  return entry;
}
inline Buf* wireItem(Buf** entry) { return *entry; }

template <class T>
constexpr WireListOf<T> wireListOf(WireItems items, const char* itemName, const WireRecord* record,
                                   void* (*push)(void*, uint32_t)) {
  return {{items, itemName, record, push, [](const void* l) { return static_cast<const MsgList<T>*>(l)->count; },
           [](void* l, uint32_t i) -> void* { return wireItem(&static_cast<MsgList<T>*>(l)->items[i]); }}};
}

template <class T>
void* wireListAt(MsgList<T>* field, const WireListOf<T>&) {
  return field;
}

// Table rows. member names a field of Record (send.sendSize); the row's kind
// (or list) must fit the field's type. Further arguments: the values' names
// (WIRE_FIELD) or the field it depends on (WIRE_LIST).
#define WIRE_FIELD(Record, name, kind, member, ...)                                                                  \
  WireField {                                                                                                        \
    name, WireKind::kind, [](void* r) -> void* { return wireAt<WireKind::kind>(&static_cast<Record*>(r)->member); }, \
        nullptr, __VA_ARGS__                                                                                         \
  }
#define WIRE_LIST(Record, name, member, items, ...)                                                             \
  WireField {                                                                                                   \
    name, WireKind::LIST, [](void* r) -> void* { return wireListAt(&static_cast<Record*>(r)->member, items); }, \
        &items.list, {}, __VA_ARGS__                                                                            \
  }
