/*
 * Declares, as constexpr tables, the wire layout of each controller-link record. A WireRecord
 * names its tag field, the fields shared by all tags, one WireLayout per tag with its fields in
 * wire order, and the fields used for tags without a layout; some records add a tag-name function,
 * an init function and a tag filter. List fields carry a WireList whose push lambda appends a new
 * item to the right list of the record. The JSON walkers in wirejson.cpp read these tables.
 * wireTablesLua prints the same tables as Lua for the dissector, writing a shared field array or
 * name function once and pointing later uses at that first copy.
 */
#include "wiretables.h"

#include <cstdio>
#include <iterator>
#include <map>

#include "codec/msgconsts.h"

// A constant and its name.
#define WIRE_NAMED(constant) constant, #constant

namespace {

// ---- configuration values ----

constexpr WireField kCfgPayloadSize[] = {WIRE_FIELD(CfgVal, "period", U32, payloadSize.period)};
// Field order within each array is the wire order, and both the walkers and the Lua output follow
// it.
constexpr WireField kCfgValidationOffset[] = {
    WIRE_FIELD(CfgVal, "payloadType", U8, validationOffset.payloadType),
    WIRE_FIELD(CfgVal, "offset", U32, validationOffset.offset),
};
// SEQ16 and SEQ32 share this array; in the Lua output the second layout refers to the first.
constexpr WireField kCfgValidationSeq[] = {
    WIRE_FIELD(CfgVal, "seqPosition", U32, validationSeq.seqPosition),
    WIRE_FIELD(CfgVal, "initialSeq", U32, validationSeq.initialSeq),
    WIRE_FIELD(CfgVal, "seqModulus", U32, validationSeq.seqModulus),
    WIRE_FIELD(CfgVal, "messageSize", U32, validationSeq.messageSize),
    WIRE_FIELD(CfgVal, "packetSize", U32, validationSeq.packetSize),
};
constexpr WireField kCfgValidationOffsetField[] = {
    WIRE_FIELD(CfgVal, "offsetPosition", U32, validationOffsetField.offsetPosition),
};
constexpr WireField kCfgTimestamp32[] = {
    WIRE_FIELD(CfgVal, "position", U32, timestamp32.position),
    WIRE_FIELD(CfgVal, "clockRate", U32, timestamp32.clockRate),
    WIRE_FIELD(CfgVal, "baseTime", U64, timestamp32.baseTime),
};
constexpr WireField kCfgTimestamp64[] = {WIRE_FIELD(CfgVal, "position", U32, timestamp64.position)};
constexpr WireField kCfgDataRate[] = {
    WIRE_FIELD(CfgVal, "rate", U32, dataRate.rate),
    WIRE_FIELD(CfgVal, "totalBytes", U32, dataRate.totalBytes),
    WIRE_FIELD(CfgVal, "sendBytes", U32, dataRate.sendBytes),
};
// WIRE_NAMED supplies the tag and the constant's spelling as its name. g_wireCfgVal has no tagName
// function, so these names reach only the Lua tables, and JSON views show the kind as a number.
constexpr WireLayout kCfgLayouts[] = {
    {WIRE_NAMED(CFG_PAYLOAD_SIZE), kCfgPayloadSize},
    {WIRE_NAMED(CFG_VALIDATION_OFFSET), kCfgValidationOffset},
    {WIRE_NAMED(CFG_VALIDATION_SEQ16), kCfgValidationSeq},
    {WIRE_NAMED(CFG_VALIDATION_SEQ32), kCfgValidationSeq},
    {WIRE_NAMED(CFG_VALIDATION_OFFSET_FIELD), kCfgValidationOffsetField},
    {WIRE_NAMED(CFG_TIMESTAMP32), kCfgTimestamp32},
    {WIRE_NAMED(CFG_TIMESTAMP64), kCfgTimestamp64},
    {WIRE_NAMED(CFG_DATA_RATE), kCfgDataRate},
};

// ---- command list items ----

constexpr WireField kSendPartData[] = {WIRE_FIELD(SendPart, "data", HEX, data)};
// This array is also g_wireSendPart.other, so a send part of an unlisted kind reads these fields.
constexpr WireField kSendPartPayload[] = {
    WIRE_FIELD(SendPart, "length", U32, length),
    WIRE_FIELD(SendPart, "payloadType", U8, payloadType),
    WIRE_FIELD(SendPart, "offset", U32, offset),
    WIRE_FIELD(SendPart, "step", S32, step),
};
constexpr WireLayout kSendPartLayouts[] = {
    {WIRE_NAMED(SEND_PART_DATA), kSendPartData},
    {WIRE_NAMED(SEND_PART_PAYLOAD), kSendPartPayload},
};

constexpr WireField kSendVariant[] = {
    WIRE_FIELD(SendVariant, "offset", U32, offset),
    WIRE_FIELD(SendVariant, "modulus", U32, modulus),
    WIRE_FIELD(SendVariant, "increment", S32, increment),
};
// The sizes have no named constants, so the names are written here. All three sizes and
// g_wireSendVariant.other share one array, so every size reads the same three fields.
constexpr WireLayout kSendVariantLayouts[] = {
    {1, "8-bit counter", kSendVariant},
    {2, "16-bit counter", kSendVariant},
    {3, "32-bit counter", kSendVariant},
};

constexpr WireField kRecvPartData[] = {WIRE_FIELD(RecvPart, "length", U32, length)};
// This array is also the fallback for receive parts of unlisted kinds.
constexpr WireField kRecvPartValidate[] = {
    WIRE_FIELD(RecvPart, "length", U32, length),
    WIRE_FIELD(RecvPart, "payloadType", U8, payloadType),
    WIRE_FIELD(RecvPart, "keepLength", U32, keepLength),
};
constexpr WireLayout kRecvPartLayouts[] = {
    {WIRE_NAMED(RECV_PART_DATA), kRecvPartData},
    {WIRE_NAMED(RECV_PART_VALIDATE), kRecvPartValidate},
};

constexpr WireField kSockOptValue[] = {WIRE_FIELD(SockOpt, "value", U32, value)};
// Multicast join and drop carry two addresses, MCAST_IF carries one, and the rest carry a single
// number. kSockOptValue is also the fallback for unlisted option ids.
constexpr WireField kSockOptGroup[] = {
    WIRE_FIELD(SockOpt, "localAddress", ADDR, localAddress),
    WIRE_FIELD(SockOpt, "groupAddress", ADDR, groupAddress),
};
constexpr WireField kSockOptLocal[] = {WIRE_FIELD(SockOpt, "localAddress", ADDR, localAddress)};
constexpr WireLayout kSockOptLayouts[] = {
    {WIRE_NAMED(SOCK_OPT_TCP_NODELAY), kSockOptValue}, {WIRE_NAMED(SOCK_OPT_SNDBUF), kSockOptValue},
    {WIRE_NAMED(SOCK_OPT_RCVBUF), kSockOptValue},      {WIRE_NAMED(SOCK_OPT_UDP_CHECKSUM), kSockOptValue},
    {WIRE_NAMED(SOCK_OPT_TCP_MAXSEG), kSockOptValue},  {WIRE_NAMED(SOCK_OPT_TOS), kSockOptValue},
    {WIRE_NAMED(SOCK_OPT_MCAST_JOIN), kSockOptGroup},  {WIRE_NAMED(SOCK_OPT_MCAST_DROP), kSockOptGroup},
    {WIRE_NAMED(SOCK_OPT_MCAST_TTL), kSockOptValue},   {WIRE_NAMED(SOCK_OPT_MCAST_IF), kSockOptLocal},
};

// ---- commands ----

constexpr WireValueName kSocketKinds[] = {
    {WIRE_NAMED(SOCK_KIND_TCP4)},
    {WIRE_NAMED(SOCK_KIND_TCP6)},
    {WIRE_NAMED(SOCK_KIND_UDP4)},
    {WIRE_NAMED(SOCK_KIND_UDP6)},
};
// Value names reach only the Lua output, through luaField's values map; the JSON side still reads
// and writes the numbers.
constexpr WireValueName kCloseModes[] = {
    {WIRE_NAMED(CLOSE_MODE_GRACEFUL)},
    {WIRE_NAMED(CLOSE_MODE_GRACEFUL_TIMED)},
    {WIRE_NAMED(CLOSE_MODE_ABORT)},
};

// Push lambdas receive the record as void*, and this casts it back for the codec's push functions.
Cmd* cmdOf(void* r) { return static_cast<Cmd*>(r); }

// Push lambdas ignore the tag for U16, KEY and TEXT items and pass it on for RECORD items, so that
// the codec can set the new item up for its kind. A null return is reported by made() as out of
// memory.
constexpr auto kCmdFeatures = wireListOf<uint32_t>(
    WireItems::U16, "feature", nullptr, [](void* r, uint32_t) -> void* { return cmdCheckFeaturesPush(cmdOf(r)); });
// Keys are configuration kinds. The record pointer lets the Lua side name them through WIRE.cfg,
// while JSON reads and shows plain numbers from 0 to 255.
constexpr auto kCmdKeys = wireListOf<uint32_t>(WireItems::KEY, "key", &g_wireCfgVal,
                                               [](void* r, uint32_t) -> void* { return cmdGetConfigPush(cmdOf(r)); });
constexpr auto kCmdValues =
    wireListOf<CfgVal>(WireItems::RECORD, nullptr, &g_wireCfgVal,
                       [](void* r, uint32_t kind) -> void* { return cmdSetConfigPush(cmdOf(r), kind); });
constexpr auto kSendParts =
    wireListOf<SendPart>(WireItems::RECORD, nullptr, &g_wireSendPart,
                         [](void* r, uint32_t kind) -> void* { return cmdSendPushPart(cmdOf(r), kind); });
constexpr auto kSendVariants =
    wireListOf<SendVariant>(WireItems::RECORD, nullptr, &g_wireSendVariant,
                            [](void* r, uint32_t size) -> void* { return cmdSendPushVariant(cmdOf(r), size); });
constexpr auto kRecvParts =
    wireListOf<RecvPart>(WireItems::RECORD, nullptr, &g_wireRecvPart,
                         [](void* r, uint32_t kind) -> void* { return cmdRecvPushPart(cmdOf(r), kind); });
constexpr auto kSockOpts =
    wireListOf<SockOpt>(WireItems::RECORD, nullptr, &g_wireSockOpt,
                        [](void* r, uint32_t id) -> void* { return cmdSetSockOptPush(cmdOf(r), id); });
// The loop's list takes whole commands, so conversion recurses through g_wireCmd; recordFromJson
// bounds the nesting.
constexpr auto kLoopCommands =
    wireListOf<Cmd>(WireItems::RECORD, nullptr, &g_wireCmd, [](void* r, uint32_t type) -> void* {
      // cmdLoopPush takes no type, so the new command is initialised here, and a failed cmdInit
      // also returns null.
      Cmd* c = cmdLoopPush(cmdOf(r));
      return c && cmdInit(c, type) == E_OK ? c : nullptr;
    });

// reportResult comes before each command's own fields.
constexpr WireField kCmdCommon[] = {WIRE_FIELD(Cmd, "reportResult", BOOL, reportResult)};
constexpr WireField kCmdCheckFeatures[] = {WIRE_LIST(Cmd, "features", checkFeatures.features, kCmdFeatures)};
constexpr WireField kCmdGetConfig[] = {WIRE_LIST(Cmd, "keys", getConfig.keys, kCmdKeys)};
constexpr WireField kCmdSetPayload[] = {
    WIRE_FIELD(Cmd, "payloadType", U8, setPayload.payloadType),
    WIRE_FIELD(Cmd, "payload", HEX, setPayload.payload),
};
constexpr WireField kCmdBind[] = {
    WIRE_FIELD(Cmd, "address", ADDR, bind.address),
    WIRE_FIELD(Cmd, "listen", BOOL, bind.listen),
};
constexpr WireField kCmdConnect[] = {WIRE_FIELD(Cmd, "address", ADDR, connect.address)};
// The trailing array attaches value names for the Lua output.
constexpr WireField kCmdCreateSocket[] = {WIRE_FIELD(Cmd, "socketKind", U8, createSocket.socketKind, kSocketKinds)};
constexpr WireField kCmdCloseSocket[] = {WIRE_FIELD(Cmd, "closeMode", U8, closeSocket.closeMode, kCloseModes)};
// variants comes after repeatCount and carries "repeatCount" as a further argument. The JSON
// walkers fill each field on its own, without looking at it.
constexpr WireField kCmdSend[] = {
    WIRE_FIELD(Cmd, "address", ADDR, send.address),
    WIRE_LIST(Cmd, "parts", send.parts, kSendParts),
    WIRE_FIELD(Cmd, "sendSize", U32, send.sendSize),
    WIRE_FIELD(Cmd, "repeatCount", U32, send.repeatCount),
    WIRE_LIST(Cmd, "variants", send.variants, kSendVariants, "repeatCount"),
};
constexpr WireField kCmdSendSilent[] = {
    WIRE_FIELD(Cmd, "stepSize", U32, sendSilent.stepSize),
    WIRE_FIELD(Cmd, "stepCount", U32, sendSilent.stepCount),
};
// Shared by CMD_RECV and CMD_RECV_PERSISTENT, so the Lua output writes it once.
constexpr WireField kCmdRecv[] = {
    WIRE_LIST(Cmd, "parts", recv.parts, kRecvParts),
    WIRE_FIELD(Cmd, "recvFrom", BOOL, recv.recvFrom),
    WIRE_FIELD(Cmd, "timeout", U32, recv.timeout),
};
constexpr WireField kCmdRecvFetch[] = {WIRE_FIELD(Cmd, "timeout", U32, recvFetch.timeout)};
constexpr WireField kCmdSetSockOpt[] = {WIRE_LIST(Cmd, "options", setSockOpt.options, kSockOpts)};
constexpr WireField kCmdSleep[] = {WIRE_FIELD(Cmd, "duration", U32, sleep.duration)};
constexpr WireField kCmdSetConfig[] = {WIRE_LIST(Cmd, "values", setConfig.values, kCmdValues)};
// repeatCount comes before the nested commands.
constexpr WireField kCmdLoop[] = {
    WIRE_FIELD(Cmd, "repeatCount", U32, loop.repeatCount),
    WIRE_LIST(Cmd, "commands", loop.commands, kLoopCommands),
};

// Names come from the codec's own table (cmdTypeName).
constexpr WireLayout kCmdLayouts[] = {
    {CMD_CHECK_FEATURES, nullptr, kCmdCheckFeatures},
    {CMD_GET_CONFIG, nullptr, kCmdGetConfig},
    {CMD_GET_USER_INFO, nullptr, {}},
    {CMD_GET_INTERFACES, nullptr, {}},
    {CMD_SET_PAYLOAD, nullptr, kCmdSetPayload},
    {CMD_BIND, nullptr, kCmdBind},
    {CMD_CONNECT, nullptr, kCmdConnect},
    {CMD_CREATE_SOCKET, nullptr, kCmdCreateSocket},
    {CMD_CLOSE_SOCKET, nullptr, kCmdCloseSocket},
    {CMD_ACCEPT, nullptr, {}},
    {CMD_SEND, nullptr, kCmdSend},
    {CMD_SEND_SILENT, nullptr, kCmdSendSilent},
    {CMD_RECV, nullptr, kCmdRecv},
    {CMD_RECV_PERSISTENT, nullptr, kCmdRecv},
    {CMD_RECV_FETCH, nullptr, kCmdRecvFetch},
    {CMD_SET_SOCK_OPT, nullptr, kCmdSetSockOpt},
    {CMD_SLEEP, nullptr, kCmdSleep},
    {CMD_SET_CONFIG, nullptr, kCmdSetConfig},
    {CMD_LOOP, nullptr, kCmdLoop},
    {CMD_GET_TIME, nullptr, {}},
};

// ---- results ----

Res* resOf(void* r) { return static_cast<Res*>(r); }

// Result list pushes take the address of the list inside the record rather than the record itself.
constexpr auto kResFeatures = wireListOf<uint32_t>(WireItems::U16, "feature", nullptr, [](void* r, uint32_t) -> void* {
  return resCheckFeaturesPush(&resOf(r)->checkFeatures.features);
});
constexpr auto kResValues = wireListOf<CfgVal>(
    WireItems::RECORD, nullptr, &g_wireCfgVal,
    [](void* r, uint32_t kind) -> void* { return resGetConfigPush(&resOf(r)->getConfig.values, kind); });
// Each pair is one TEXT item held in its own Buf.
constexpr auto kResPairs = wireListOf<Buf*>(WireItems::TEXT, "pair", nullptr, [](void* r, uint32_t) -> void* {
  return resGetUserInfoPush(&resOf(r)->getUserInfo.pairs);
});
constexpr auto kResRecvParts =
    wireListOf<ResRecvPart>(WireItems::RECORD, nullptr, &g_wireResRecvPart,
                            [](void* r, uint32_t kind) -> void* { return resRecvPushPart(&resOf(r)->recv, kind); });

// Every result carries these before its type's fields. status uses the STATUS kind, so views show
// codes by name. The times are CTIME, which, unlike TIME, has a numeric view.
constexpr WireField kResCommon[] = {
    WIRE_FIELD(Res, "skippedResults", U32, skippedResults), WIRE_FIELD(Res, "status", STATUS, status),
    WIRE_FIELD(Res, "errorText", TEXT, errorText),          WIRE_FIELD(Res, "osError", S32, osError),
    WIRE_FIELD(Res, "startTime", CTIME, startTime),         WIRE_FIELD(Res, "endTime", CTIME, endTime),
};
constexpr WireField kResCheckFeatures[] = {WIRE_LIST(Res, "features", checkFeatures.features, kResFeatures)};
constexpr WireField kResGetConfig[] = {WIRE_LIST(Res, "values", getConfig.values, kResValues)};
constexpr WireField kResGetUserInfo[] = {WIRE_LIST(Res, "pairs", getUserInfo.pairs, kResPairs)};
constexpr WireField kResBind[] = {WIRE_FIELD(Res, "port", U16, bind.port)};
constexpr WireField kResAccept[] = {
    WIRE_FIELD(Res, "socketId", U32, accept.socketId),
    WIRE_FIELD(Res, "remoteAddress", ADDR, accept.remoteAddress),
};
constexpr WireField kResRecv[] = {
    WIRE_FIELD(Res, "timedOut", BOOL, recv.timedOut),
    WIRE_FIELD(Res, "received", U32, recv.received),
    WIRE_FIELD(Res, "remoteAddress", ADDR, recv.remoteAddress),
    WIRE_LIST(Res, "parts", recv.parts, kResRecvParts),
};
// Keyed by the command type that the result answers. Types without a layout fall back to
// g_wireRes.other, which is empty, so such results carry only the common fields.
constexpr WireLayout kResLayouts[] = {
    {CMD_CHECK_FEATURES, nullptr, kResCheckFeatures},
    {CMD_GET_CONFIG, nullptr, kResGetConfig},
    {CMD_GET_USER_INFO, nullptr, kResGetUserInfo},
    {CMD_BIND, nullptr, kResBind},
    {CMD_ACCEPT, nullptr, kResAccept},
    {CMD_RECV, nullptr, kResRecv},
    {CMD_RECV_FETCH, nullptr, kResRecv},
};

constexpr WireField kResPartData[] = {WIRE_FIELD(ResRecvPart, "data", HEX, data)};
constexpr WireField kResPartValidated[] = {
    WIRE_FIELD(ResRecvPart, "valid", BOOL, valid),
    WIRE_FIELD(ResRecvPart, "data", HEX, data),
};
// A part of another kind has no byte storage.
constexpr WireField kResPartOther[] = {
    WIRE_FIELD(ResRecvPart, "valid", BOOL, valid),
    {"data", WireKind::HEX, nullptr, nullptr, {}, nullptr, "only kinds 1 and 2 carry data"},
};
// Unlisted kinds use kResPartOther: valid is read, and a "data" member is refused with its
// message.
constexpr WireLayout kResPartLayouts[] = {
    {WIRE_NAMED(RES_RECV_PART_DATA), kResPartData},
    {WIRE_NAMED(RES_RECV_PART_VALIDATED), kResPartValidated},
};

// ---- link messages and clock datagrams ----

constexpr WireField kLmMsg[] = {
    WIRE_FIELD(LmMsg, "announcedSocketId", U32, announcedSocketId),
    WIRE_FIELD(LmMsg, "socketId", U32, socketId),
    WIRE_FIELD(LmMsg, "payload", HEX, payload),
};

// The agent builds and reads these itself (lmclksync); no record to point at.
constexpr WireField kClkRequest[] = {{"agentTime", WireKind::TIME, nullptr}};
// Without accessors these fields only describe the wire layout for the Lua tables.
constexpr WireField kClkReply[] = {
    {"agentTime", WireKind::TIME, nullptr},
    {"controllerTime", WireKind::CTIME, nullptr},
};
// These tags are written as plain numbers because no constants name them.
constexpr WireLayout kClkLayouts[] = {{2, "Request", kClkRequest}, {3, "Reply", kClkReply}};

}  // namespace

// Positional fields: the Lua key, the noun used in error messages, the title, the tag field, the
// common fields, the layouts, the fallback fields, the tag-name function and the init function.
// Commands also give a tag filter and the text describing its range.
constexpr WireRecord g_wireCfgVal = {
    "cfg",
    "configuration value",
    "Configuration value",
    WIRE_FIELD(CfgVal, "kind", U32, kind),
    {},
    kCfgLayouts,
    {},
    nullptr,
    [](void* r, uint32_t kind) { return cfgValInit(static_cast<CfgVal*>(r), kind); },
};
// List-item records set no init function; the list's push lambda sets the item up for its tag.
constexpr WireRecord g_wireSendPart = {
    "send_part", "send part",      "Send part",      WIRE_FIELD(SendPart, "kind", U32, kind),
    {},          kSendPartLayouts, kSendPartPayload,
};
// Uses the same field array for its layouts and its fallback.
constexpr WireRecord g_wireSendVariant = {
    "variant", "send variant",      "Variant",    WIRE_FIELD(SendVariant, "size", U32, size),
    {},        kSendVariantLayouts, kSendVariant,
};
constexpr WireRecord g_wireRecvPart = {
    "recv_part", "receive part",   "Receive part",    WIRE_FIELD(RecvPart, "kind", U32, kind),
    {},          kRecvPartLayouts, kRecvPartValidate,
};
constexpr WireRecord g_wireSockOpt = {
    "sock_opt", "socket option", "Socket option", WIRE_FIELD(SockOpt, "id", U32, id),
    {},         kSockOptLayouts, kSockOptValue,
};
// A received part of any other kind falls back to kResPartOther, which refuses "data".
constexpr WireRecord g_wireResRecvPart = {
    "res_recv_part", "receive part", "Received part", WIRE_FIELD(ResRecvPart, "kind", U32, kind), {},
    kResPartLayouts, kResPartOther,
};
// cmdTypeName names the tags in JSON, and in Lua by scanning tags 0 to 255. cmdTypeIsValid refuses
// other types when JSON is read.
constexpr WireRecord g_wireCmd = {
    "cmd",
    "command",
    "Command",
    WIRE_FIELD(Cmd, "type", U32, type),
    kCmdCommon,
    kCmdLayouts,
    {},
    cmdTypeName,
    [](void* r, uint32_t type) { return cmdInit(static_cast<Cmd*>(r), type); },
    cmdTypeIsValid,
    "a command (1-20)",
};
// Shares cmdTypeName with commands, so the Lua writer sees the same function pointer and writes
// WIRE.res.names as a reference to WIRE.cmd.names. There is no tag filter, so any type from 0 to
// 255 is accepted.
constexpr WireRecord g_wireRes = {
    "res",
    "result",
    "Result",
    WIRE_FIELD(Res, "type", U32, type),
    kResCommon,
    kResLayouts,
    {},
    cmdTypeName,
    [](void* r, uint32_t type) { return resInit(static_cast<Res*>(r), type); },
};
// The version serves as the tag, and there are no layouts, so each link message has only the
// common fields; wirejson.cpp adds the payload's record view.
constexpr WireRecord g_wireLmMsg = {
    "link", "link message", "Link message", WIRE_FIELD(LmMsg, "version", U32, version), kLmMsg, {}, {},
};
// The tag has no accessor, so only the Lua tables use this record.
constexpr WireRecord g_wireClk = {
    "clk", "clock datagram", "Clock sync", {"type", WireKind::U32, nullptr}, {}, kClkLayouts, {},
};

// HEX and TEXT share BTAG_BYTES, and U64 and CTIME share BTAG_UINT64, so the field's kind, not its
// tag, decides how its bytes are shown. A value outside the enum gives BTAG_NONE.
uint8_t wireTagOf(WireKind kind) {
  switch (kind) {
    case WireKind::U8: return BTAG_UINT8;
    case WireKind::U16: return BTAG_UINT16;
    case WireKind::U32: return BTAG_UINT32;
    case WireKind::S32: return BTAG_SINT32;
    case WireKind::U64:
    case WireKind::CTIME: return BTAG_UINT64;
    case WireKind::BOOL: return BTAG_BOOL;
    case WireKind::STATUS: return BTAG_STATUS;
    case WireKind::TIME: return BTAG_TIME;
    case WireKind::HEX:
    case WireKind::TEXT: return BTAG_BYTES;
    case WireKind::ADDR: return BTAG_IP4ADDR;
    case WireKind::LIST: return BTAG_LIST;
  }
  return BTAG_NONE;
}

// These names appear in the Lua field entries and in kind_tags; HEX is named "bytes" there.
const char* wireKindName(WireKind kind) {
  switch (kind) {
    case WireKind::U8: return "u8";
    case WireKind::U16: return "u16";
    case WireKind::U32: return "u32";
    case WireKind::S32: return "s32";
    case WireKind::U64: return "u64";
    case WireKind::CTIME: return "ctime";
    case WireKind::BOOL: return "bool";
    case WireKind::STATUS: return "status";
    case WireKind::TIME: return "time";
    case WireKind::HEX: return "bytes";
    case WireKind::TEXT: return "text";
    case WireKind::ADDR: return "addr";
    case WireKind::LIST: return "list";
  }
  return "?";
}

// A linear search that returns the first layout with the tag, or null.
const WireLayout* wireLayoutOf(const WireRecord& record, uint32_t tag) {
  for (const WireLayout& l : record.layouts)
    if (l.tag == tag) return &l;
  return nullptr;
}

// A tag without a layout uses record.other, which may be empty.
std::span<const WireField> wireFieldsOf(const WireRecord& record, uint32_t tag) {
  const WireLayout* l = wireLayoutOf(record, tag);
  return l ? l->fields : record.other;
}

// ---- the dissector's tables ----

namespace {

// The order matters. Every WIRE.x = {} line is written before any record, so references such as
// items = WIRE.cfg find a table. The first record to use a shared field array or name function
// owns the Lua copy that later records refer to.
constexpr const WireRecord* kLuaRecords[] = {
    &g_wireCfgVal,      &g_wireSendPart, &g_wireSendVariant, &g_wireRecvPart, &g_wireSockOpt,
    &g_wireResRecvPart, &g_wireCmd,      &g_wireRes,         &g_wireLmMsg,    &g_wireClk,
};

// Indexed from BTAG_VALUE_FIRST, in the same order as g_btagSizeValue.
constexpr const char* kTagNames[] = {
    "BTAG_NONE",   "BTAG_SINT8",  "BTAG_UINT8",  "BTAG_SINT16", "BTAG_UINT16",
    "BTAG_SINT32", "BTAG_UINT32", "BTAG_SINT64", "BTAG_UINT64", "BTAG_BOOL",
    "BTAG_STATUS", "BTAG_TIME",   "BTAG_BYTES",  "BTAG_LIST",   "BTAG_IP4ADDR",
};
// Fails to compile if the count of names no longer spans BTAG_VALUE_FIRST to BTAG_IP4ADDR.
static_assert(BTAG_VALUE_FIRST + std::size(kTagNames) - 1 == BTAG_IP4ADDR);

// Escapes only quotes and backslashes, so names pass through otherwise as they are.
std::string quoted(const char* s) {
  std::string q = "\"";
  for (const char* p = s; *p; ++p) {
    if (*p == '"' || *p == '\\') q += '\\';
    q += *p;
  }
  return q + "\"";
}

// At least two upper-case digits, so 14 gives "0x0E".
std::string hex2(uint32_t v) {
  char t[8];
  std::snprintf(t, sizeof t, "0x%02X", v);
  return t;
}

// { [1] = "A", [2] = "B" } on one line.
template <class Rows, class Value, class Name>
std::string nameMap(const Rows& rows, Value value, Name name) {
  std::string s = "{";
  const char* sep = " ";
  for (const auto& r : rows) {
    if (!name(r)) continue;
    s += sep + ("[" + std::to_string(value(r)) + "] = ") + quoted(name(r));
    sep = ", ";
  }
  return s + (s.size() > 1 ? " }" : "}");
}

// The name and kind come first, then value names, the list item description and presentIf where
// set. RECORD and KEY lists refer to the item record's Lua table by its key instead of copying it.
std::string luaField(const WireField& f) {
  std::string s = "{ " + quoted(f.name) + ", " + quoted(wireKindName(f.kind));
  if (!f.values.empty())
    s += ", values = " +
         nameMap(
             f.values, [](const WireValueName& v) { return v.value; }, [](const WireValueName& v) { return v.name; });
  if (const WireList* l = f.list) {
    switch (l->items) {
      case WireItems::U16: s += ", items = \"u16\", item = " + quoted(l->itemName); break;
      case WireItems::TEXT: s += ", items = \"text\", item = " + quoted(l->itemName); break;
      case WireItems::KEY: s += std::string(", keys = WIRE.") + l->record->key; break;
      case WireItems::RECORD: s += std::string(", items = WIRE.") + l->record->key; break;
    }
  }
  if (f.presentIf) s += ", present_if = " + quoted(f.presentIf);
  return s + " }";
}

// An empty span gives "{}"; otherwise there is one entry per line, indented by indent.
std::string luaFields(std::span<const WireField> fields, const char* indent) {
  if (fields.empty()) return "{}";
  std::string s = "{\n";
  for (const WireField& f : fields) s += std::string(indent) + "  " + luaField(f) + ",\n";
  return s + indent + "}";
}

// What has been written already, so that a table the C++ tables share
// (CMD_RECV and CMD_RECV_PERSISTENT, say) is written once and referred to.
struct LuaWritten {
  // Maps a table's address to the Lua path where it was first written.
  std::map<const void*, std::string> at;
  // The Lua path of what p stands for when it was written, else records it.
  const std::string* seen(const void* p, const std::string& path) {
    // Returns null and records the path the first time p is seen, and the earlier path on later
    // calls.
    auto [it, added] = at.emplace(p, path);
    return added ? nullptr : &it->second;
  }
};

// Names come from the layouts when the record has no tagName function; otherwise they come from
// scanning tags 0 to 255 through it, written once per function. A field array seen before is not
// inlined: a line after the layouts table assigns the earlier path to this entry.
std::string luaRecord(const WireRecord& r, LuaWritten& written) {
  std::string k = std::string("WIRE.") + r.key;
  std::string s = k + ".title = " + quoted(r.title) + "\n";
  s += k + ".tag = " + quoted(r.tag.name) + "\n";
  if (!r.tagName) {
    s += k + ".names = " +
         nameMap(
             r.layouts, [](const WireLayout& l) { return l.tag; }, [](const WireLayout& l) { return l.name; }) +
         "\n";
  } else if (const std::string* same = written.seen(reinterpret_cast<const void*>(r.tagName), k + ".names")) {
    s += k + ".names = " + *same + "\n";
  } else {
    s += k + ".names = {\n";
    for (uint32_t t = 0; t < 256; ++t)
      if (const char* n = r.tagName(t)) s += "  [" + std::to_string(t) + "] = " + quoted(n) + ",\n";
    s += "}\n";
  }
  s += k + ".common = " + luaFields(r.common, "") + "\n";
  std::string layouts = k + ".layouts = {\n", shared;
  for (const WireLayout& l : r.layouts) {
    const std::string path = k + ".layouts[" + std::to_string(l.tag) + "]";
    // Empty layouts are always written inline as {}, since their data pointers could coincide and
    // would wrongly match one another in written.
    if (const std::string* same = l.fields.empty() ? nullptr : written.seen(l.fields.data(), path))
      shared += path + " = " + *same + "\n";
    else
      layouts += "  [" + std::to_string(l.tag) + "] = " + luaFields(l.fields, "  ") + ",\n";
  }
  // Shared assignments follow the closing brace, so the layouts table already exists when they
  // run.
  return s + layouts + "}\n" + shared;
}

}  // namespace

// Writes, between the WIRE_LUA_BEGIN and WIRE_LUA_END markers, the value tags with their byte
// counts, the tag of each field kind, the status names below E_COUNT, and then each record. The
// header line marks the block as generated from these tables.
std::string wireTablesLua() {
  std::string s = std::string(WIRE_LUA_BEGIN) +
                  ": written by `vxwire dump-tables lua` from vxwire's record tables; change them there.\n";
  s += "local WIRE = {}\n";
  s += "-- Value tags: name and number of value bytes.\nWIRE.tags = {\n";
  // g_btagSizeValue is indexed like kTagNames, from BTAG_VALUE_FIRST.
  for (uint32_t i = 0; i < std::size(kTagNames); ++i)
    s += "  [" + hex2(BTAG_VALUE_FIRST + i) + "] = { " + quoted(kTagNames[i]) + ", " +
         std::to_string(g_btagSizeValue[i]) + " },\n";
  s += "}\n-- The tag that carries each field kind.\nWIRE.kind_tags = {";
  for (WireKind k :
       {WireKind::U8, WireKind::U16, WireKind::U32, WireKind::S32, WireKind::U64, WireKind::CTIME, WireKind::BOOL,
        WireKind::STATUS, WireKind::TIME, WireKind::HEX, WireKind::TEXT, WireKind::ADDR, WireKind::LIST})
    s += std::string(" ") + wireKindName(k) + " = " + hex2(wireTagOf(k)) + ",";
  s += " }\nWIRE.status = {\n";
  for (Status st = 0; st < E_COUNT; ++st) s += "  [" + std::to_string(st) + "] = " + quoted(errorStr(st)) + ",\n";
  s += "}\n-- Records: fields are { name, kind, ... } in wire order; a record's tag picks its layout.\n";
  for (const WireRecord* r : kLuaRecords) s += std::string("WIRE.") + r->key + " = {}\n";
  LuaWritten written;
  for (const WireRecord* r : kLuaRecords) s += luaRecord(*r, written);
  return s + WIRE_LUA_END + "\n";
}
