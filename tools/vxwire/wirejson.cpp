#include "wirejson.h"

#include <arpa/inet.h>

#include <cstdio>
#include <set>

#include "runtime/socketconsts.h"

namespace {

std::string bytesHex(const Buf* b) { return hexOf(bufGetData(b), bufGetLength(b)); }

json address(const Address* a) {
  if (!a || addressGetDomain(a) != SOCK_DOMAIN_INET) return nullptr;
  uint32_t ip = addressIp4GetAddrUInt32(a);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
                unsigned(addressGetPortUInt16(a)));
  return text;
}

json u16List(const MsgList<uint32_t>& l) {
  json a = json::array();
  for (uint32_t i = 0; i < l.count; ++i) a.push_back(l.items[i]);
  return a;
}

json cfgList(const MsgList<CfgVal>& l) {
  json a = json::array();
  for (uint32_t i = 0; i < l.count; ++i) a.push_back(cfgValToJson(l.items[i]));
  return a;
}

// ---- reading members ----

uint64_t numberOf(const json& v, const std::string& what, uint64_t max) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0) || v.get<uint64_t>() > max)
    throw WireJsonError(what + " must be a number from 0 to " + std::to_string(max));
  return v.get<uint64_t>();
}

// The members of one object, each to be taken once; whatever is left at the
// end is a misspelt or foreign member.
class Members {
 public:
  Members(const json& j, const char* what) : j_(j), what_(what) {
    if (!j.is_object()) throw WireJsonError(std::string(what) + ": not a JSON object");
  }
  bool has(const char* k) {
    taken_.insert(k);
    return j_.contains(k) && !j_.at(k).is_null();
  }
  const json& at(const char* k) { return j_.at(k); }
  bool present(const char* k) {
    taken_.insert(k);
    return j_.contains(k);
  }
  uint64_t number(const char* k, uint64_t max) {
    return numberOf(j_.at(k), std::string(what_) + ": \"" + k + "\"", max);
  }
  int64_t signedNumber(const char* k) {
    const json& v = j_.at(k);
    if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX)
      throw WireJsonError(std::string(what_) + ": \"" + k + "\" must be a signed 32-bit number");
    return v.get<int64_t>();
  }
  void u32(const char* k, uint32_t* out) {
    if (has(k)) *out = uint32_t(number(k, UINT32_MAX));
  }
  void u8(const char* k, uint32_t* out) {
    if (has(k)) *out = uint32_t(number(k, 255));
  }
  void s32(const char* k, int32_t* out) {
    if (has(k)) *out = int32_t(signedNumber(k));
  }
  void flag(const char* k, uint32_t* out) {
    if (!has(k)) return;
    const json& v = j_.at(k);
    if (v.is_boolean())
      *out = v.get<bool>() ? 1 : 0;
    else
      *out = uint32_t(number(k, 255));
  }
  void done() {
    for (auto it = j_.begin(); it != j_.end(); ++it)
      if (!taken_.count(it.key()) && it.key() != "name" && it.key() != "error")
        throw WireJsonError(std::string(what_) + ": unknown member \"" + it.key() + "\"");
  }
  const char* what() const { return what_; }

 private:
  const json& j_;
  const char* what_;
  std::set<std::string> taken_;
};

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
    if (bufAppendMem(out, &byte, 1) != E_OK) throw WireJsonError("out of memory");
  }
}

void textInto(const json& v, const std::string& what, Buf* out) {
  if (!v.is_string()) throw WireJsonError(what + ": expected a text string");
  std::string s = v.get<std::string>();
  if (!s.empty() && bufAppendMem(out, s.data(), uint32_t(s.size())) != E_OK) throw WireJsonError("out of memory");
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
  addressIp4SetAddrUInt32(a, ntohl(ip.s_addr));
  addressSetPortUInt16(a, uint16_t(port));
}

template <class Fn>
void eachItem(Members& m, const char* k, Fn fn) {
  if (!m.has(k)) return;
  const json& a = m.at(k);
  if (!a.is_array()) throw WireJsonError(std::string(m.what()) + ": \"" + k + "\" must be an array");
  for (const json& item : a) fn(item);
}

uint32_t typeFrom(Members& m, const char* what) {
  if (!m.has("type")) throw WireJsonError(std::string(what) + ": \"type\" is missing");
  const json& t = m.at("type");
  if (t.is_string()) {
    for (uint32_t i = CMD_TYPE_FIRST; i <= CMD_TYPE_LAST; ++i)
      if (t.get<std::string>() == cmdTypeName(i)) return i;
    throw WireJsonError(std::string(what) + ": unknown type " + t.dump());
  }
  return uint32_t(m.number("type", 255));
}

void noMem(Status st) {
  if (st != E_OK) throw WireJsonError("out of memory");
}

}  // namespace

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

// ---- to JSON ----

json cfgValToJson(const CfgVal& v) {
  json j = {{"kind", v.kind}};
  switch (v.kind) {
    case CFG_PAYLOAD_SIZE: j["period"] = v.payloadSize.period; break;
    case CFG_VALIDATION_OFFSET:
      j["payloadType"] = v.validationOffset.payloadType;
      j["offset"] = v.validationOffset.offset;
      break;
    case CFG_VALIDATION_SEQ16:
    case CFG_VALIDATION_SEQ32:
      j["seqPosition"] = v.validationSeq.seqPosition;
      j["initialSeq"] = v.validationSeq.initialSeq;
      j["seqModulus"] = v.validationSeq.seqModulus;
      j["messageSize"] = v.validationSeq.messageSize;
      j["packetSize"] = v.validationSeq.packetSize;
      break;
    case CFG_VALIDATION_OFFSET_FIELD: j["offsetPosition"] = v.validationOffsetField.offsetPosition; break;
    case CFG_TIMESTAMP32:
      j["position"] = v.timestamp32.position;
      j["clockRate"] = v.timestamp32.clockRate;
      j["baseTime"] = v.timestamp32.baseTime;
      break;
    case CFG_TIMESTAMP64: j["position"] = v.timestamp64.position; break;
    case CFG_DATA_RATE:
      j["rate"] = v.dataRate.rate;
      j["totalBytes"] = v.dataRate.totalBytes;
      j["sendBytes"] = v.dataRate.sendBytes;
      break;
    default: break;
  }
  return j;
}

json cmdToJson(const Cmd& c) {
  json j = {{"type", c.type}};
  if (const char* n = cmdTypeName(c.type)) j["name"] = n;
  j["reportResult"] = c.reportResult != 0;
  switch (c.type) {
    case CMD_CHECK_FEATURES: j["features"] = u16List(c.checkFeatures.features); break;
    case CMD_GET_CONFIG: j["keys"] = u16List(c.getConfig.keys); break;
    case CMD_SET_CONFIG: j["values"] = cfgList(c.setConfig.values); break;
    case CMD_SET_PAYLOAD:
      j["payloadType"] = c.setPayload.payloadType;
      j["payload"] = bytesHex(&c.setPayload.payload);
      break;
    case CMD_BIND:
      j["address"] = address(c.bind.address);
      j["listen"] = c.bind.listen != 0;
      break;
    case CMD_CONNECT: j["address"] = address(c.connect.address); break;
    case CMD_CREATE_SOCKET: j["socketKind"] = c.createSocket.socketKind; break;
    case CMD_CLOSE_SOCKET: j["closeMode"] = c.closeSocket.closeMode; break;
    case CMD_SEND: {
      j["address"] = address(c.send.address);
      json parts = json::array();
      for (uint32_t i = 0; i < c.send.parts.count; ++i) {
        const SendPart& p = c.send.parts.items[i];
        if (p.kind == SEND_PART_DATA)
          parts.push_back({{"kind", p.kind}, {"data", bytesHex(&p.data)}});
        else
          parts.push_back({{"kind", p.kind},
                           {"length", p.length},
                           {"payloadType", p.payloadType},
                           {"offset", p.offset},
                           {"step", p.step}});
      }
      j["parts"] = parts;
      j["sendSize"] = c.send.sendSize;
      j["repeatCount"] = c.send.repeatCount;
      json vars = json::array();
      for (uint32_t i = 0; i < c.send.variants.count; ++i) {
        const SendVariant& v = c.send.variants.items[i];
        vars.push_back({{"size", v.size}, {"offset", v.offset}, {"modulus", v.modulus}, {"increment", v.increment}});
      }
      j["variants"] = vars;
      break;
    }
    case CMD_SEND_SILENT:
      j["stepSize"] = c.sendSilent.stepSize;
      j["stepCount"] = c.sendSilent.stepCount;
      break;
    case CMD_RECV:
    case CMD_RECV_PERSISTENT: {
      json parts = json::array();
      for (uint32_t i = 0; i < c.recv.parts.count; ++i) {
        const RecvPart& p = c.recv.parts.items[i];
        if (p.kind == RECV_PART_DATA)
          parts.push_back({{"kind", p.kind}, {"length", p.length}});
        else
          parts.push_back(
              {{"kind", p.kind}, {"length", p.length}, {"payloadType", p.payloadType}, {"keepLength", p.keepLength}});
      }
      j["parts"] = parts;
      j["recvFrom"] = c.recv.recvFrom != 0;
      j["timeout"] = c.recv.timeout;
      break;
    }
    case CMD_RECV_FETCH: j["timeout"] = c.recvFetch.timeout; break;
    case CMD_SET_SOCK_OPT: {
      json opts = json::array();
      for (uint32_t i = 0; i < c.setSockOpt.options.count; ++i) {
        const SockOpt& o = c.setSockOpt.options.items[i];
        json oj = {{"id", o.id}};
        if (o.localAddress) oj["localAddress"] = address(o.localAddress);
        if (o.groupAddress) oj["groupAddress"] = address(o.groupAddress);
        if (!o.localAddress) oj["value"] = o.value;
        opts.push_back(oj);
      }
      j["options"] = opts;
      break;
    }
    case CMD_SLEEP: j["duration"] = c.sleep.duration; break;
    case CMD_LOOP: {
      j["repeatCount"] = c.loop.repeatCount;
      json cmds = json::array();
      for (uint32_t i = 0; i < c.loop.commands.count; ++i) cmds.push_back(cmdToJson(c.loop.commands.items[i]));
      j["commands"] = cmds;
      break;
    }
    default: break;
  }
  return j;
}

json resToJson(const Res& r) {
  json j = {{"type", r.type}};
  if (const char* n = cmdTypeName(r.type)) j["name"] = n;
  j["skippedResults"] = r.skippedResults;
  // A code outside the table stays a number, so the view converts back.
  if (r.status < E_COUNT)
    j["status"] = errorStr(r.status);
  else
    j["status"] = r.status;
  j["errorText"] = std::string(reinterpret_cast<const char*>(bufGetData(&r.errorText)), bufGetLength(&r.errorText));
  j["osError"] = r.osError;
  j["startTime"] = r.startTime;
  j["endTime"] = r.endTime;
  switch (r.type) {
    case CMD_CHECK_FEATURES: j["features"] = u16List(r.checkFeatures.features); break;
    case CMD_GET_CONFIG: j["values"] = cfgList(r.getConfig.values); break;
    case CMD_GET_USER_INFO: {
      json pairs = json::array();
      for (uint32_t i = 0; i < r.getUserInfo.pairs.count; ++i) {
        const Buf* b = r.getUserInfo.pairs.items[i];
        pairs.push_back(std::string(reinterpret_cast<const char*>(bufGetData(b)), bufGetLength(b)));
      }
      j["pairs"] = pairs;
      break;
    }
    case CMD_BIND: j["port"] = r.bind.port; break;
    case CMD_ACCEPT:
      j["socketId"] = r.accept.socketId;
      j["remoteAddress"] = address(r.accept.remoteAddress);
      break;
    case CMD_RECV:
    case CMD_RECV_FETCH: {
      j["timedOut"] = r.recv.timedOut != 0;
      j["received"] = r.recv.received;
      j["remoteAddress"] = address(r.recv.remoteAddress);
      json parts = json::array();
      for (uint32_t i = 0; i < r.recv.parts.count; ++i) {
        const ResRecvPart& p = r.recv.parts.items[i];
        json pj = {{"kind", p.kind}};
        if (p.kind == RES_RECV_PART_VALIDATED) pj["valid"] = p.valid != 0;
        pj["data"] = bytesHex(&p.data);
        parts.push_back(pj);
      }
      j["parts"] = parts;
      break;
    }
    default: break;
  }
  return j;
}

json lmMsgToJson(const LmMsg& m) {
  return {{"version", m.version},
          {"announcedSocketId", m.announcedSocketId},
          {"socketId", m.socketId},
          {"payload", bytesHex(&m.payload)}};
}

// ---- from JSON ----

void cfgValFromJson(const json& j, CfgVal* v) {
  Members m(j, "configuration value");
  if (!m.has("kind")) throw WireJsonError("configuration value: \"kind\" is missing");
  cfgValInit(v, uint32_t(m.number("kind", 255)));
  switch (v->kind) {
    case CFG_PAYLOAD_SIZE: m.u32("period", &v->payloadSize.period); break;
    case CFG_VALIDATION_OFFSET:
      m.u8("payloadType", &v->validationOffset.payloadType);
      m.u32("offset", &v->validationOffset.offset);
      break;
    case CFG_VALIDATION_SEQ16:
    case CFG_VALIDATION_SEQ32:
      m.u32("seqPosition", &v->validationSeq.seqPosition);
      m.u32("initialSeq", &v->validationSeq.initialSeq);
      m.u32("seqModulus", &v->validationSeq.seqModulus);
      m.u32("messageSize", &v->validationSeq.messageSize);
      m.u32("packetSize", &v->validationSeq.packetSize);
      break;
    case CFG_VALIDATION_OFFSET_FIELD: m.u32("offsetPosition", &v->validationOffsetField.offsetPosition); break;
    case CFG_TIMESTAMP32:
      m.u32("position", &v->timestamp32.position);
      m.u32("clockRate", &v->timestamp32.clockRate);
      if (m.has("baseTime")) v->timestamp32.baseTime = m.number("baseTime", UINT64_MAX);
      break;
    case CFG_TIMESTAMP64: m.u32("position", &v->timestamp64.position); break;
    case CFG_DATA_RATE:
      m.u32("rate", &v->dataRate.rate);
      m.u32("totalBytes", &v->dataRate.totalBytes);
      m.u32("sendBytes", &v->dataRate.sendBytes);
      break;
    default: break;
  }
  m.done();
}

void cmdFromJson(const json& j, Cmd* c) {
  Members m(j, "command");
  uint32_t type = typeFrom(m, "command");
  if (!cmdTypeIsValid(type)) throw WireJsonError("command: type " + std::to_string(type) + " is not a command (1-20)");
  noMem(cmdInit(c, type));
  m.flag("reportResult", &c->reportResult);
  switch (type) {
    case CMD_CHECK_FEATURES:
      eachItem(m, "features", [&](const json& f) {
        noMem(cmdCheckFeaturesAdd(c, uint32_t(numberOf(f, "command: a feature", 65535))));
      });
      break;
    case CMD_GET_CONFIG:
      eachItem(m, "keys",
               [&](const json& k) { noMem(cmdGetConfigAdd(c, uint32_t(numberOf(k, "command: a key", 255)))); });
      break;
    case CMD_SET_CONFIG:
      eachItem(m, "values", [&](const json& v) {
        CfgVal* e = cmdSetConfigPush(c, 0);
        if (!e) noMem(E_NOMEM);
        cfgValFromJson(v, e);
      });
      break;
    case CMD_SET_PAYLOAD:
      m.u8("payloadType", &c->setPayload.payloadType);
      if (m.has("payload")) hexInto(m.at("payload"), "command: payload", &c->setPayload.payload);
      break;
    case CMD_BIND:
      if (m.present("address")) addressFrom(m.at("address"), "command: address", c->bind.address);
      m.flag("listen", &c->bind.listen);
      break;
    case CMD_CONNECT:
      if (m.present("address")) addressFrom(m.at("address"), "command: address", c->connect.address);
      break;
    case CMD_CREATE_SOCKET: m.u8("socketKind", &c->createSocket.socketKind); break;
    case CMD_CLOSE_SOCKET: m.u8("closeMode", &c->closeSocket.closeMode); break;
    case CMD_SEND:
      if (m.present("address")) addressFrom(m.at("address"), "command: address", c->send.address);
      eachItem(m, "parts", [&](const json& pj) {
        Members pm(pj, "send part");
        if (!pm.has("kind")) throw WireJsonError("send part: \"kind\" is missing");
        SendPart* p = cmdSendPushPart(c, uint32_t(pm.number("kind", 255)));
        if (!p) noMem(E_NOMEM);
        if (p->kind == SEND_PART_DATA) {
          if (pm.has("data")) hexInto(pm.at("data"), "send part: data", &p->data);
        } else {
          pm.u32("length", &p->length);
          pm.u8("payloadType", &p->payloadType);
          pm.u32("offset", &p->offset);
          pm.s32("step", &p->step);
        }
        pm.done();
      });
      m.u32("sendSize", &c->send.sendSize);
      m.u32("repeatCount", &c->send.repeatCount);
      eachItem(m, "variants", [&](const json& vj) {
        Members vm(vj, "send variant");
        if (!vm.has("size")) throw WireJsonError("send variant: \"size\" is missing");
        SendVariant* v = cmdSendPushVariant(c, uint32_t(vm.number("size", 255)));
        if (!v) noMem(E_NOMEM);
        vm.u32("offset", &v->offset);
        vm.u32("modulus", &v->modulus);
        vm.s32("increment", &v->increment);
        vm.done();
      });
      break;
    case CMD_SEND_SILENT:
      m.u32("stepSize", &c->sendSilent.stepSize);
      m.u32("stepCount", &c->sendSilent.stepCount);
      break;
    case CMD_RECV:
    case CMD_RECV_PERSISTENT:
      eachItem(m, "parts", [&](const json& pj) {
        Members pm(pj, "receive part");
        if (!pm.has("kind")) throw WireJsonError("receive part: \"kind\" is missing");
        RecvPart* p = cmdRecvPushPart(c, uint32_t(pm.number("kind", 255)));
        if (!p) noMem(E_NOMEM);
        pm.u32("length", &p->length);
        pm.u8("payloadType", &p->payloadType);
        pm.u32("keepLength", &p->keepLength);
        pm.done();
      });
      m.flag("recvFrom", &c->recv.recvFrom);
      m.u32("timeout", &c->recv.timeout);
      break;
    case CMD_RECV_FETCH: m.u32("timeout", &c->recvFetch.timeout); break;
    case CMD_SET_SOCK_OPT:
      eachItem(m, "options", [&](const json& oj) {
        Members om(oj, "socket option");
        if (!om.has("id")) throw WireJsonError("socket option: \"id\" is missing");
        SockOpt* o = cmdSetSockOptPush(c, uint32_t(om.number("id", 255)));
        if (!o) noMem(E_NOMEM);
        om.u32("value", &o->value);
        if (o->localAddress && om.present("localAddress"))
          addressFrom(om.at("localAddress"), "socket option: localAddress", o->localAddress);
        if (o->groupAddress && om.present("groupAddress"))
          addressFrom(om.at("groupAddress"), "socket option: groupAddress", o->groupAddress);
        om.done();
      });
      break;
    case CMD_SLEEP: m.u32("duration", &c->sleep.duration); break;
    case CMD_LOOP:
      m.u32("repeatCount", &c->loop.repeatCount);
      eachItem(m, "commands", [&](const json& cj) {
        Cmd* inner = cmdLoopPush(c);
        if (!inner) noMem(E_NOMEM);
        cmdFromJson(cj, inner);
      });
      break;
    default: break;
  }
  m.done();
}

void resFromJson(const json& j, Res* r) {
  Members m(j, "result");
  uint32_t type = typeFrom(m, "result");
  noMem(resInit(r, type));
  m.u32("skippedResults", &r->skippedResults);
  if (m.has("status")) {
    const json& s = m.at("status");
    if (s.is_string()) {
      bool found = false;
      for (Status i = 0; i < E_COUNT && !found; ++i)
        if (s.get<std::string>() == errorStr(i)) {
          r->status = i;
          found = true;
        }
      if (!found) throw WireJsonError("result: unknown status " + s.dump());
    } else {
      r->status = uint32_t(m.number("status", UINT32_MAX));
    }
  }
  if (m.has("errorText")) textInto(m.at("errorText"), "result: errorText", &r->errorText);
  m.s32("osError", &r->osError);
  if (m.has("startTime")) r->startTime = m.number("startTime", UINT64_MAX);
  if (m.has("endTime")) r->endTime = m.number("endTime", UINT64_MAX);
  switch (type) {
    case CMD_CHECK_FEATURES:
      eachItem(m, "features", [&](const json& f) {
        noMem(resCheckFeaturesAdd(&r->checkFeatures.features, uint32_t(numberOf(f, "result: a feature", 65535))));
      });
      break;
    case CMD_GET_CONFIG:
      eachItem(m, "values", [&](const json& v) {
        CfgVal* e = resGetConfigPush(&r->getConfig.values, 0);
        if (!e) noMem(E_NOMEM);
        cfgValFromJson(v, e);
      });
      break;
    case CMD_GET_USER_INFO:
      eachItem(m, "pairs", [&](const json& p) {
        Buf* b = resGetUserInfoPush(&r->getUserInfo.pairs);
        if (!b) noMem(E_NOMEM);
        textInto(p, "result: pairs", b);
      });
      break;
    case CMD_BIND:
      if (m.has("port")) r->bind.port = uint16_t(m.number("port", 65535));
      break;
    case CMD_ACCEPT:
      m.u32("socketId", &r->accept.socketId);
      if (m.present("remoteAddress"))
        addressFrom(m.at("remoteAddress"), "result: remoteAddress", r->accept.remoteAddress);
      break;
    case CMD_RECV:
    case CMD_RECV_FETCH:
      m.flag("timedOut", &r->recv.timedOut);
      m.u32("received", &r->recv.received);
      if (m.present("remoteAddress"))
        addressFrom(m.at("remoteAddress"), "result: remoteAddress", r->recv.remoteAddress);
      eachItem(m, "parts", [&](const json& pj) {
        Members pm(pj, "receive part");
        if (!pm.has("kind")) throw WireJsonError("receive part: \"kind\" is missing");
        ResRecvPart* p = resRecvPushPart(&r->recv, uint32_t(pm.number("kind", 255)));
        if (!p) noMem(E_NOMEM);
        pm.flag("valid", &p->valid);
        if (pm.has("data")) {
          // Parts of other kinds have no byte storage.
          if (p->kind != RES_RECV_PART_DATA && p->kind != RES_RECV_PART_VALIDATED)
            throw WireJsonError("receive part: only kinds 1 and 2 carry data");
          hexInto(pm.at("data"), "receive part: data", &p->data);
        }
        pm.done();
      });
      break;
    default: break;
  }
  m.done();
}

void lmMsgFromJson(const json& j, LmMsg* msg) {
  Members m(j, "link message");
  if (m.has("version") && m.number("version", UINT32_MAX) != LM_MSG_VERSION)
    throw WireJsonError("link message: only version 1 is written");
  m.u32("announcedSocketId", &msg->announcedSocketId);
  m.u32("socketId", &msg->socketId);
  int sources = 0;
  if (m.has("payload")) {
    hexInto(m.at("payload"), "link message: payload", &msg->payload);
    ++sources;
  }
  if (m.has("command")) {
    Cmd c{};
    try {
      cmdFromJson(m.at("command"), &c);
    } catch (...) {
      cmdCleanup(&c);
      throw;
    }
    Status st = E_OK;
    {
      MsgStackEncoder e(&msg->payload);
      st = cmdEncode(&c, e.get());
    }
    cmdCleanup(&c);
    if (st != E_OK) throw WireJsonError("link message: command: " + statusName(st));
    ++sources;
  }
  if (m.has("result")) {
    Res r{};
    Status st = E_OK;
    try {
      resFromJson(m.at("result"), &r);
      st = resEncodeBuf(&r, &msg->payload);
    } catch (...) {
      resCleanup(&r);
      throw;
    }
    resCleanup(&r);
    if (st != E_OK) throw WireJsonError("link message: result: " + statusName(st));
    ++sources;
  }
  if (sources > 1) throw WireJsonError("link message: give one of \"payload\", \"command\", \"result\"");
  m.done();
}
