-- Wireshark dissector for the vxagent controller link and its clock
-- synchronisation.
--
--   vxlink  TCP 51234: link messages {announced socket id, socket id,
--           payload}; the payload is a command (controller to agent) or a
--           result (agent to controller), decoded field by field.
--   vxclk   UDP 9876 (agent) <-> 6789 (controller): clock-sync request and
--           reply.
--
-- Use:  wireshark -X lua_script:vxlink.lua capture.pcapng
--       tshark -X lua_script:vxlink.lua -r capture.pcapng -V -Y vxlink
-- or copy the file into ~/.local/lib/wireshark/plugins/.
--
-- Display filters: vxlink.sid, vxlink.cmd, vxlink.res, vxlink.status, and
-- one field per record field named as in the protocol (vxlink.closeMode,
-- vxlink.repeatCount, vxlink.timedOut, ...). Elements that break their
-- bounds are flagged as malformed (expert info vxlink.malformed); fields
-- that carry another tag than expected are flagged as warnings, since the
-- agent reads them as absent values.

local LINK_PORT = 51234
local CLK_AGENT_PORT = 9876
local CLK_CTRL_PORT = 6789
local MAX_DEPTH = 64
local PREF_PORT_DEFAULT = LINK_PORT

local vxlink = Proto("vxlink", "vxagent controller link")
local vxclk = Proto("vxclk", "vxagent clock synchronisation")

---------------------------------------------------------------------------
-- The records, their fields and the names of their values, as vxwire's
-- tables describe them (regenerate with `cmake --build build --target
-- dissector-tables`; a test checks that this block is current).

-- BEGIN vxwire tables: written by `vxwire dump-tables lua` from vxwire's record tables; change them there.
local WIRE = {}
-- Value tags: name and number of value bytes.
WIRE.tags = {
  [0x80] = { "BTAG_NONE", 0 },
  [0x81] = { "BTAG_SINT8", 1 },
  [0x82] = { "BTAG_UINT8", 1 },
  [0x83] = { "BTAG_SINT16", 2 },
  [0x84] = { "BTAG_UINT16", 2 },
  [0x85] = { "BTAG_SINT32", 4 },
  [0x86] = { "BTAG_UINT32", 4 },
  [0x87] = { "BTAG_SINT64", 8 },
  [0x88] = { "BTAG_UINT64", 8 },
  [0x89] = { "BTAG_BOOL", 1 },
  [0x8A] = { "BTAG_STATUS", 4 },
  [0x8B] = { "BTAG_TIME", 8 },
  [0x8C] = { "BTAG_BYTES", 4 },
  [0x8D] = { "BTAG_LIST", 4 },
  [0x8E] = { "BTAG_IP4ADDR", 6 },
}
-- The tag that carries each field kind.
WIRE.kind_tags = { u8 = 0x82, u16 = 0x84, u32 = 0x86, s32 = 0x85, u64 = 0x88, ctime = 0x88, bool = 0x89, status = 0x8A, time = 0x8B, bytes = 0x8C, text = 0x8C, addr = 0x8E, list = 0x8D, }
WIRE.status = {
  [0] = "E_UNKNOWN",
  [1] = "E_OK",
  [2] = "E_AGAIN",
  [3] = "E_BUG",
  [4] = "E_PERM",
  [5] = "E_NOENT",
  [6] = "E_INTR",
  [7] = "E_IO",
  [8] = "E_NXIO",
  [9] = "E_BADF",
  [10] = "E_NOMEM",
  [11] = "E_ACCES",
  [12] = "E_FAULT",
  [13] = "E_BUSY",
  [14] = "E_EXIST",
  [15] = "E_XDEV",
  [16] = "E_NODEV",
  [17] = "E_INVAL",
  [18] = "E_MFILE",
  [19] = "E_FBIG",
  [20] = "E_NOSPC",
  [21] = "E_ROFS",
  [22] = "E_PIPE",
  [23] = "E_DEADLK",
  [24] = "E_NAMETOOLONG",
  [25] = "E_NOIMPL",
  [26] = "E_LOOP",
  [27] = "E_UNATCH",
  [28] = "E_BADR",
  [29] = "E_NOSTR",
  [30] = "E_NODATA",
  [31] = "E_TIME",
  [32] = "E_NOSR",
  [33] = "E_NONET",
  [34] = "E_COMM",
  [35] = "E_PROTO",
  [36] = "E_MULTIHOP",
  [37] = "E_BADMSG",
  [38] = "E_NOTUNIQ",
  [39] = "E_BADFD",
  [40] = "E_REMCHG",
  [41] = "E_ILSEQ",
  [42] = "E_NOTSOCK",
  [43] = "E_DESTADDRREQ",
  [44] = "E_MSGSIZE",
  [45] = "E_PROTOTYPE",
  [46] = "E_NOPROTOOPT",
  [47] = "E_PROTONOSUPPORT",
  [48] = "E_SOCKTNOSUPPORT",
  [49] = "E_OPNOTSUPP",
  [50] = "E_PFNOSUPPORT",
  [51] = "E_AFNOSUPPORT",
  [52] = "E_ADDRINUSE",
  [53] = "E_ADDRNOTAVAIL",
  [54] = "E_NETDOWN",
  [55] = "E_NETUNREACH",
  [56] = "E_NETRESET",
  [57] = "E_CONNABORTED",
  [58] = "E_CONNRESET",
  [59] = "E_NORESOURCES",
  [60] = "E_ISCONN",
  [61] = "E_NOTCONN",
  [62] = "E_SHUTDOWN",
  [63] = "E_TOOMANYREFS",
  [64] = "E_TIMEDOUT",
  [65] = "E_CONNREFUSED",
  [66] = "E_HOSTDOWN",
  [67] = "E_HOSTUNREACH",
  [68] = "E_ALREADY",
  [69] = "E_INPROGRESS",
  [70] = "E_NOMEDIUM",
  [71] = "E_HOSTNOTFOUND",
  [72] = "E_NOTSUPPORTED",
  [73] = "E_NOTINITIALIZED",
}
-- Records: fields are { name, kind, ... } in wire order; a record's tag picks its layout.
WIRE.cfg = {}
WIRE.send_part = {}
WIRE.variant = {}
WIRE.recv_part = {}
WIRE.sock_opt = {}
WIRE.res_recv_part = {}
WIRE.cmd = {}
WIRE.res = {}
WIRE.link = {}
WIRE.clk = {}
WIRE.cfg.title = "Configuration value"
WIRE.cfg.tag = "kind"
WIRE.cfg.names = { [1] = "CFG_PAYLOAD_SIZE", [2] = "CFG_VALIDATION_OFFSET", [3] = "CFG_VALIDATION_SEQ16", [4] = "CFG_VALIDATION_SEQ32", [5] = "CFG_VALIDATION_OFFSET_FIELD", [6] = "CFG_TIMESTAMP32", [7] = "CFG_TIMESTAMP64", [8] = "CFG_DATA_RATE" }
WIRE.cfg.common = {}
WIRE.cfg.layouts = {
  [1] = {
    { "period", "u32" },
  },
  [2] = {
    { "payloadType", "u8" },
    { "offset", "u32" },
  },
  [3] = {
    { "seqPosition", "u32" },
    { "initialSeq", "u32" },
    { "seqModulus", "u32" },
    { "messageSize", "u32" },
    { "packetSize", "u32" },
  },
  [5] = {
    { "offsetPosition", "u32" },
  },
  [6] = {
    { "position", "u32" },
    { "clockRate", "u32" },
    { "baseTime", "u64" },
  },
  [7] = {
    { "position", "u32" },
  },
  [8] = {
    { "rate", "u32" },
    { "totalBytes", "u32" },
    { "sendBytes", "u32" },
  },
}
WIRE.cfg.layouts[4] = WIRE.cfg.layouts[3]
WIRE.send_part.title = "Send part"
WIRE.send_part.tag = "kind"
WIRE.send_part.names = { [1] = "SEND_PART_DATA", [2] = "SEND_PART_PAYLOAD" }
WIRE.send_part.common = {}
WIRE.send_part.layouts = {
  [1] = {
    { "data", "bytes" },
  },
  [2] = {
    { "length", "u32" },
    { "payloadType", "u8" },
    { "offset", "u32" },
    { "step", "s32" },
  },
}
WIRE.variant.title = "Variant"
WIRE.variant.tag = "size"
WIRE.variant.names = { [1] = "8-bit counter", [2] = "16-bit counter", [3] = "32-bit counter" }
WIRE.variant.common = {}
WIRE.variant.layouts = {
  [1] = {
    { "offset", "u32" },
    { "modulus", "u32" },
    { "increment", "s32" },
  },
}
WIRE.variant.layouts[2] = WIRE.variant.layouts[1]
WIRE.variant.layouts[3] = WIRE.variant.layouts[1]
WIRE.recv_part.title = "Receive part"
WIRE.recv_part.tag = "kind"
WIRE.recv_part.names = { [1] = "RECV_PART_DATA", [2] = "RECV_PART_VALIDATE" }
WIRE.recv_part.common = {}
WIRE.recv_part.layouts = {
  [1] = {
    { "length", "u32" },
  },
  [2] = {
    { "length", "u32" },
    { "payloadType", "u8" },
    { "keepLength", "u32" },
  },
}
WIRE.sock_opt.title = "Socket option"
WIRE.sock_opt.tag = "id"
WIRE.sock_opt.names = { [1] = "SOCK_OPT_TCP_NODELAY", [2] = "SOCK_OPT_SNDBUF", [3] = "SOCK_OPT_RCVBUF", [4] = "SOCK_OPT_UDP_CHECKSUM", [5] = "SOCK_OPT_TCP_MAXSEG", [6] = "SOCK_OPT_TOS", [7] = "SOCK_OPT_MCAST_JOIN", [8] = "SOCK_OPT_MCAST_DROP", [9] = "SOCK_OPT_MCAST_TTL", [10] = "SOCK_OPT_MCAST_IF" }
WIRE.sock_opt.common = {}
WIRE.sock_opt.layouts = {
  [1] = {
    { "value", "u32" },
  },
  [7] = {
    { "localAddress", "addr" },
    { "groupAddress", "addr" },
  },
  [10] = {
    { "localAddress", "addr" },
  },
}
WIRE.sock_opt.layouts[2] = WIRE.sock_opt.layouts[1]
WIRE.sock_opt.layouts[3] = WIRE.sock_opt.layouts[1]
WIRE.sock_opt.layouts[4] = WIRE.sock_opt.layouts[1]
WIRE.sock_opt.layouts[5] = WIRE.sock_opt.layouts[1]
WIRE.sock_opt.layouts[6] = WIRE.sock_opt.layouts[1]
WIRE.sock_opt.layouts[8] = WIRE.sock_opt.layouts[7]
WIRE.sock_opt.layouts[9] = WIRE.sock_opt.layouts[1]
WIRE.res_recv_part.title = "Received part"
WIRE.res_recv_part.tag = "kind"
WIRE.res_recv_part.names = { [1] = "RES_RECV_PART_DATA", [2] = "RES_RECV_PART_VALIDATED" }
WIRE.res_recv_part.common = {}
WIRE.res_recv_part.layouts = {
  [1] = {
    { "data", "bytes" },
  },
  [2] = {
    { "valid", "bool" },
    { "data", "bytes" },
  },
}
WIRE.cmd.title = "Command"
WIRE.cmd.tag = "type"
WIRE.cmd.names = {
  [1] = "CMD_CHECK_FEATURES",
  [2] = "CMD_GET_CONFIG",
  [3] = "CMD_GET_USER_INFO",
  [4] = "CMD_GET_INTERFACES",
  [5] = "CMD_SET_PAYLOAD",
  [6] = "CMD_BIND",
  [7] = "CMD_CONNECT",
  [8] = "CMD_CREATE_SOCKET",
  [9] = "CMD_CLOSE_SOCKET",
  [10] = "CMD_ACCEPT",
  [11] = "CMD_SEND",
  [12] = "CMD_SEND_SILENT",
  [13] = "CMD_RECV",
  [14] = "CMD_RECV_PERSISTENT",
  [15] = "CMD_RECV_FETCH",
  [16] = "CMD_SET_SOCK_OPT",
  [17] = "CMD_SLEEP",
  [18] = "CMD_SET_CONFIG",
  [19] = "CMD_LOOP",
  [20] = "CMD_GET_TIME",
}
WIRE.cmd.common = {
  { "reportResult", "bool" },
}
WIRE.cmd.layouts = {
  [1] = {
    { "features", "list", items = "u16", item = "feature" },
  },
  [2] = {
    { "keys", "list", keys = WIRE.cfg },
  },
  [3] = {},
  [4] = {},
  [5] = {
    { "payloadType", "u8" },
    { "payload", "bytes" },
  },
  [6] = {
    { "address", "addr" },
    { "listen", "bool" },
  },
  [7] = {
    { "address", "addr" },
  },
  [8] = {
    { "socketKind", "u8", values = { [1] = "SOCK_KIND_TCP4", [2] = "SOCK_KIND_TCP6", [3] = "SOCK_KIND_UDP4", [4] = "SOCK_KIND_UDP6" } },
  },
  [9] = {
    { "closeMode", "u8", values = { [1] = "CLOSE_MODE_GRACEFUL", [2] = "CLOSE_MODE_GRACEFUL_TIMED", [3] = "CLOSE_MODE_ABORT" } },
  },
  [10] = {},
  [11] = {
    { "address", "addr" },
    { "parts", "list", items = WIRE.send_part },
    { "sendSize", "u32" },
    { "repeatCount", "u32" },
    { "variants", "list", items = WIRE.variant, present_if = "repeatCount" },
  },
  [12] = {
    { "stepSize", "u32" },
    { "stepCount", "u32" },
  },
  [13] = {
    { "parts", "list", items = WIRE.recv_part },
    { "recvFrom", "bool" },
    { "timeout", "u32" },
  },
  [15] = {
    { "timeout", "u32" },
  },
  [16] = {
    { "options", "list", items = WIRE.sock_opt },
  },
  [17] = {
    { "duration", "u32" },
  },
  [18] = {
    { "values", "list", items = WIRE.cfg },
  },
  [19] = {
    { "repeatCount", "u32" },
    { "commands", "list", items = WIRE.cmd },
  },
  [20] = {},
}
WIRE.cmd.layouts[14] = WIRE.cmd.layouts[13]
WIRE.res.title = "Result"
WIRE.res.tag = "type"
WIRE.res.names = WIRE.cmd.names
WIRE.res.common = {
  { "skippedResults", "u32" },
  { "status", "status" },
  { "errorText", "text" },
  { "osError", "s32" },
  { "startTime", "ctime" },
  { "endTime", "ctime" },
}
WIRE.res.layouts = {
  [1] = {
    { "features", "list", items = "u16", item = "feature" },
  },
  [2] = {
    { "values", "list", items = WIRE.cfg },
  },
  [3] = {
    { "pairs", "list", items = "text", item = "pair" },
  },
  [6] = {
    { "port", "u16" },
  },
  [10] = {
    { "socketId", "u32" },
    { "remoteAddress", "addr" },
  },
  [13] = {
    { "timedOut", "bool" },
    { "received", "u32" },
    { "remoteAddress", "addr" },
    { "parts", "list", items = WIRE.res_recv_part },
  },
}
WIRE.res.layouts[15] = WIRE.res.layouts[13]
WIRE.link.title = "Link message"
WIRE.link.tag = "version"
WIRE.link.names = {}
WIRE.link.common = {
  { "announcedSocketId", "u32" },
  { "socketId", "u32" },
  { "payload", "bytes" },
}
WIRE.link.layouts = {
}
WIRE.clk.title = "Clock sync"
WIRE.clk.tag = "type"
WIRE.clk.names = { [2] = "Request", [3] = "Reply" }
WIRE.clk.common = {}
WIRE.clk.layouts = {
  [2] = {
    { "agentTime", "time" },
  },
  [3] = {
    { "agentTime", "time" },
    { "controllerTime", "ctime" },
  },
}
-- END vxwire tables

local TAG, TAG_NAME, TAG_SIZE = {}, {}, {}
for t, v in pairs(WIRE.tags) do
  TAG[v[1]:sub(6)] = t
  TAG_NAME[t] = v[1]
  TAG_SIZE[t] = v[2]
end
local KIND_TAG = WIRE.kind_tags
local CMD_NAMES = WIRE.cmd.names
local STATUS_NAMES = WIRE.status

---------------------------------------------------------------------------
-- Protocol fields.

local F = {
  version = ProtoField.uint8("vxlink.version", "Version", base.DEC),
  msglen = ProtoField.uint32("vxlink.msglen", "Length", base.DEC),
  announced = ProtoField.uint32("vxlink.announced", "Announced socket id", base.HEX),
  sid = ProtoField.uint32("vxlink.sid", "Socket id", base.HEX),
  payload_len = ProtoField.uint32("vxlink.payload_len", "Payload length", base.DEC),
  cmd = ProtoField.uint8("vxlink.cmd", "Command type", base.DEC, CMD_NAMES),
  res = ProtoField.uint8("vxlink.res", "Result type", base.DEC, WIRE.res.names),
  status = ProtoField.uint32("vxlink.status", "status", base.DEC, STATUS_NAMES),
  kind = ProtoField.uint8("vxlink.kind", "Kind", base.DEC),
  count = ProtoField.uint32("vxlink.count", "Count", base.DEC),
  ip = ProtoField.ipv4("vxlink.ip", "IPv4 address"),
  port_ = ProtoField.uint16("vxlink.addrport", "Port", base.DEC),
  tag = ProtoField.uint8("vxlink.tag", "Tag", base.HEX),
  raw = ProtoField.bytes("vxlink.raw", "Element"),
}

-- One field per record field, named as in the tables (vxlink.closeMode).
local FTYPE = {
  u8 = ftypes.UINT8, u16 = ftypes.UINT16, u32 = ftypes.UINT32, s32 = ftypes.INT32,
  u64 = ftypes.UINT64, ctime = ftypes.UINT64, bool = ftypes.BOOLEAN, bytes = ftypes.BYTES,
  text = ftypes.STRING,
}
local function field_for(name, kind, vals)
  if F[name] or not FTYPE[kind] then return end
  local base_ = base.DEC
  if kind == "bool" or kind == "bytes" or kind == "text" then base_ = base.NONE end
  F[name] = ProtoField.new(name, "vxlink." .. name, FTYPE[kind], vals, base_)
end
local function fields_of(layout)
  for _, f in ipairs(layout) do
    field_for(f[1], f[2], f.values)
    -- List items of scalar kinds get a field named after the item.
    if type(f.items) == "string" then field_for(f.item, f.items) end
  end
end
for _, key in ipairs({ "cfg", "send_part", "variant", "recv_part", "sock_opt", "res_recv_part", "cmd", "res" }) do
  fields_of(WIRE[key].common)
  for _, l in pairs(WIRE[key].layouts) do fields_of(l) end
end

local CF = {
  agentTime = ProtoField.string("vxclk.agentTime", "Agent time (s.us)"),
  controllerTime = ProtoField.uint64("vxclk.controllerTime", "Controller time (us)", base.DEC),
  kind = ProtoField.uint8("vxclk.type", "Type", base.HEX, WIRE.clk.names),
}

local E = {
  malformed = ProtoExpert.new("vxlink.malformed", "Malformed element", expert.group.MALFORMED, expert.severity.ERROR),
  mistyped = ProtoExpert.new("vxlink.mistyped", "Unexpected tag: the agent reads an absent value", expert.group.PROTOCOL, expert.severity.WARN),
  unknown = ProtoExpert.new("vxlink.unknown", "Unknown kind", expert.group.PROTOCOL, expert.severity.WARN),
  trailing = ProtoExpert.new("vxlink.trailing", "Trailing elements the agent steps over", expert.group.PROTOCOL, expert.severity.NOTE),
  failed = ProtoExpert.new("vxlink.failed", "Command failed", expert.group.RESPONSE_CODE, expert.severity.NOTE),
  clk_malformed = ProtoExpert.new("vxclk.malformed", "Malformed datagram", expert.group.MALFORMED, expert.severity.ERROR),
}

do
  local list = {}
  for _, f in pairs(F) do list[#list + 1] = f end
  vxlink.fields = list
  vxlink.experts = { E.malformed, E.mistyped, E.unknown, E.trailing, E.failed }
  vxclk.fields = { CF.agentTime, CF.controllerTime, CF.kind }
  vxclk.experts = { E.clk_malformed }
end

---------------------------------------------------------------------------
-- Element walking. Every read is checked against the end of the enclosing
-- element; extent() gives the end of the element at off, or nil and why.

local function extent(tvb, off, limit, depth)
  if depth > MAX_DEPTH then return nil, "nesting deeper than " .. MAX_DEPTH end
  if off >= limit then return nil, "element missing: its structure ended" end
  local t = tvb(off, 1):uint()
  if t >= 0x80 and t ~= TAG.BYTES and t ~= TAG.LIST then
    local e = off + 1 + (TAG_SIZE[t] or 0)
    if e > limit then return nil, "value runs past the end of its structure" end
    return e
  end
  if off + 5 > limit then return nil, "length field runs past the end of its structure" end
  local n = tvb(off + 1, 4):uint()
  if t == TAG.LIST then
    local p = off + 5
    if n > limit - p then return nil, "list count larger than the bytes that remain" end
    for _ = 1, n do
      local e, why = extent(tvb, p, limit, depth + 1)
      if not e then return nil, why end
      p = e
    end
    return p
  end
  if n > limit - (off + 5) then
    return nil, (t == TAG.BYTES and "byte string" or "structure") .. " runs past the end of its structure"
  end
  return off + 5 + n
end

local function tag_text(t)
  if TAG_NAME[t] then return string.format("0x%02x %s", t, TAG_NAME[t]) end
  if t < 0x80 then return string.format("0x%02x structure", t) end
  return string.format("0x%02x unassigned", t)
end

local function hex(n) return string.format("0x%08x", n) end

local function sid_text(n)
  if n == 0xFFFFFFFF then return "none" end
  if n >= 0x80000000 then return string.format("0x%08x (agent id %d)", n, n - 0x80000000) end
  return string.format("0x%08x (controller id %d)", n, n)
end

local function ctime_text(v)
  -- v is a UInt64 of microseconds on the controller's clock.
  local secs = (v / 1000000):tonumber()
  local us = (v % 1000000):tonumber()
  if secs > 0 and secs < 4102444800 then
    return string.format("%s.%06d UTC", os.date("!%Y-%m-%d %H:%M:%S", secs), us)
  end
  return string.format("%d.%06d s", secs, us)
end

local function value_text(tvb, off, t)
  local r = tvb(off + 1, TAG_SIZE[t] or 0)
  if t == TAG.NONE then return "none"
  elseif t == TAG.SINT8 or t == TAG.SINT16 or t == TAG.SINT32 then return tostring(r:int())
  elseif t == TAG.UINT8 or t == TAG.UINT16 or t == TAG.UINT32 then return tostring(r:uint())
  elseif t == TAG.SINT64 then return tostring(r:int64())
  elseif t == TAG.UINT64 then return tostring(r:uint64())
  elseif t == TAG.BOOL then return r:uint() ~= 0 and "true" or "false"
  elseif t == TAG.STATUS then local s = r:uint(); return (STATUS_NAMES[s] or "?") .. " (" .. s .. ")"
  elseif t == TAG.TIME then return string.format("%d.%06d", tvb(off + 1, 4):uint(), tvb(off + 5, 4):uint())
  elseif t == TAG.IP4ADDR then return string.format("%s:%d", tostring(tvb(off + 1, 4):ipv4()), tvb(off + 5, 2):uint())
  end
  return ""
end

-- Shows any element without knowing its meaning (unexpected or trailing).
local function generic(tvb, off, e, tree, label, depth)
  local t = tvb(off, 1):uint()
  local item = tree:add(F.raw, tvb(off, e - off))
  local text
  if t >= 0x80 and t ~= TAG.BYTES and t ~= TAG.LIST then
    text = value_text(tvb, off, t)
  elseif t == TAG.BYTES then
    text = string.format("%d bytes", e - off - 5)
  elseif t == TAG.LIST then
    text = string.format("%d items", tvb(off + 1, 4):uint())
    local p = off + 5
    for i = 1, tvb(off + 1, 4):uint() do
      local ie = extent(tvb, p, e, depth + 1)
      generic(tvb, p, ie, item, "[" .. (i - 1) .. "]", depth + 1)
      p = ie
    end
  else
    text = string.format("%d bytes", e - off - 5)
    local p = off + 5
    while p < e and depth < MAX_DEPTH do
      local ie = extent(tvb, p, e, depth + 1)
      if not ie then break end
      generic(tvb, p, ie, item, "field", depth + 1)
      p = ie
    end
  end
  item:set_text(string.format("%s: %s %s", label, tag_text(t), text))
  return item
end

---------------------------------------------------------------------------
-- Record decoding. A cursor walks the fields of one structure: {tvb, pos,
-- limit, tree, depth, ok}. A field that cannot be read marks the record
-- malformed and stops it.

local decode_command -- forward

local function cursor(tvb, pos, limit, tree, depth)
  return { tvb = tvb, pos = pos, limit = limit, tree = tree, depth = depth, ok = true }
end

local function bad(c, why)
  c.tree:add_proto_expert_info(E.malformed, why)
  c.ok = false
end

-- Next element's end, or nil after marking the record malformed.
local function next_elem(c)
  local e, why = extent(c.tvb, c.pos, c.limit, c.depth)
  if not e then bad(c, why) end
  return e
end

local decode_fields

local function add_scalar(c, tree, name, kind, vals, off, e)
  local tvb = c.tvb
  local f = F[name]
  local item
  if kind == "addr" then
    local txt = value_text(tvb, off, TAG.IP4ADDR)
    item = tree:add(vxlink, tvb(off, e - off), name .. ": " .. txt)
    item:add(F.ip, tvb(off + 1, 4))
    item:add(F.port_, tvb(off + 5, 2))
    return item, txt
  elseif kind == "time" then
    local txt = value_text(tvb, off, TAG.TIME)
    item = tree:add(vxlink, tvb(off, e - off), name .. ": " .. txt .. " s")
    return item, txt
  elseif kind == "status" then
    item = tree:add(F.status, tvb(off + 1, 4))
    return item, STATUS_NAMES[tvb(off + 1, 4):uint()] or tostring(tvb(off + 1, 4):uint())
  elseif kind == "bytes" then
    item = tree:add(f, tvb(off + 5, e - off - 5))
    if e - off - 5 == 0 then item:set_text(name .. ": (empty)") end
    item:append_text(string.format(" (%d bytes)", e - off - 5))
    return item, ""
  elseif kind == "text" then
    local n = e - off - 5
    item = tree:add(f, tvb(off + 5, n))
    local s = n > 0 and tvb(off + 5, n):string() or ""
    return item, s
  elseif kind == "ctime" then
    item = tree:add(f, tvb(off + 1, 8))
    item:append_text("  [" .. ctime_text(tvb(off + 1, 8):uint64()) .. "]")
    return item, tostring(tvb(off + 1, 8):uint64())
  end
  local size = TAG_SIZE[KIND_TAG[kind]]
  item = tree:add(f, tvb(off + 1, size))
  local v
  if kind == "s32" then v = tvb(off + 1, size):int() elseif kind == "u64" then v = tvb(off + 1, size):uint64() else v = tvb(off + 1, size):uint() end
  if vals and vals[v] == nil and kind ~= "bool" then
    item:add_proto_expert_info(E.unknown, name .. " " .. tostring(v) .. " has no meaning")
  end
  return item, tostring(v)
end

-- One structure element whose tag picks a layout of its record (a part,
-- option, value).
local function decode_tagged(c, tree, item_kind, off, e, index)
  local tvb = c.tvb
  local t = tvb(off, 1):uint()
  if t >= 0x80 then
    local g = generic(tvb, off, e, tree, string.format("[%d]", index), c.depth)
    g:add_proto_expert_info(E.mistyped, "item is not a structure")
    return
  end
  local name = item_kind.names[t] or ("kind " .. t)
  local sub = tree:add(vxlink, tvb(off, e - off), string.format("[%d] %s: %s", index, item_kind.title, name))
  sub:add(F.kind, tvb(off, 1))
  local layout = item_kind.layouts[t]
  if not layout then
    sub:add_proto_expert_info(E.unknown, "unknown " .. item_kind.title:lower() .. " kind " .. t .. ": the agent drops it")
    return
  end
  local ic = cursor(tvb, off + 5, e, sub, c.depth + 1)
  local values = decode_fields(ic, item_kind.common, sub)
  decode_fields(ic, layout, sub, values)
  if not ic.ok then c.ok = false end
end

-- A list field: fd.items is a record (its items are structures), or the
-- kind of scalar items named fd.item; fd.keys a record whose tags the items
-- name.
local function decode_list(c, tree, fd, off, e)
  local tvb = c.tvb
  local name, item_kind = fd[1], fd.items
  local n = tvb(off + 1, 4):uint()
  local sub = tree:add(vxlink, tvb(off, e - off), string.format("%s: %d item%s", name, n, n == 1 and "" or "s"))
  sub:add(F.count, tvb(off + 1, 4))
  local p = off + 5
  for i = 0, n - 1 do
    local ie = extent(tvb, p, e, c.depth + 1) -- checked whole by extent() already
    local t = tvb(p, 1):uint()
    if item_kind == WIRE.cmd then
      local ic = cursor(tvb, p, ie, sub, c.depth + 1)
      decode_command(ic, sub, string.format("[%d] ", i))
      if not ic.ok then c.ok = false end
    elseif fd.keys then
      local k = sub:add(F.kind, tvb(p, 1))
      k:set_text(string.format("[%d] key: %s (%d)", i, fd.keys.names[t] or "kind", t))
      if t >= 0x80 then k:add_proto_expert_info(E.mistyped, "key item is not a structure: its tag is taken as the key") end
    elseif type(item_kind) == "table" then
      decode_tagged(c, sub, item_kind, p, ie, i)
    else
      -- Scalar items (features, pairs).
      if t == KIND_TAG[item_kind] then
        local it = add_scalar(c, sub, fd.item, item_kind, nil, p, ie)
        it:prepend_text(string.format("[%d] ", i))
      else
        local g = generic(tvb, p, ie, sub, string.format("[%d]", i), c.depth + 1)
        g:add_proto_expert_info(E.mistyped, "item carries another tag than " .. TAG_NAME[KIND_TAG[item_kind]])
      end
    end
    p = ie
  end
  if name == "pairs" and n % 2 == 0 then
    -- Show user information as name = value lines too.
    local q = off + 5
    local names = {}
    for i = 0, n - 1 do
      local ie = extent(tvb, q, e, c.depth + 1)
      names[i] = tvb(q, 1):uint() == TAG.BYTES and ie - q > 5 and tvb(q + 5, ie - q - 5):string() or ""
      q = ie
    end
    for i = 0, n - 1, 2 do sub:add(vxlink, tvb(off, 0), names[i] .. " = " .. names[i + 1]):set_generated() end
  end
  return sub
end

-- Reads the fields of a layout at the cursor; returns a table name -> text
-- of the scalars read (for the info column).
decode_fields = function(c, layout, tree, values)
  values = values or {}
  for _, fd in ipairs(layout) do
    if not c.ok then return values end
    local name, kind = fd[1], fd[2]
    local off = c.pos
    local e = next_elem(c)
    if not e then return values end
    local t = c.tvb(off, 1):uint()
    local cond = fd.present_if
    if cond and values[cond] == "0" then
      -- Not read by the agent when the field it depends on is 0 (normally BTAG_NONE).
      if t == TAG.NONE then
        tree:add(vxlink, c.tvb(off, 1), name .. ": none (" .. cond .. " 0)")
      else
        generic(c.tvb, off, e, tree, name .. " (ignored: " .. cond .. " 0)", c.depth)
      end
    elseif t == KIND_TAG[kind] then
      if kind == "list" then
        decode_list(c, tree, fd, off, e)
      else
        local _, txt = add_scalar(c, tree, name, kind, fd.values, off, e)
        values[name] = txt
      end
    elseif kind == "addr" and t == TAG.NONE then
      tree:add(vxlink, c.tvb(off, 1), name .. ": unset")
    else
      local g = generic(c.tvb, off, e, tree, name, c.depth)
      g:add_proto_expert_info(E.mistyped, name .. " carries " .. tag_text(t) .. ", expected " .. TAG_NAME[KIND_TAG[kind]])
      values[name] = "absent"
    end
    c.pos = e
  end
  return values
end

local function trailing(c, tree)
  if c.ok and c.pos < c.limit then
    local n = 0
    while c.pos < c.limit do
      local e = next_elem(c)
      if not e then return end
      generic(c.tvb, c.pos, e, tree, "extra field", c.depth)
      c.pos = e
      n = n + 1
    end
    tree:add_proto_expert_info(E.trailing, n .. " element(s) after the known fields")
  end
end

-- A command envelope: the cursor covers exactly the element. Returns the
-- type and the fields read.
decode_command = function(c, tree, prefix)
  local tvb = c.tvb
  local off = c.pos
  local t = tvb(off, 1):uint()
  if t >= 0x80 then
    local g = generic(tvb, off, c.limit, tree, (prefix or "") .. "Command")
    g:add_proto_expert_info(E.unknown, "not a command envelope: the agent answers E_NOTSUPPORTED")
    return t, {}
  end
  local sub = tree:add(vxlink, tvb(off, c.limit - off), string.format("%sCommand: %s", prefix or "", CMD_NAMES[t] or ("type " .. t)))
  sub:add(F.cmd, tvb(off, 1))
  local ic = cursor(tvb, off + 5, c.limit, sub, c.depth + 1)
  local values = decode_fields(ic, WIRE.cmd.common, sub)
  local layout = WIRE.cmd.layouts[t]
  if not layout then
    sub:add_proto_expert_info(E.unknown, "unknown command type " .. t .. ": the agent answers E_NOTSUPPORTED")
  else
    if t == 4 then sub:add_proto_expert_info(E.unknown, "CMD_GET_INTERFACES is not implemented by the agent (E_NOIMPL)") end
    decode_fields(ic, layout, sub, values)
    trailing(ic, sub)
  end
  if not ic.ok then c.ok = false end
  return t, values
end

local function decode_result(c, tree)
  local tvb = c.tvb
  local off = c.pos
  local t = tvb(off, 1):uint()
  if t >= 0x80 then
    local g = generic(tvb, off, c.limit, tree, "Result")
    g:add_proto_expert_info(E.unknown, "not a result envelope")
    return t, {}
  end
  local sub = tree:add(vxlink, tvb(off, c.limit - off), string.format("Result: %s", WIRE.res.names[t] or ("type " .. t)))
  sub:add(F.res, tvb(off, 1))
  local ic = cursor(tvb, off + 5, c.limit, sub, c.depth + 1)
  local values = decode_fields(ic, WIRE.res.common, sub)
  if WIRE.res.layouts[t] then decode_fields(ic, WIRE.res.layouts[t], sub, values) end
  trailing(ic, sub)
  if not ic.ok then c.ok = false end
  if values.status then
    sub:append_text(" " .. values.status)
    if values.status ~= "E_OK" then
      local why = values.errorText and values.errorText ~= "" and (": " .. values.errorText:gsub("\n%s*", "; ")) or ""
      sub:add_proto_expert_info(E.failed, values.status .. why)
    end
  end
  return t, values
end

---------------------------------------------------------------------------
-- Link messages.

local function link_pdu_len(tvb, _, off)
  return 5 + tvb(off + 1, 4):uint()
end

-- The socket-id fields of a link message: filter name and field.
local LINK_IDS = { announcedSocketId = { "announced", F.announced }, socketId = { "sid", F.sid } }

local function dissect_link_msg(tvb, pinfo, tree)
  local n = tvb:len()
  local from_agent = pinfo.src_port == LINK_PORT
  local root = tree:add(vxlink, tvb(0, n))
  root:append_text(from_agent and " (agent to controller)" or " (controller to agent)")
  root:add(F.version, tvb(0, 1))
  root:add(F.msglen, tvb(1, 4))
  local version = tvb(0, 1):uint()
  local info
  if version ~= 1 then
    root:add_proto_expert_info(E.unknown, "version " .. version .. ": the agent refuses the message and drops the link")
    info = "version " .. version
  else
    local c = cursor(tvb, 5, n, root, 1)
    local ids = {}
    local fields = WIRE.link.common
    for i = 1, #fields - 1 do
      local key, field = LINK_IDS[fields[i][1]][1], LINK_IDS[fields[i][1]][2]
      local off = c.pos
      local e = next_elem(c)
      if not e then break end
      if tvb(off, 1):uint() == KIND_TAG[fields[i][2]] then
        local v = tvb(off + 1, 4):uint()
        root:add(field, tvb(off + 1, 4)):append_text(" " .. sid_text(v):gsub("^0x%x+ ?", ""))
        ids[key] = v
      else
        generic(tvb, off, e, root, key):add_proto_expert_info(E.mistyped, "socket id is not BTAG_UINT32 (read as 0)")
        ids[key] = 0
      end
      c.pos = e
    end
    -- The last field is the payload.
    if c.ok then
      local off = c.pos
      local e = next_elem(c)
      if e and tvb(off, 1):uint() == KIND_TAG[fields[#fields][2]] then
        local plen = e - off - 5
        root:add(F.payload_len, tvb(off + 1, 4))
        if plen > 0 then
          local pc = cursor(tvb, off + 5, e, root, 2)
          local pe = next_elem(pc)
          if pe then
            pc.limit = pe
            local t, values
            if from_agent then t, values = decode_result(pc, root) else t, values = decode_command(pc, root) end
            info = string.format("%s %s sid=%s", from_agent and "Res" or "Cmd", CMD_NAMES[t] or ("type " .. t), hex(ids.sid or 0))
            if values.status then info = info .. " " .. values.status end
            if ids.announced and ids.announced ~= 0xFFFFFFFF then info = info .. " announces " .. hex(ids.announced) end
            if pe < e then root:add_proto_expert_info(E.trailing, (e - pe) .. " payload bytes after the record") end
          end
        else
          info = "empty payload"
        end
        c.pos = e
        trailing(c, root)
      elseif e then
        generic(tvb, off, e, root, "payload"):add_proto_expert_info(E.mistyped, "payload is not BTAG_BYTES (read as empty)")
      end
    end
  end
  info = info or "malformed"
  local col = tostring(pinfo.cols.info)
  if pinfo.cols.protocol ~= nil then pinfo.cols.protocol = "VXLINK" end
  if col:find("^VX ") then pinfo.cols.info:append(", " .. info) else pinfo.cols.info = "VX " .. info end
  return n
end

function vxlink.dissector(tvb, pinfo, tree)
  if tvb:len() == 0 then return 0 end
  dissect_tcp_pdus(tvb, tree, 5, link_pdu_len, dissect_link_msg)
  return tvb:len()
end

---------------------------------------------------------------------------
-- Clock synchronisation datagrams.

-- Labels of the datagrams' fields, by datagram type.
local CLK_LABELS = {
  [2] = { agentTime = "Agent time" },
  [3] = { agentTime = "Echoed agent time", controllerTime = "Controller time (us)" },
}

function vxclk.dissector(tvb, pinfo, tree)
  local n = tvb:len()
  if n == 0 then return 0 end
  pinfo.cols.protocol = "VXCLK"
  local root = tree:add(vxclk, tvb(0, n))
  local t = tvb(0, 1):uint()
  root:add(CF.kind, tvb(0, 1))
  local e, why = extent(tvb, 0, n, 0)
  if not e or t >= 0x80 then
    root:add_proto_expert_info(E.clk_malformed, why or "not a structure")
    pinfo.cols.info = "Clock sync: malformed"
    return n
  end
  local p = 5
  -- One field of the datagram's layout; its value as text, or nil.
  local function elem(fd)
    local label = CLK_LABELS[t][fd[1]]
    local ee, w = extent(tvb, p, e, 1)
    if not ee then root:add_proto_expert_info(E.clk_malformed, w); return nil end
    local tt = tvb(p, 1):uint()
    local r
    if tt == KIND_TAG[fd[2]] and fd[2] == "time" then
      r = string.format("%d.%06d", tvb(p + 1, 4):uint(), tvb(p + 5, 4):uint())
      root:add(CF[fd[1]], tvb(p + 1, 8), r):set_text(label .. ": " .. r .. " s")
    elseif tt == KIND_TAG[fd[2]] then
      root:add(CF[fd[1]], tvb(p + 1, 8)):append_text("  [" .. ctime_text(tvb(p + 1, 8):uint64()) .. "]")
      r = tostring(tvb(p + 1, 8):uint64())
    else
      root:add(vxclk, tvb(p, ee - p), label .. ": " .. tag_text(tt) .. " (the agent reads 0)")
    end
    p = ee
    return r
  end
  local layout = WIRE.clk.layouts[t]
  if layout then
    local got = {}
    for _, fd in ipairs(layout) do got[fd[1]] = elem(fd) end
    if t == 2 then
      pinfo.cols.info = "Clock sync request, agent time " .. (got.agentTime or "?")
    else
      pinfo.cols.info = string.format("Clock sync reply, agent time %s, controller time %s", got.agentTime or "?",
                                      got.controllerTime or "?")
    end
  else
    pinfo.cols.info = string.format("Clock sync: unknown datagram type 0x%02x (ignored by the agent)", t)
  end
  if e < n then root:add(vxclk, tvb(e, n - e), "Bytes after the datagram's structure") end
  return n
end

DissectorTable.get("tcp.port"):add(PREF_PORT_DEFAULT, vxlink)
DissectorTable.get("udp.port"):add(CLK_AGENT_PORT, vxclk)
DissectorTable.get("udp.port"):add(CLK_CTRL_PORT, vxclk)
