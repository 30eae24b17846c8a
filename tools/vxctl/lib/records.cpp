/*
 * Wraps the codec's Cmd and Res records in C++ types and builds each command the controller sends.
 * Command owns a Cmd set up by cmdInit and hands it over on move; encode serialises it into a Buf
 * and copies the bytes out. Result::decode fills a Res from received bytes, and live_ records
 * whether there is a record for reset to clean up. The cmd*Of factories start a Command of one
 * type and fill its fields, and the send/recv helpers push parts and variants onto an existing
 * Send or Receive. A codec status other than E_OK, or a null from a push call, becomes a CtlError
 * through need. The file also parses HOST[:PORT] texts and resolves them to IPv4 endpoints.
 */
#include "records.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <utility>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"
#include "runtime/address.h"

namespace ctl {

// Out-of-memory gets its own message; every other failing status is named.
void need(Status st) {
  if (st != E_OK) throw CtlError(st == E_NOMEM ? "out of memory" : "cannot build a command: " + statusName(st));
}

// A failing cmdInit throws, so a constructed Command always holds an initialised record.
Command::Command(uint32_t type) { need(cmdInit(&c_, type)); }

// A Cmd holds owned pointers and arrays: moving hands them over and leaves
// the source an empty record (type 0 cleans up to nothing).
Command::Command(Command&& o) noexcept : c_(o.c_) { std::memset(&o.c_, 0, sizeof o.c_); }
// The current record is cleaned up before it is overwritten, so the buffers it owns are released.
// The self check keeps the record from being cleaned up and then copied onto itself.
Command& Command::operator=(Command&& o) noexcept {
  if (this != &o) {
    cmdCleanup(&c_);
    c_ = o.c_;
    std::memset(&o.c_, 0, sizeof o.c_);
  }
  return *this;
}

// The encoder lives only in the inner block, so it is gone before the buffer is read and cleaned
// up.
Bytes Command::encode() const {
  Buf b;
  bufInit(&b);
  Status st;
  {
    MsgStackEncoder e(&b);
    st = cmdEncode(&c_, e.get());
  }
  // On failure zero bytes are copied, so a partial encoding is never returned. The buffer is freed
  // before the throw.
  Bytes out(bufGetData(&b), bufGetData(&b) + (st == E_OK ? bufGetLength(&b) : 0));
  bufCleanup(&b);
  // cmdTypeName can return null for a type it does not know; "command" stands in for the name
  // then.
  if (st != E_OK)
    throw CtlError(std::string("cannot encode ") + (cmdTypeName(c_.type) ? cmdTypeName(c_.type) : "command") + ": " +
                   statusName(st));
  return out;
}

// reset first, so one Result can decode several replies in turn. A zero count skips the append and
// decodes an empty buffer. If the append fails, live_ stays false and that status is returned.
Status Result::decode(const uint8_t* bytes, uint32_t count) {
  reset();
  Buf b;
  bufInit(&b);
  Status st = count ? bufAppendMem(&b, bytes, count) : E_OK;
  if (st == E_OK) {
    MsgDecoder d = msgDecoderOn(&b);
    st = resDecode(&r_, &d);
    live_ = true;  // resDecode initialises the record even when it fails
  }
  bufCleanup(&b);
  return st;
}

// Guarded by live_, so a Result that was never decoded, or was already reset, is not cleaned up
// twice.
void Result::reset() {
  if (live_) resCleanup(&r_);
  live_ = false;
}

// The bytes are copied as they are, with no terminator needed; the text is empty before any
// decode.
std::string Result::errorText() const {
  if (!live_) return "";
  return std::string(reinterpret_cast<const char*>(bufGetData(&r_.errorText)), bufGetLength(&r_.errorText));
}

std::string ip4Text(uint32_t ip) {
  char t[20];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return t;
}

std::string Endpoint::text() const { return ip4Text(ip) + ":" + std::to_string(port); }

// A dotted quad is converted without a lookup. Any other name goes through getaddrinfo, limited to
// IPv4, and only the first result is used. Both paths return host order, as ip4Text and setAddress
// expect.
uint32_t resolveIp4(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return ntohl(a.s_addr);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) throw CtlError("cannot resolve host \"" + host + "\": " + gai_strerror(rc));
  uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return ip;
}

Endpoint parseEndpoint(const std::string& text, uint16_t defaultPort) {
  Endpoint e;
  std::string host = text;
  e.port = defaultPort;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    std::string p = text.substr(colon + 1);
    char* end = nullptr;
    unsigned long v = std::strtoul(p.c_str(), &end, 10);
    if (p.empty() || *end || v == 0 || v > 65535) throw CtlError("bad port in \"" + text + "\" (1-65535)");
    e.port = uint16_t(v);
  }
  if (host.empty()) throw CtlError("missing host in \"" + text + "\"");
  e.ip = resolveIp4(host);
  return e;
}

// Fills a codec address from a host-order endpoint: the IPv4 address and the port.
static void setAddress(Address* a, Endpoint e) {
  addressReset(a, 2);
  addressIp4SetAddrUInt32(a, e.ip);
  addressSetPortUInt16(a, e.port);
}

// Each factory builds its Command locally and returns it by value, relying on Command's move to
// hand the record over.
Command cmdCreateSocketOf(uint32_t socketKind) {
  Command c(CMD_CREATE_SOCKET);
  c->createSocket.socketKind = socketKind;
  return c;
}

Command cmdBindOf(Endpoint local, bool listen) {
  Command c(CMD_BIND);
  setAddress(c->bind.address, local);
  c->bind.listen = listen ? 1 : 0;
  return c;
}

Command cmdConnectOf(Endpoint peer) {
  Command c(CMD_CONNECT);
  setAddress(c->connect.address, peer);
  return c;
}

Command cmdCloseSocketOf(uint32_t closeMode) {
  Command c(CMD_CLOSE_SOCKET);
  c->closeSocket.closeMode = closeMode;
  return c;
}

Command cmdAcceptOf() { return Command(CMD_ACCEPT); }
Command cmdGetTimeOf() { return Command(CMD_GET_TIME); }
Command cmdGetUserInfoOf() { return Command(CMD_GET_USER_INFO); }

Command cmdSetPayloadOf(uint32_t payloadType, const Bytes& payload) {
  Command c(CMD_SET_PAYLOAD);
  c->setPayload.payloadType = payloadType;
  // An empty payload leaves the command's buffer untouched instead of appending zero bytes.
  if (!payload.empty()) need(bufAppendMem(&c->setPayload.payload, payload.data(), uint32_t(payload.size())));
  return c;
}

Command cmdCheckFeaturesOf(const std::vector<uint32_t>& features) {
  Command c(CMD_CHECK_FEATURES);
  // Features are added in the given order. A failure throws from need partway through, and the
  // half-filled Command does not reach the caller.
  for (uint32_t f : features) need(cmdCheckFeaturesAdd(c.get(), f));
  return c;
}

Command cmdGetConfigOf(const std::vector<uint32_t>& keys) {
  Command c(CMD_GET_CONFIG);
  for (uint32_t k : keys) need(cmdGetConfigAdd(c.get(), k));
  return c;
}

Command cmdSleepOf(uint32_t ms) {
  Command c(CMD_SLEEP);
  c->sleep.duration = ms;
  return c;
}

Command cmdRecvFetchOf(uint32_t timeoutMs) {
  Command c(CMD_RECV_FETCH);
  c->recvFetch.timeout = timeoutMs;
  return c;
}

// The push call returns null when it cannot allocate, which is reported as out of memory.
Command cmdSetSockOptValueOf(uint32_t optionId, uint32_t value) {
  Command c(CMD_SET_SOCK_OPT);
  SockOpt* o = cmdSetSockOptPush(c.get(), optionId);
  if (!o) need(E_NOMEM);
  o->value = value;
  return c;
}

// Shared by the SetConfig factories, each of which builds a command carrying exactly one config
// value.
static CfgVal* pushCfg(Command& c, uint32_t kind) {
  CfgVal* v = cmdSetConfigPush(c.get(), kind);
  if (!v) need(E_NOMEM);
  return v;
}

Command cmdSetConfigPayloadSizeOf(uint32_t period) {
  Command c(CMD_SET_CONFIG);
  pushCfg(c, CFG_PAYLOAD_SIZE)->payloadSize.period = period;
  return c;
}

// The three values are stored as given; this function does no checks or unit conversion.
Command cmdSetConfigDataRateOf(uint32_t rate, uint32_t totalBytes, uint32_t sendBytes) {
  Command c(CMD_SET_CONFIG);
  CfgVal* v = pushCfg(c, CFG_DATA_RATE);
  v->dataRate.rate = rate;
  v->dataRate.totalBytes = totalBytes;
  v->dataRate.sendBytes = sendBytes;
  return c;
}

Command cmdSetConfigSeq32Of(uint32_t seqPosition, uint32_t initialSeq, uint32_t seqModulus, uint32_t messageSize,
                            uint32_t packetSize) {
  Command c(CMD_SET_CONFIG);
  CfgVal* v = pushCfg(c, CFG_VALIDATION_SEQ32);
  v->validationSeq.seqPosition = seqPosition;
  v->validationSeq.initialSeq = initialSeq;
  v->validationSeq.seqModulus = seqModulus;
  v->validationSeq.messageSize = messageSize;
  v->validationSeq.packetSize = packetSize;
  return c;
}

// Pushes one payload part onto a Send command; repeated calls push further parts.
void sendAddPayload(Command& c, uint32_t length, uint32_t payloadType, uint32_t offset, int32_t step) {
  SendPart* p = cmdSendPushPart(c.get(), SEND_PART_PAYLOAD);
  if (!p) need(E_NOMEM);
  p->length = length;
  p->payloadType = payloadType;
  p->offset = offset;
  p->step = step;
}

// The part is pushed even when data is empty; only a non-empty data buffer is copied into it.
void sendAddData(Command& c, const Bytes& data) {
  SendPart* p = cmdSendPushPart(c.get(), SEND_PART_DATA);
  if (!p) need(E_NOMEM);
  if (!data.empty()) need(bufAppendMem(&p->data, data.data(), uint32_t(data.size())));
}

// size goes to the push call itself; the other fields are set on the variant it returns.
void sendAddVariant(Command& c, uint32_t size, uint32_t offset, uint32_t modulus, int32_t increment) {
  SendVariant* v = cmdSendPushVariant(c.get(), size);
  if (!v) need(E_NOMEM);
  v->offset = offset;
  v->modulus = modulus;
  v->increment = increment;
}

// Pushes one part of the given kind onto a Receive command and sets its lengths and payload type.
void recvAddPart(Command& c, uint32_t kind, uint32_t length, uint32_t payloadType, uint32_t keepLength) {
  RecvPart* p = cmdRecvPushPart(c.get(), kind);
  if (!p) need(E_NOMEM);
  p->length = length;
  p->payloadType = payloadType;
  p->keepLength = keepLength;
}

}  // namespace ctl
