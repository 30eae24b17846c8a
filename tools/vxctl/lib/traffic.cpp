#include "traffic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "info.h"
#include "refusal.h"

namespace ctl {

namespace {

constexpr uint32_t RECV_PART_MAX = 64 * 1024;  // bytes validated per receive part
// Bytes per Receive command of a stream: up to 1 MiB (fewer commands per
// byte), less when many streams share a receiving agent (their receive
// buffers share the agent's transfer memory) or the rate is low (the
// intervals bin whole commands).
constexpr uint32_t RECV_CMD_MAX = 1024 * 1024, RECV_CMD_MIN = 16 * 1024;
constexpr uint32_t RECV_AGENT_BUDGET = 8u << 20;
constexpr int SENDS_IN_FLIGHT = 2;  // Send commands queued ahead
constexpr int RECVS_IN_FLIGHT = 4;  // Receive commands queued ahead
// ReceiveFetch commands queued ahead: enough for this much traffic, within
// bounds (the agent keeps at most 1024 unfetched results per socket id).
// They go out as Loops of one fetch repeated, a quarter of the depth each,
// so the agent decodes one command for many fetches.
constexpr double FETCH_AHEAD_S = 0.05;
constexpr uint32_t FETCH_DEPTH_MIN = 16, FETCH_DEPTH_MAX = 512, FETCH_LOOP_MAX = 64;
// A fetch waits this long for a datagram: about three datagrams' time of a
// paced test, within bounds.
constexpr uint32_t FETCH_TIMEOUT_MIN_MS = 200, FETCH_TIMEOUT_MAX_MS = 2000;
// After the last datagram the receiver waits for stragglers (reordered or
// delayed datagrams) this long beyond the largest one-way delay seen (or,
// without stamps, GRACE_NO_DELAY_S) before the test ends.
constexpr double GRACE_S = 0.1, GRACE_NO_DELAY_S = 0.5, GRACE_MAX_S = 5;
// End markers (short datagrams that answer the fetches still queued) go
// out again when fetches are left this long after the last batch (a
// marker lost on the path leaves its fetch to its time-out).
constexpr double MARKER_RETRY_S = 0.2;
// The datagram's trailer after its payload: the 32-bit sequence number,
// then the sender's 64-bit controller-clock stamp.
constexpr uint32_t SEQ_BYTES = 4, STAMP_BYTES = 8;
constexpr double CHUNK_SECONDS = 0.1;  // a Send command lasts about this long
constexpr uint64_t DEFAULT_BYTES = 10u * 1000 * 1000;
// The receiving socket's buffer unless --recv-buffer says otherwise. The
// receive layout sets 65,535 bytes, about one 5 ms burst of a paced sender
// at 100 Mbit/s; the kernel caps what is asked at net.core.rmem_max.
constexpr uint32_t DEFAULT_RECV_BUFFER = 4u << 20;
// One-way delay samples kept for the quantiles, all flows together; beyond
// it every flow keeps every other one.
constexpr size_t DELAY_SAMPLES_MAX = 8u << 20;
// An interval shorter than this share of the interval length at the end of
// the test is counted in the one before.
constexpr double LAST_INTERVAL_MIN = 0.1;

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

Bytes be32Bytes(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

class Test;

// One flow: its sockets, its set-up, its data phase, its end.
class Flow {
 public:
  Flow(Test& t, FlowReport& r) : t_(t), r_(r) {}
  void plan();
  void setUp();
  bool ready() const { return failed() || (setupOut_ == 0 && setupIssued_); }
  void begin();
  void step();
  bool done() const;
  bool failed() const { return !r_.error.empty(); }
  void fail(const std::string& e);
  void tick(double now);
  void close(int& out);
  FlowReport& report() { return r_; }
  void finish();
  // The progress line's view of one interval: bytes received, and for
  // datagrams how many were due and how many arrived.
  void progress(size_t bin, double* bytes, uint64_t* due, uint64_t* arrived) const;

 private:
  using OnOk = std::function<void(const Outcome&)>;
  void issue(Agent* a, uint32_t sid, const Command& c, OnOk onOk, Form form = Form::full);
  void setUpReceiverUdp();
  void setUpReceiverTcp();
  void connectSender();
  uint64_t chunkBytes() const;
  bool sendingOver() const;
  uint64_t pacedRoom();
  void noteSend(const Outcome& o, uint64_t bytes, uint64_t datagrams);
  void issueTcpSends();
  void issueTcpRecvs();
  void issueUdpSends();
  uint32_t fetchDepth() const;
  void issueFetches();
  void onFetch(const RecvView& res);
  void udpEnding();
  void sendMarkers();
  uint64_t graceUs() const;

  Test& t_;
  FlowReport& r_;
  Agent* S_ = nullptr;
  Agent* R_ = nullptr;
  uint32_t sSid_ = SID_NONE, rSid_ = SID_NONE;  // sender socket, receiver socket (UDP) / listener (TCP)
  uint32_t raSid_ = SID_NONE;                   // the accepted connection (TCP)
  uint32_t dataIp_ = 0;
  uint16_t port_ = 0;
  int setupOut_ = 0;
  bool setupIssued_ = false, connectIssued_ = false, accepted_ = false;
  bool begun_ = false;
  double lastResult_ = 0;
  bool timed_ = false;      // unpaced --time: sending stops on the controller's clock
  uint64_t total_ = 0;      // bytes to send otherwise
  uint64_t committed_ = 0;  // bytes the issued Send commands put on the wire
  uint64_t pacedUpTo_ = 0;  // committed_ mark up to which the issued data-rate configuration paces
  int sendsOut_ = 0, recvsOut_ = 0, fetchesOut_ = 0;
  bool firstSend_ = true;
  double dataStart_ = 0;
  double estRate_ = 0;  // bytes/s seen in finished sends
  // TCP.
  uint64_t recvRequested_ = 0;
  uint32_t recvCmd_ = RECV_CMD_MAX;
  std::vector<Span> recvSpans_;
  // UDP.
  uint32_t L_ = 0;  // payload bytes per datagram
  uint64_t dgCommitted_ = 0;
  uint32_t fetchTimeout_ = FETCH_TIMEOUT_MIN_MS;
  // The end of a UDP flow: sending, then waiting for stragglers until a
  // fetch timed out after drainAfter_ (or every datagram arrived), then
  // draining the fetches still queued with end markers.
  enum class Ending { sending, waiting, draining } ending_ = Ending::sending;
  uint64_t drainAfter_ = 0;  // controller clock, us
  int markersOut_ = 0;
  double markersAt_ = 0;
  double dgRate_ = 0;  // datagrams/s fetched, for the fetch depth of unpaced tests
  uint64_t dgAtTick_ = 0;
  double tickAt_ = 0;
  int64_t maxOwdUs_ = INT64_MIN;
};

// The whole test: the agents, their clocks and payloads, the flows.
class Test {
 public:
  explicit Test(const TestParams& s) : params(s), ctl(s.clockPort) {}
  TestReport go();

  const TestParams& params;
  Controller ctl;
  TestReport rep;
  Bytes pattern;
  uint64_t t0 = 0;
  double mono0 = 0;
  std::map<std::string, Agent*> agents;          // by HOST:PORT
  std::map<std::string, std::string> unreached;  // by HOST:PORT: why
  std::map<Agent*, int> tcpReceivers;            // stream flows per receiving agent

  Agent* agentOf(const std::string& endpoint, std::string* why);

 private:
  void connectAll();
  void checkClocks();
  void setPayloads();
  void run();
  void closeAll();
  void finish();
  void progress(bool last);
  bool progressShown_ = false;
  std::vector<FlowReport> reports_;  // reserved once: the flows refer to them
  std::vector<std::unique_ptr<Flow>> flows_;
};

// ---- Flow: set-up ----

void Flow::fail(const std::string& e) {
  if (r_.error.empty()) r_.error = e;
}

void Flow::issue(Agent* a, uint32_t sid, const Command& c, OnOk onOk, Form form) {
  if (failed()) return;
  try {
    a->send(
        sid, c,
        [this, a, sid, onOk](const Outcome& o) {
          lastResult_ = monoNow();
          if (failed()) return;
          std::string e = failureOf(o, *a, sid);
          if (!e.empty()) return fail(e);
          if (onOk) onOk(o);
        },
        form);
  } catch (const CtlError& e) {
    fail(e.what());
  }
}

// What the flow will send, checked before any agent is contacted.
void Flow::plan() {
  const FlowParams& f = r_.params;
  r_.size = f.size ? f.size : (f.udp ? 1472 : 131072);
  r_.delay = f.udp && f.delay;
  r_.trailer = f.udp ? SEQ_BYTES + (r_.delay ? STAMP_BYTES : 0) : 0;
  r_.validated = t_.params.validate && t_.params.payloadType != 3;
  std::string name = f.name.empty() ? "flow " + std::to_string(r_.id) : "flow \"" + f.name + "\"";
  name = t_.params.flows.size() == 1 ? "" : name + ": ";
  if (f.rate > 0xFFFFFFFFu) throw CtlError(name + "rate must be below 4294967296 bit/s");
  if (f.udp && (r_.size <= r_.trailer || r_.size > 65507))
    throw CtlError(name + "datagram size must be " + std::to_string(r_.trailer + 1) + " to 65507 bytes" +
                   (r_.delay ? " (the last 12 carry the sequence number and the stamp)" : ""));
  if (f.bytes && f.seconds > 0) throw CtlError(name + "give bytes or a duration, not both");
  if (f.startOffset < 0) throw CtlError(name + "the start offset must not be negative");
  L_ = f.udp ? r_.size - r_.trailer : 0;
  // A paced flow by time sends what the rate carries in that time.
  timed_ = f.seconds > 0 && !f.rate;
  total_ = f.bytes ? f.bytes : DEFAULT_BYTES;
  if (f.seconds > 0 && f.rate) total_ = std::max<uint64_t>(1, uint64_t(double(f.rate) / 8 * f.seconds + 0.5));
  if (f.udp) total_ = (total_ + r_.size - 1) / r_.size * r_.size;  // whole datagrams
  if (f.rate) r_.plannedDuration = double(total_) * 8 / double(f.rate);
}

void Flow::setUp() {
  const FlowParams& f = r_.params;
  std::string why;
  S_ = t_.agentOf(f.sender, &why);
  if (S_) R_ = t_.agentOf(f.receiver, &why);
  if (!S_ || !R_) return fail(why);
  r_.sender = S_->name();
  r_.receiver = R_->name();
  try {
    dataIp_ = f.receiverData.empty() ? R_->endpoint().ip : resolveIp4(f.receiverData);
    rSid_ = R_->newSocketId();
    sSid_ = S_->newSocketId();
  } catch (const CtlError& e) {
    return fail(e.what());
  }
  lastResult_ = monoNow();
  const uint32_t type = t_.params.payloadType;
  // Every command a set-up needs goes out at once; the agent runs those of
  // one socket id in order. The sender connects once the receiver's port is
  // known.
  auto step = [this](Agent* a, uint32_t sid, const Command& c, OnOk then = nullptr) {
    setupOut_++;
    issue(a, sid, c, [this, then](const Outcome& o) {
      setupOut_--;
      if (then) then(o);
    });
  };
  step(R_, rSid_, cmdCreateSocketOf(f.udp ? 3 : 1));
  step(R_, rSid_, cmdBindOf({0, 0}, !f.udp), [this](const Outcome& o) {
    port_ = (*o.result)->bind.port;
    r_.dataTo = Endpoint{dataIp_, port_}.text();
    connectSender();
  });
  if (f.udp)
    setUpReceiverUdp();
  else
    setUpReceiverTcp();
  step(S_, sSid_, cmdCreateSocketOf(f.udp ? 3 : 1));
  step(S_, sSid_, cmdBindOf({0, 0}, false), [this](const Outcome& o) {
    std::string ip;
    try {
      ip = r_.params.senderData.empty() ? ip4Text(S_->endpoint().ip) : ip4Text(resolveIp4(r_.params.senderData));
    } catch (const CtlError& e) {
      return fail(e.what());
    }
    r_.dataFrom = ip + ":" + std::to_string((*o.result)->bind.port);
  });
  if (type == 2) step(S_, sSid_, cmdSetConfigPayloadSizeOf(t_.params.payloadSize));
  if (f.udp && r_.delay) {
    Command ts(CMD_SET_CONFIG);
    CfgVal* v = cmdSetConfigPush(ts.get(), CFG_TIMESTAMP64);
    if (!v) need(E_NOMEM);
    v->timestamp64.position = L_ + SEQ_BYTES;
    step(S_, sSid_, ts);
  }
  setupIssued_ = true;
}

void Flow::setUpReceiverUdp() {
  // The sequence number after each datagram's payload gives the
  // validation offset; one persistent receive, fetched result by result.
  const uint32_t type = t_.params.payloadType;
  auto step = [this](const Command& c) {
    setupOut_++;
    issue(R_, rSid_, c, [this](const Outcome&) { setupOut_--; });
  };
  if (type == 2) step(cmdSetConfigPayloadSizeOf(t_.params.payloadSize));
  if (r_.validated) step(cmdSetConfigSeq32Of(L_, 0, 0xFFFFFFFFu, L_, L_));
  Command rp(CMD_RECV_PERSISTENT);
  recvAddPart(rp, RECV_PART_VALIDATE, L_, r_.validated ? type : 3);
  recvAddPart(rp, RECV_PART_DATA, r_.trailer);
  step(rp);
  // Set after the persistent receive, whose layout gives datagram sockets
  // the agent's own buffer size; background receives and fetches keep it.
  step(cmdSetSockOptValueOf(SOCK_OPT_RCVBUF, r_.params.recvBuffer ? r_.params.recvBuffer : DEFAULT_RECV_BUFFER));
}

void Flow::setUpReceiverTcp() {
  setupOut_++;
  issue(R_, rSid_, cmdAcceptOf(), [this](const Outcome& o) {
    setupOut_--;
    raSid_ = (*o.result)->accept.socketId;
    accepted_ = true;
    if (t_.params.payloadType == 2) {
      setupOut_++;
      issue(R_, raSid_, cmdSetConfigPayloadSizeOf(t_.params.payloadSize), [this](const Outcome&) { setupOut_--; });
    }
  });
  int streams = std::max(1, t_.tcpReceivers[R_]);
  recvCmd_ = std::clamp<uint32_t>(RECV_AGENT_BUDGET / uint32_t(streams), RECV_CMD_MIN, RECV_CMD_MAX);
  if (r_.params.rate)
    recvCmd_ = std::clamp<uint32_t>(uint32_t(std::min<double>(double(r_.params.rate) / 8 * CHUNK_SECONDS, recvCmd_)),
                                    RECV_CMD_MIN, recvCmd_);
}

void Flow::connectSender() {
  if (connectIssued_) return;
  connectIssued_ = true;
  setupOut_++;
  issue(S_, sSid_, cmdConnectOf({dataIp_, port_}), [this](const Outcome&) { setupOut_--; });
}

// ---- Flow: data ----

void Flow::begin() {
  begun_ = true;
  r_.started = !failed();
  dataStart_ = monoNow();
  tickAt_ = dataStart_;
  lastResult_ = dataStart_;
  const FlowParams& f = r_.params;
  if (f.udp && f.rate)
    fetchTimeout_ = std::clamp<uint32_t>(uint32_t(3000.0 * r_.size * 8 / double(f.rate)), FETCH_TIMEOUT_MIN_MS,
                                         FETCH_TIMEOUT_MAX_MS);
}

uint64_t Flow::chunkBytes() const {
  double perSecond =
      r_.params.rate ? double(r_.params.rate) / 8 : (estRate_ > 0 ? estRate_ : 4.0 * 1024 * 1024 / CHUNK_SECONDS);
  double c = perSecond * CHUNK_SECONDS;
  c = std::max(c, double(r_.size));
  c = std::min(c, 64.0 * 1024 * 1024);
  return uint64_t(c);
}

bool Flow::sendingOver() const {
  if (failed()) return true;
  if (timed_) return dataStart_ > 0 && monoNow() - dataStart_ >= r_.params.seconds;
  return committed_ >= total_;
}

// A paced transfer is configured once (the agent's pacing then follows the
// bytes and time left across all Send commands), again only when its total
// does not fit one configuration; a Send never crosses the end of one.
// Returns how many bytes the next Send may carry (unpaced: no limit).
uint64_t Flow::pacedRoom() {
  if (!r_.params.rate) return UINT64_MAX;
  if (committed_ == pacedUpTo_) {
    uint64_t most = uint64_t(0xFFFFFFFFu / r_.size) * r_.size;
    uint64_t bytes = std::min(total_ - committed_, most);
    issue(S_, sSid_, cmdSetConfigDataRateOf(uint32_t(r_.params.rate), uint32_t(bytes), r_.size), nullptr);
    pacedUpTo_ += bytes;
  }
  return pacedUpTo_ - committed_;
}

void Flow::noteSend(const Outcome& o, uint64_t bytes, uint64_t datagrams) {
  const Res& res = *o.result->get();
  r_.bytesSent += bytes;
  if (!r_.firstSendStart || res.startTime < r_.firstSendStart) r_.firstSendStart = res.startTime;
  r_.lastSendEnd = std::max(r_.lastSendEnd, res.endTime);
  if (res.endTime > res.startTime) estRate_ = double(bytes) / (double(res.endTime - res.startTime) * 1e-6);
  r_.account->sendSpan({res.startTime, res.endTime, double(bytes), double(datagrams)});
}

void Flow::issueTcpSends() {
  const uint32_t type = t_.params.payloadType;
  while (sendsOut_ < SENDS_IN_FLIGHT && !sendingOver()) {
    uint64_t chunk = std::min(chunkBytes(), pacedRoom());
    if (!timed_) chunk = std::min(chunk, total_ - committed_);
    uint32_t size = r_.size;
    uint32_t period = t_.params.payloadSize;
    auto send = [&](Command& c, uint64_t bytes) {
      sendsOut_++;
      issue(S_, sSid_, c, [this, bytes](const Outcome& o) {
        sendsOut_--;
        noteSend(o, bytes, 0);
      });
      committed_ += bytes;
      r_.sends += c->send.repeatCount + 1;
    };
    if (firstSend_ && r_.params.corruptByte >= 0) {
      // One send whose byte corruptByte is flipped: the receiver must
      // report it as not matching the pattern.
      uint32_t n = uint32_t(std::min<uint64_t>(size, timed_ ? size : total_));
      uint32_t pos = uint32_t(r_.params.corruptByte);
      if (pos >= n) return fail("the corrupted byte must lie in the first send (below " + std::to_string(n) + ")");
      Command c(CMD_SEND);
      if (pos) sendAddPayload(c, pos, type, 0);
      sendAddData(c, Bytes{uint8_t(t_.pattern[pos % period] ^ 0xFF)});
      if (n - pos - 1) sendAddPayload(c, n - pos - 1, type, pos + 1);
      c->send.sendSize = n;
      send(c, n);
      firstSend_ = false;
      continue;
    }
    firstSend_ = false;
    uint64_t full = chunk / size;
    uint32_t rest = uint32_t(chunk % size);
    if (full) {
      full = std::min<uint64_t>(full, 0xFFFFFFFFu);
      Command c(CMD_SEND);
      sendAddPayload(c, size, type, uint32_t(committed_ % period));
      c->send.sendSize = size;
      c->send.repeatCount = uint32_t(full - 1);
      send(c, full * size);
    } else if (rest) {
      Command c(CMD_SEND);
      sendAddPayload(c, rest, type, uint32_t(committed_ % period));
      c->send.sendSize = rest;
      send(c, rest);
    }
  }
}

void Flow::issueTcpRecvs() {
  while (accepted_ && recvsOut_ < RECVS_IN_FLIGHT && recvRequested_ < committed_ && !failed()) {
    uint64_t n = std::min<uint64_t>(committed_ - recvRequested_, recvCmd_);
    Command c(CMD_RECV);
    std::vector<uint64_t> partStart;
    for (uint64_t done = 0; done < n;) {
      uint32_t len = uint32_t(std::min<uint64_t>(n - done, RECV_PART_MAX));
      recvAddPart(c, RECV_PART_VALIDATE, len, r_.validated ? t_.params.payloadType : 3);
      partStart.push_back(recvRequested_ + done);
      done += len;
    }
    c->recv.timeout = uint32_t(t_.params.timeout * 1000);
    recvsOut_++;
    uint64_t expect = n;
    issue(R_, raSid_, c, [this, expect, partStart](const Outcome& o) {
      recvsOut_--;
      const Res& res = *o.result->get();
      r_.bytesReceived += res.recv.received;
      r_.lastRecvEnd = std::max(r_.lastRecvEnd, res.endTime);
      recvSpans_.push_back({res.startTime, res.endTime, double(res.recv.received), 0});
      if (res.recv.timedOut)
        return fail("receiver timed out after " + std::to_string(r_.bytesReceived) + " of " +
                    std::to_string(committed_) + " bytes");
      if (res.recv.received != expect)
        return fail("receiver got " + std::to_string(res.recv.received) + " bytes where " + std::to_string(expect) +
                    " were due");
      for (uint32_t i = 0; i < res.recv.parts.count && i < partStart.size(); ++i) {
        r_.partsChecked++;
        if (!res.recv.parts.items[i].valid) {
          r_.validationFailures++;
          if (r_.firstFailureAt < 0) r_.firstFailureAt = int64_t(partStart[i]);
        }
      }
    });
    recvRequested_ += n;
  }
}

void Flow::issueUdpSends() {
  const uint32_t type = t_.params.payloadType;
  while (sendsOut_ < SENDS_IN_FLIGHT && !sendingOver()) {
    uint32_t size = r_.size;
    uint64_t chunk = std::min(chunkBytes(), pacedRoom());
    if (!timed_) chunk = std::min(chunk, total_ - committed_);
    uint64_t n = std::max<uint64_t>(1, chunk / size);
    if (firstSend_ && r_.params.corruptByte >= 0) n = 1;
    n = std::min<uint64_t>(n, 0xFFFFFFFFu);
    uint32_t first = uint32_t(dgCommitted_ + 1);  // sequence numbers start at 1
    uint32_t period = t_.params.payloadSize;
    uint32_t off = uint32_t((dgCommitted_ * L_) % period);
    Command c(CMD_SEND);
    if (firstSend_ && r_.params.corruptByte >= 0) {
      uint32_t pos = uint32_t(r_.params.corruptByte);
      if (pos >= L_)
        return fail("the corrupted byte must lie in the first datagram's payload (below " + std::to_string(L_) + ")");
      if (pos) sendAddPayload(c, pos, type, off);
      sendAddData(c, Bytes{uint8_t(t_.pattern[(off + pos) % period] ^ 0xFF)});
      if (L_ - pos - 1) sendAddPayload(c, L_ - pos - 1, type, off + pos + 1);
    } else {
      sendAddPayload(c, L_, type, off);
    }
    // The trailer: the sequence number, then room for the stamp.
    Bytes trailer = be32Bytes(first);
    trailer.resize(r_.trailer, 0);
    sendAddData(c, trailer);
    c->send.sendSize = size;
    c->send.repeatCount = uint32_t(n - 1);
    if (n > 1) sendAddVariant(c, 3, L_, 0, 1);  // the 32-bit sequence number steps by one
    firstSend_ = false;
    uint64_t bytes = n * size;
    sendsOut_++;
    issue(S_, sSid_, c, [this, bytes, n](const Outcome& o) {
      sendsOut_--;
      noteSend(o, bytes, n);
    });
    committed_ += bytes;
    dgCommitted_ += n;
    r_.sends += n;
    r_.account->committed(dgCommitted_);
  }
}

uint32_t Flow::fetchDepth() const {
  double perSecond = r_.params.rate ? double(r_.params.rate) / 8 / r_.size : std::max(dgRate_, 5000.0);
  return std::clamp(uint32_t(perSecond * FETCH_AHEAD_S), FETCH_DEPTH_MIN, FETCH_DEPTH_MAX);
}

void Flow::issueFetches() {
  uint32_t depth = fetchDepth();
  uint32_t k = std::clamp<uint32_t>(depth / 4, 1, FETCH_LOOP_MAX);
  while (ending_ != Ending::draining && uint32_t(fetchesOut_) + k <= depth && !failed()) {
    // The Loop's own result is reported too: a fetch answered from the
    // agent's queue carries the skipped count of when its result was
    // encoded, so an unreported Loop in front of it would go uncounted.
    Command loop(CMD_LOOP);
    loop->loop.repeatCount = k;
    Cmd* f = cmdLoopPush(loop.get());
    if (!f) need(E_NOMEM);
    need(cmdInit(f, CMD_RECV_FETCH));
    f->recvFetch.timeout = fetchTimeout_;
    fetchesOut_ += int(k);
    issue(
        R_, rSid_, loop,
        [this](const Outcome& o) {
          if (o.element < 0) return;
          fetchesOut_--;
          onFetch(*o.view);
        },
        Form::view);
  }
}

void Flow::onFetch(const RecvView& res) {
  if (res.timedOut) {
    // Everything that arrived before this time-out has been fetched.
    if (ending_ == Ending::waiting && res.endTime >= drainAfter_) {
      ending_ = Ending::draining;
      sendMarkers();
    }
    return;
  }
  if (res.received < r_.size) return;  // an end marker
  const RecvView::Part* parts = res.parts;
  if (res.partCount < 2 || parts[1].data.size() < r_.trailer) return fail("receiver result without the trailer");
  const uint8_t* t = parts[1].data.data();
  uint32_t seq = uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3];
  std::optional<uint64_t> stamp;
  if (r_.delay) {
    stamp = be64(t + SEQ_BYTES);
    maxOwdUs_ = std::max(maxOwdUs_, int64_t(res.endTime - *stamp));
  }
  FlowAccount& a = *r_.account;
  uint64_t dups = a.duplicates();
  if (!a.datagram(seq, res.received, res.endTime, stamp))
    return fail("datagram with unknown sequence number " + std::to_string(seq));
  if (a.duplicates() != dups) return;
  r_.bytesReceived += res.received;
  r_.lastRecvEnd = std::max(r_.lastRecvEnd, res.endTime);
  if (r_.validated) {
    r_.partsChecked++;
    if (!parts[0].valid) {
      r_.validationFailures++;
      if (r_.firstFailureAt < 0 || int64_t(seq) < r_.firstFailureAt) r_.firstFailureAt = seq;
    }
  }
}

uint64_t Flow::graceUs() const {
  if (!r_.delay || maxOwdUs_ == INT64_MIN) return uint64_t(GRACE_NO_DELAY_S * 1e6);
  // The largest one-way delay seen, in the two agents' clocks as the
  // comparison with the receiver's time needs it.
  double s = std::clamp(double(std::max<int64_t>(maxOwdUs_, 0)) * 1e-6 + GRACE_S, GRACE_S, GRACE_MAX_S);
  return uint64_t(s * 1e6);
}

// The flow ends by sequence numbers, not by datagrams that could overtake
// the data: once the sender is done, every datagram it sent is either
// fetched or given up after the grace time; only then do short end
// markers answer the fetches still queued.
void Flow::udpEnding() {
  if (ending_ == Ending::sending && sendingOver() && sendsOut_ == 0) {
    ending_ = Ending::waiting;
    drainAfter_ = r_.lastSendEnd + graceUs();
  }
  if (ending_ == Ending::waiting && r_.account->received() == dgCommitted_) {
    ending_ = Ending::draining;
    sendMarkers();
  }
  if (ending_ == Ending::draining && fetchesOut_ > 0 && markersOut_ == 0 && monoNow() - markersAt_ >= MARKER_RETRY_S)
    sendMarkers();
}

void Flow::sendMarkers() {
  markersAt_ = monoNow();
  if (fetchesOut_ <= 0 || failed()) return;
  Command c(CMD_SEND);
  sendAddData(c, Bytes{0});
  c->send.sendSize = 1;
  c->send.repeatCount = uint32_t(fetchesOut_ - 1);
  markersOut_++;
  issue(S_, sSid_, c, [this](const Outcome&) {
    markersOut_--;
    markersAt_ = monoNow();
  });
}

void Flow::step() {
  if (!begun_ || failed()) return;
  if (r_.params.udp) {
    issueUdpSends();
    udpEnding();
    issueFetches();
  } else {
    issueTcpSends();
    issueTcpRecvs();
  }
}

bool Flow::done() const {
  if (failed()) return true;
  if (!begun_) return false;
  if (r_.params.udp) return ending_ == Ending::draining && fetchesOut_ == 0 && markersOut_ == 0 && sendsOut_ == 0;
  return sendingOver() && sendsOut_ == 0 && recvsOut_ == 0 && recvRequested_ >= committed_;
}

void Flow::tick(double now) {
  if (!begun_ || done()) return;
  if (now - lastResult_ > t_.params.timeout + fetchTimeout_ / 1000.0) {
    char t[32];
    std::snprintf(t, sizeof t, "%g", t_.params.timeout);
    return fail(std::string("time-out: no result for ") + t + " s");
  }
  double rate = double(r_.account->received() - dgAtTick_) / std::max(now - tickAt_, 1e-3);
  dgRate_ = dgRate_ > 0 ? 0.7 * dgRate_ + 0.3 * rate : rate;
  dgAtTick_ = r_.account->received();
  tickAt_ = now;
}

void Flow::close(int& out) {
  // Orderly ends for the data sockets, an abort for the listener; the
  // outcome does not change the report. A failed flow's sockets go with
  // the link.
  auto one = [&](Agent* a, uint32_t sid, uint32_t mode) {
    if (!a || sid == SID_NONE || !a->up() || a->closed(sid) || !a->knows(sid)) return;
    out++;
    try {
      a->send(sid, cmdCloseSocketOf(mode), [&out](const Outcome&) { out--; });
    } catch (const CtlError&) {
      out--;
    }
  };
  if (failed()) return;
  one(S_, sSid_, r_.params.udp ? 3 : 2);
  if (!r_.params.udp) one(R_, raSid_, 2);
  one(R_, rSid_, 3);
}

void Flow::progress(size_t bin, double* bytes, uint64_t* due, uint64_t* arrived) const {
  const FlowAccount& a = *r_.account;
  if (r_.params.udp) {
    const auto& bins = a.bins();
    if (bin >= bins.size()) return;
    *bytes += double(bins[bin].bytes);
    uint64_t before = 0;
    for (size_t i = 0; i < bin; ++i) before = std::max(before, bins[i].seqHigh);
    uint64_t high = std::max(before, bins[bin].seqHigh);
    *due += high - before;
    *arrived += bins[bin].arrived;
    return;
  }
  for (const Span& s : recvSpans_)
    if (a.binOf(s.end) == bin) *bytes += s.bytes;
}

void Flow::finish() {
  FlowAccount& a = *r_.account;
  // A stream receive counts from when it could have data: not before the
  // first send, nor before the receive ahead of it ended.
  uint64_t prev = r_.firstSendStart;
  for (Span s : recvSpans_) {
    s.start = std::max(s.start, prev);
    s.end = std::max(s.end, s.start);
    prev = s.end;
    a.recvSpan(s);
  }
  r_.datagramsSent = r_.params.udp ? dgCommitted_ : 0;
  a.finish(a.binOf(uint64_t(double(t_.t0) + r_.endTime(t_.t0) * 1e6)));
}

// ---- Test ----

Agent* Test::agentOf(const std::string& endpoint, std::string* why) {
  std::string key;
  try {
    key = parseEndpoint(endpoint, AGENT_PORT).text();
  } catch (const CtlError& e) {
    *why = e.what();
    return nullptr;
  }
  auto u = unreached.find(key);
  if (u != unreached.end()) {
    *why = u->second;
    return nullptr;
  }
  auto it = agents.find(key);
  if (it == agents.end()) {
    *why = "agent " + key + " is not connected";
    return nullptr;
  }
  return it->second;
}

void Test::connectAll() {
  std::string why;
  if (params.clockPort && !ctl.startClockServer(&why))
    std::fprintf(stderr, "vxctl: warning: cannot answer clock sync (%s); times rely on another controller\n",
                 why.c_str());
  for (const FlowParams& f : params.flows)
    for (const std::string* e : {&f.sender, &f.receiver}) {
      std::string key;
      try {
        key = parseEndpoint(*e, AGENT_PORT).text();
      } catch (const CtlError& err) {
        if (!params.isolateAgents) throw;
        continue;  // the flow fails with the reason when it sets up
      }
      if (agents.count(key) || unreached.count(key)) continue;
      try {
        agents[key] = &ctl.connect(*e, params.timeout);
      } catch (const CtlError& err) {
        if (!params.isolateAgents) throw;
        unreached[key] = err.what();
      }
    }
  for (const FlowParams& f : params.flows) {
    std::string ignored;
    if (!f.udp)
      if (Agent* r = agentOf(f.receiver, &ignored)) tcpReceivers[r]++;
  }
}

// Waits for every agent's first clock-sync request, then measures how far
// each one's idea of the controller's clock is off (GetTime round trips,
// all agents at once).
void Test::checkClocks() {
  double end = monoNow() + params.clockWait;
  auto allSynced = [&] {
    for (auto& [k, a] : agents)
      if (a->up() && ctl.clock(*a).lastSeen < a->connectedAt()) return false;
    return true;
  };
  if (params.clockPort)
    ctl.runUntil([&] { return allSynced() || monoNow() >= end; }, params.clockWait + 60, "waiting for clock sync");
  struct Probe {
    Agent* a;
    uint32_t sid;
    std::vector<SyncSample> samples;
    bool done = false;
    double m0 = 0;
    uint64_t c0 = 0;
  };
  std::vector<std::unique_ptr<Probe>> probes;
  std::function<void(Probe&)> next = [&](Probe& p) {
    if (int(p.samples.size()) >= params.syncSamples || !p.a->up()) {
      p.done = true;
      return;
    }
    p.m0 = monoNow();
    p.c0 = ctlClockNow();
    try {
      p.a->send(p.sid, cmdGetTimeOf(), [&](const Outcome& o) {
        if (!o.ok() || !o.result) {
          p.done = true;
          return;
        }
        p.samples.push_back({p.m0, monoNow(), p.c0, ctlClockNow(), (*o.result)->startTime, (*o.result)->endTime});
        next(p);
      });
    } catch (const CtlError&) {
      p.done = true;
    }
  };
  for (auto& [key, a] : agents) {
    bool synced = !params.clockPort || ctl.clock(*a).lastSeen >= a->connectedAt();
    if (params.clockPort && !synced)
      std::fprintf(stderr, "vxctl: warning: agent %s sent no clock-sync request; its times may be off\n",
                   a->name().c_str());
    rep.clocks.push_back({a->name(), synced && params.clockPort != 0, 0, 0, 0});
    auto p = std::make_unique<Probe>();
    p->a = a;
    p->sid = a->newSocketId();
    probes.push_back(std::move(p));
  }
  for (auto& p : probes) next(*p);
  ctl.runUntil(
      [&] {
        for (auto& p : probes)
          if (!p->done && p->a->up()) return false;
        return true;
      },
      params.timeout, "measuring the agents' clocks");
  for (size_t i = 0; i < probes.size(); ++i) {
    ClockCheck c = clockCheckOf(probes[i]->samples);
    c.agent = rep.clocks[i].agent;
    c.synced = rep.clocks[i].synced;
    rep.clocks[i] = c;
  }
}

// The same pattern on every agent, so receivers can check what came.
void Test::setPayloads() {
  pattern = makePattern(params.payloadSize);
  int out = 0;
  for (auto& [key, a] : agents) {
    out++;
    uint32_t sid = a->newSocketId();
    a->send(sid, cmdSetPayloadOf(params.payloadType, pattern), [&, a, sid, key = key](const Outcome& o) {
      out--;
      std::string e = failureOf(o, *a, sid);
      if (!e.empty()) unreached[key] = e;
    });
  }
  ctl.runUntil([&] { return out == 0; }, params.timeout, "setting the test payload");
  for (auto& [key, why] : unreached)
    if (agents.count(key)) agents.erase(key);
}

void Test::progress(bool last) {
  if (!params.progress) return;
  if (last) {
    if (progressShown_) std::fprintf(stderr, "\r\033[K");
    progressShown_ = false;
    return;
  }
  double t = double(ctlClockNow() - t0) * 1e-6;
  double width = params.interval > 0 ? params.interval : 1;
  if (t < width) return;
  // The last whole interval, all flows together.
  size_t bin = size_t(t / width) - 1;
  double bytes = 0;
  uint64_t due = 0, arrived = 0;
  bool udp = false;
  for (auto& f : flows_) {
    f->progress(params.interval > 0 ? bin : 0, &bytes, &due, &arrived);
    udp = udp || f->report().params.udp;
  }
  double secs = params.interval > 0 ? width : t;
  std::string line =
      "  " + std::to_string(int(t)) + " s  interval " + std::to_string(bin) + ": " + mbit(bytes * 8 / secs);
  if (udp && due) {
    char l[64];
    std::snprintf(l, sizeof l, ", loss %.2f %%", 100.0 * double(due - std::min(due, arrived)) / double(due));
    line += l;
  }
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  progressShown_ = true;
}

void Test::run() {
  for (auto& f : flows_) f->setUp();
  ctl.runUntil(
      [&] {
        for (auto& f : flows_)
          if (!f->ready()) return false;
        return true;
      },
      params.timeout, "setting up the flows");
  rep.wallStart = std::time(nullptr);
  t0 = ctlClockNow();
  mono0 = monoNow();
  rep.t0 = t0;
  for (auto& f : flows_) f->report().account = std::make_shared<FlowAccount>(t0, params.interval);
  ctl.onTick = [this] {
    double now = monoNow();
    for (auto& f : flows_) f->tick(now);
    size_t kept = 0;
    for (auto& f : flows_) kept += f->report().account->samplesKept();
    if (kept > DELAY_SAMPLES_MAX)
      for (auto& f : flows_) f->report().account->decimate();
    progress(false);
  };
  std::vector<bool> begun(flows_.size(), false);
  try {
    ctl.runUntil(
        [&] {
          bool all = true;
          double now = monoNow() - mono0;
          for (size_t i = 0; i < flows_.size(); ++i) {
            Flow& f = *flows_[i];
            if (!begun[i] && !f.failed() && now >= f.report().params.startOffset) {
              begun[i] = true;
              f.begin();
            }
            if (begun[i]) f.step();
            all = all && (f.failed() || (begun[i] && f.done()));
          }
          return all;
        },
        params.timeout + FETCH_TIMEOUT_MAX_MS / 1000.0, "sending and receiving");
  } catch (const CtlError& e) {
    for (auto& f : flows_)
      if (!f->done()) f->fail(e.what());
  }
  ctl.onTick = nullptr;
  progress(true);
}

void Test::closeAll() {
  int out = 0;
  for (auto& f : flows_) f->close(out);
  try {
    ctl.runUntil([&] { return out == 0; }, std::min(params.timeout, 3.0), "closing the test sockets");
  } catch (const CtlError&) {}
}

void Test::finish() {
  for (auto& f : flows_) f->finish();
  double end = 0;
  for (auto& f : flows_)
    if (f->report().started) end = std::max(end, f->report().endTime(t0));
  rep.end = end;
  if (params.interval > 0 && end > 0) {
    size_t n = size_t(std::ceil(end / params.interval - 1e-9));
    if (n > 1 && end - double(n - 1) * params.interval < LAST_INTERVAL_MIN * params.interval) --n;
    rep.intervals = std::max<size_t>(n, 1);
  }
  for (auto& f : flows_) rep.flows.push_back(f->report());
}

TestReport Test::go() {
  rep.params = params;
  if (params.payloadType < 1 || params.payloadType > 3) throw CtlError("payload type must be 1, 2 or 3");
  if (params.payloadSize == 0) throw CtlError("payload size must be at least 1 byte");
  if (params.flows.empty()) throw CtlError("no flows to run");
  // Each flow's plan, checked before any agent is contacted.
  reports_.reserve(params.flows.size());
  for (size_t i = 0; i < params.flows.size(); ++i) {
    reports_.emplace_back();
    FlowReport& r = reports_.back();
    r.id = int(i + 1);
    r.params = params.flows[i];
    r.account = std::make_shared<FlowAccount>(0, params.interval);
    flows_.push_back(std::make_unique<Flow>(*this, r));
    flows_.back()->plan();
  }
  connectAll();
  checkClocks();
  setPayloads();
  run();
  closeAll();
  finish();
  return rep;
}

}  // namespace

uint64_t FlowReport::lost() const { return account ? account->lost() : 0; }

double FlowReport::duration() const {
  double d = lastRecvEnd > firstSendStart ? double(lastRecvEnd - firstSendStart) * 1e-6 : 0;
  // A paced transfer lasts at least as planned: its last datagrams go out
  // in a burst ahead of the rate's end.
  return firstSendStart ? std::max(d, plannedDuration) : d;
}

double FlowReport::sendDuration() const {
  return lastSendEnd > firstSendStart ? double(lastSendEnd - firstSendStart) * 1e-6 : 0;
}

double FlowReport::throughput() const { return duration() > 0 ? double(bytesReceived) * 8 / duration() : 0; }

double FlowReport::senderThroughput() const { return sendDuration() > 0 ? double(bytesSent) * 8 / sendDuration() : 0; }

double FlowReport::endTime(uint64_t t0) const {
  if (!firstSendStart) return 0;
  double start = double(int64_t(firstSendStart - t0)) * 1e-6;
  double last = double(int64_t(std::max(lastRecvEnd, lastSendEnd) - t0)) * 1e-6;
  return std::max(last, start + plannedDuration);
}

bool FlowReport::ok() const {
  return error.empty() && validationFailures == 0 && (params.udp || bytesReceived == bytesSent);
}

bool TestReport::ok() const {
  if (!error.empty()) return false;
  for (const FlowReport& f : flows)
    if (!f.ok()) return false;
  return true;
}

double TestReport::intervalStart(size_t i) const { return double(i) * params.interval; }

double TestReport::intervalEnd(size_t i) const {
  return i + 1 >= intervals ? std::max(end, double(i) * params.interval) : double(i + 1) * params.interval;
}

TestReport runTest(const TestParams& params) { return Test(params).go(); }

Bytes makePattern(uint32_t size) {
  Bytes p(size);
  uint32_t x = 0x2545F491u;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = uint8_t(x >> 24);
  }
  return p;
}

std::string mbit(double bps) {
  char t[32];
  std::snprintf(t, sizeof t, "%.1f Mbit/s", bps / 1e6);
  return t;
}

}  // namespace ctl
