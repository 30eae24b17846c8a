/*
 * Wraps the codec's command and result records in owning C++ types and builds the commands the
 * controller sends. Command and Result each own a Cmd or Res, move it by copying the struct and
 * zeroing the source, and release it through the codec. encode turns a command into bytes, and
 * decode fills a result from bytes. viewRecvResult reads a receive result in place with
 * ExactReader, without decoding it, and viewOf gives the same view from a decoded record. The
 * builders and the add helpers each fill one field group and throw CtlError through need on any
 * codec failure.
 */
#include "records.h"

#include <cstring>
#include <utility>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"
#include "runtime/address.h"

namespace ctl {

// The statuses here are the codec's own, all in the status table.
void need(Status st) {
  // A failing status becomes a CtlError: E_NOMEM gets a fixed text, any other status is named.
  if (st != E_OK)
    throw CtlError(st == E_NOMEM ? "out of memory" : std::string("cannot build a command: ") + errorStr(st));
}

Status encodeCmd(const Cmd& cmd, Bytes* out) {
  // The inner block ends the encoder before the buffer is copied; out stays empty when encoding
  // fails.
  out->clear();
  ScopedBuf b;
  Status st;
  {
    MsgStackEncoder e(b.get());
    st = cmdEncode(&cmd, e.get());
  }
  if (st == E_OK) *out = b.bytes();
  return st;
}

Command::Command(uint32_t type, bool reportResult) {
  // reportResult false asks for no result when the command succeeds.
  need(cmdInit(&c_, type));
  c_.reportResult = reportResult ? 1 : 0;
}

// A Cmd holds owned pointers and arrays: moving hands them over and leaves
// the source an empty record (type 0 cleans up to nothing).
Command::Command(Command&& o) noexcept : c_(o.c_) { std::memset(&o.c_, 0, sizeof o.c_); }
Command& Command::operator=(Command&& o) noexcept {
  // Self-assignment is skipped, since cleaning c_ first would free the very record about to be
  // taken.
  if (this != &o) {
    cmdCleanup(&c_);
    c_ = o.c_;
    std::memset(&o.c_, 0, sizeof o.c_);
  }
  return *this;
}

Bytes Command::encode() const {
  Bytes out;
  Status st = encodeCmd(c_, &out);
  // The message names the command's type when the codec knows it, and says "command" otherwise.
  if (st != E_OK)
    throw CtlError(std::string("cannot encode ") + (cmdTypeName(c_.type) ? cmdTypeName(c_.type) : "command") + ": " +
                   errorStr(st));
  return out;
}

// A Res holds owned buffers and arrays: moving hands them over and leaves
// the source empty.
Result::Result(Result&& o) noexcept : r_(o.r_), live_(o.live_) {
  std::memset(&o.r_, 0, sizeof o.r_);
  o.live_ = false;
}
Result& Result::operator=(Result&& o) noexcept {
  // live_ moves with the record, so only a record that was initialised is cleaned later.
  if (this != &o) {
    reset();
    r_ = o.r_;
    live_ = o.live_;
    std::memset(&o.r_, 0, sizeof o.r_);
    o.live_ = false;
  }
  return *this;
}

Result::Result(uint32_t type) {
  need(resInit(&r_, type));
  live_ = true;
}

// Releases the old record and hands out a zeroed one marked live, for the caller to fill in
// directly.
Res* Result::fill() {
  reset();
  std::memset(&r_, 0, sizeof r_);
  live_ = true;
  return &r_;
}

// The bytes are referred to, not copied, while they are decoded; the old record is released first.
Status Result::decode(std::span<const uint8_t> bytes) {
  reset();
  ScopedBuf b;
  Status st = b.refer(bytes);
  if (st == E_OK) {
    MsgDecoder d = msgDecoderOn(b.get());
    st = resDecode(&r_, &d);
    live_ = true;  // resDecode initialises the record even when it fails
  }
  return st;
}

void Result::reset() {
  // live_ guards resCleanup, so a moved-from or never-filled result is not cleaned.
  if (live_) resCleanup(&r_);
  live_ = false;
}

std::string Result::errorText() const {
  if (!live_) return "";
  // The text is taken with its stored length, so it need not end in a zero byte.
  return std::string(reinterpret_cast<const char*>(bufGetData(&r_.errorText)), bufGetLength(&r_.errorText));
}

Buffer::Buffer(std::span<const uint8_t> bytes) : Buffer() { need(assign(bytes)); }

Status Buffer::assign(std::span<const uint8_t> bytes) {
  bufCleanup(&b_);
  // An empty span leaves the buffer empty without calling the codec, and a failed append leaves it
  // released.
  Status st = bytes.empty() ? E_OK : bufAppendMem(&b_, bytes.data(), uint32_t(bytes.size()));
  if (st != E_OK) bufCleanup(&b_);
  return st;
}

namespace {

// Reads the elements of the agent's exact layout in order; any deviation
// (another tag, an element running past its structure) makes it fail.
class ExactReader {
 public:
  explicit ExactReader(std::span<const uint8_t> b) : b_(b) {}
  bool ok() const { return ok_; }
  size_t at() const { return p_; }
  bool tag(uint8_t t) {
    // A mismatch or the end of input sets ok_ false for good, after which every call fails without
    // moving.
    if (!ok_ || p_ >= b_.size() || b_[p_] != t) return ok_ = false;
    ++p_;
    return true;
  }
  uint64_t be(size_t n) {
    // Comparing the remaining size, not p_ + n, keeps the check from overflowing; bytes 01 02 with
    // n 2 give 258.
    if (!ok_ || b_.size() - p_ < n) return ok_ = false, 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b_[p_ + i];
    p_ += n;
    return v;
  }
  // A structure's tag and length: the end of its content.
  size_t open(uint8_t t) {
    // From p_ 0, a tag and a length of 12 give an end of 17: one tag byte, four length bytes, then
    // 12 bytes of content.
    if (!tag(t)) return 0;
    uint64_t n = be(4);
    if (!ok_ || n > b_.size() - p_) return ok_ = false, 0;
    return p_ + size_t(n);
  }
  std::span<const uint8_t> bytes() {
    // The span points into the input; no copy is made.
    if (!tag(BTAG_BYTES)) return {};
    uint64_t n = be(4);
    if (!ok_ || n > b_.size() - p_) return ok_ = false, std::span<const uint8_t>{};
    auto s = b_.subspan(p_, size_t(n));
    p_ += size_t(n);
    return s;
  }
  bool endsAt(size_t end) { return ok_ = ok_ && p_ == end; }
  uint8_t peek() const { return ok_ && p_ < b_.size() ? b_[p_] : 0; }

 private:
  std::span<const uint8_t> b_;
  size_t p_ = 0;
  bool ok_ = true;
};

}  // namespace

// An absent or out-of-order field fails r, after which every read returns zero and the final check
// gives false; the fields read before it stay in v.
bool viewRecvResult(std::span<const uint8_t> bytes, RecvView* v) {
  *v = RecvView{};
  // Only receive results are handled; their structure tag is the command type itself.
  if (bytes.empty() || (bytes[0] != CMD_RECV && bytes[0] != CMD_RECV_FETCH)) return false;
  ExactReader r(bytes);
  v->type = bytes[0];
  size_t end = r.open(uint8_t(v->type));
  if (r.tag(BTAG_UINT32)) v->skippedResults = uint32_t(r.be(4));
  if (r.tag(BTAG_STATUS)) v->status = Status(r.be(4));
  r.bytes();  // error text
  // A signed 32-bit field is read and not kept.
  if (r.tag(BTAG_SINT32)) r.be(4);
  if (r.tag(BTAG_UINT64)) v->startTime = r.be(8);
  if (r.tag(BTAG_UINT64)) v->endTime = r.be(8);
  if (r.tag(BTAG_BOOL)) v->timedOut = r.be(1) != 0;
  if (r.tag(BTAG_UINT32)) v->received = uint32_t(r.be(4));
  // The address is optional: either an IPv4 address element of six bytes or a none tag.
  if (r.peek() == BTAG_IP4ADDR) {
    r.tag(BTAG_IP4ADDR);
    r.be(6);
  } else {
    r.tag(BTAG_NONE);
  }
  // Without a list tag the count is zero, but r has failed, so the result is false.
  uint64_t count = r.tag(BTAG_LIST) ? r.be(4) : 0;
  for (uint64_t i = 0; i < count && r.ok(); ++i) {
    uint8_t kind = r.peek();
    // An unknown part kind ends the view with false at once.
    if (kind != RES_RECV_PART_DATA && kind != RES_RECV_PART_VALIDATED) return false;
    size_t partEnd = r.open(kind);
    RecvView::Part p;
    p.kind = kind;
    if (kind == RES_RECV_PART_VALIDATED && r.tag(BTAG_BOOL)) p.valid = r.be(1) != 0;
    p.data = r.bytes();
    r.endsAt(partEnd);
    // Parts past MAX_PARTS are read and checked but not stored; partCount still holds the full
    // count.
    if (i < RecvView::MAX_PARTS) v->parts[i] = p;
  }
  v->partCount = uint32_t(count);
  // The structure must end exactly where its length said, inside the input.
  return r.endsAt(end) && end <= bytes.size();
}

// Part data point into r's buffers, so the view holds only while r lives; non-receive results get
// only the common fields.
void viewOf(const Res& r, RecvView* v) {
  *v = RecvView{};
  v->type = r.type;
  v->skippedResults = r.skippedResults;
  v->status = r.status;
  v->startTime = r.startTime;
  v->endTime = r.endTime;
  if (r.type != CMD_RECV && r.type != CMD_RECV_FETCH) return;
  v->timedOut = r.recv.timedOut != 0;
  v->received = r.recv.received;
  v->partCount = r.recv.parts.count;
  for (uint32_t i = 0; i < r.recv.parts.count && i < RecvView::MAX_PARTS; ++i) {
    const ResRecvPart& p = r.recv.parts.items[i];
    v->parts[i].kind = p.kind;
    v->parts[i].valid = p.kind == RES_RECV_PART_VALIDATED && p.valid != 0;
    v->parts[i].data = {bufGetData(&p.data), bufGetLength(&p.data)};
  }
}

// Resets the codec address and sets the endpoint's IPv4 number and port.
static void setAddress(Address* a, Endpoint e) {
  addressReset(a, 2);
  addressIp4SetAddrUInt32(a, e.ip);
  addressSetPortUInt16(a, e.port);
}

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

// An empty payload adds nothing, leaving the command's buffer empty.
Command cmdSetPayloadOf(uint32_t payloadType, const Bytes& payload) {
  Command c(CMD_SET_PAYLOAD);
  c->setPayload.payloadType = payloadType;
  if (!payload.empty()) need(bufAppendMem(&c->setPayload.payload, payload.data(), uint32_t(payload.size())));
  return c;
}

Command cmdCheckFeaturesOf(const std::vector<uint32_t>& features) {
  Command c(CMD_CHECK_FEATURES);
  // Features are added in the given order; any failure throws CtlError.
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

Command cmdSetSockOptValueOf(uint32_t optionId, uint32_t value) {
  Command c(CMD_SET_SOCK_OPT);
  // A null push means the codec could not allocate, reported as out of memory.
  SockOpt* o = cmdSetSockOptPush(c.get(), optionId);
  if (!o) need(E_NOMEM);
  o->value = value;
  return c;
}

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

void sendAddPayload(Command& c, uint32_t length, uint32_t payloadType, uint32_t offset, int32_t step) {
  // Parts are pushed in call order, one per call.
  SendPart* p = cmdSendPushPart(c.get(), SEND_PART_PAYLOAD);
  if (!p) need(E_NOMEM);
  p->length = length;
  p->payloadType = payloadType;
  p->offset = offset;
  p->step = step;
}

void sendAddData(Command& c, const Bytes& data) {
  SendPart* p = cmdSendPushPart(c.get(), SEND_PART_DATA);
  if (!p) need(E_NOMEM);
  // An empty data part is still pushed, just with no bytes.
  if (!data.empty()) need(bufAppendMem(&p->data, data.data(), uint32_t(data.size())));
}

void sendAddVariant(Command& c, uint32_t size, uint32_t offset, uint32_t modulus, int32_t increment) {
  // Same null check as the other pushes: no entry means no memory.
  SendVariant* v = cmdSendPushVariant(c.get(), size);
  if (!v) need(E_NOMEM);
  v->offset = offset;
  v->modulus = modulus;
  v->increment = increment;
}

void recvAddPart(Command& c, uint32_t kind, uint32_t length, uint32_t payloadType, uint32_t keepLength) {
  // The part's length, payload type and keep length are set after the push succeeds.
  RecvPart* p = cmdRecvPushPart(c.get(), kind);
  if (!p) need(E_NOMEM);
  p->length = length;
  p->payloadType = payloadType;
  p->keepLength = keepLength;
}

}  // namespace ctl
