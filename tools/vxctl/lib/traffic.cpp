#include "traffic.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "refusal.h"
#include "runtime/endian.h"

namespace ctl {

namespace {

constexpr uint32_t RECV_PART_MAX = 64 * 1024;  // bytes validated per receive part
constexpr uint32_t RECV_CMD_MAX = 1024 * 1024;  // bytes per Receive command (fewer commands per byte)
constexpr int SENDS_IN_FLIGHT = 2;             // Send commands queued ahead
constexpr int RECVS_IN_FLIGHT = 4;             // Receive commands queued ahead
// ReceiveFetch commands queued ahead: enough for this much traffic, within
// bounds (the agent keeps at most 1024 unfetched results per socket id).
// They go out as Loops of one fetch repeated, a quarter of the depth each,
// so the agent decodes one command for many fetches.
constexpr double FETCH_AHEAD_S = 0.05;
constexpr uint32_t FETCH_DEPTH_MIN = 16, FETCH_DEPTH_MAX = 512, FETCH_LOOP_MAX = 64;
// After the last datagram the receiver waits this long for stragglers
// (reordered or delayed datagrams) before the test ends.
constexpr double GRACE_S = 0.5;
// End markers (short datagrams that answer the fetches still queued) go
// out again when fetches are left this long after the last batch (a
// marker lost on the path leaves its fetch to its time-out).
constexpr double MARKER_RETRY_S = 0.2;
constexpr uint32_t SEQ_BYTES = 4;              // UDP sequence number after the payload
constexpr double CHUNK_SECONDS = 0.1;          // a Send command lasts about this long
constexpr uint64_t DEFAULT_BYTES = 10u * 1000 * 1000;
// The receiving socket's buffer unless --recv-buffer says otherwise. The
// receive layout sets 65,535 bytes, about one 5 ms burst of a paced sender
// at 100 Mbit/s; the kernel caps what is asked at net.core.rmem_max.
constexpr uint32_t DEFAULT_RECV_BUFFER = 4u << 20;

// The result must be E_OK; otherwise the command was refused.
std::shared_ptr<Result> callOk(Controller& c, Agent& a, uint32_t sid, const Command& cmd, double idle) {
  auto r = c.call(a, sid, cmd, idle);
  expectOk(a, *r, sid);
  return r;
}

std::string mbit(double bps) {
  char t[32];
  std::snprintf(t, sizeof t, "%.1f Mbit/s", bps / 1e6);
  return t;
}

// One test run: both agents set up, then the data phase.
class Run {
 public:
  explicit Run(const TrafficOptions& o) : o_(o), ctl_(o.clockPort) {}
  TrafficReport go();

 private:
  void setUp();
  void tcpData();
  void udpData();
  void closeAll();
  uint64_t chunkBytes() const;
  void issueTcpSends();
  void issueTcpRecvs();
  void issueUdpSends();
  uint32_t fetchDepth() const;
  void issueFetches();
  void onFetch(const RecvView& res);
  void udpEnding();
  void sendMarkers();
  void noteSend(const Outcome& o, uint64_t bytes);
  void failWith(const std::string& e) {
    if (r_.error.empty()) r_.error = e;
  }
  bool sendingOver() const;
  uint64_t pacedRoom();
  void progress(bool last);

  const TrafficOptions& o_;
  TrafficReport r_;
  Controller ctl_;
  Agent* S_ = nullptr;
  Agent* R_ = nullptr;
  uint32_t sCtl_ = 0, rCtl_ = 0;  // control socket ids (payload set-up)
  uint32_t sSid_ = 0, rSid_ = 0;  // sender socket, receiver socket (UDP) / listener (TCP)
  uint32_t raSid_ = SID_NONE;     // the accepted connection (TCP)
  uint16_t port_ = 0;
  Bytes pattern_;
  bool timed_ = false;      // unpaced --time: sending stops on the controller's clock
  uint64_t total_ = 0;      // bytes to send otherwise
  uint64_t committed_ = 0;  // bytes the issued Send commands put on the wire
  uint64_t pacedUpTo_ = 0;  // committed_ mark up to which the issued data-rate configuration paces
  uint64_t recvRequested_ = 0;
  int sendsOut_ = 0, recvsOut_ = 0, fetchesOut_ = 0;
  bool firstSend_ = true;
  bool stopSending_ = false;
  double dataStart_ = 0;
  double estRate_ = 0;  // bytes/s seen in finished sends
  bool progressShown_ = false;
  // UDP.
  uint32_t L_ = 0;  // payload bytes per datagram
  uint64_t dgCommitted_ = 0;
  std::vector<uint8_t> seen_;  // per datagram number: arrived
  uint64_t maxSeq_ = 0;
  uint32_t fetchTimeout_ = 200;
  // The end of a UDP test: sending, then waiting for stragglers until a
  // fetch timed out after drainAfter_ (or every datagram arrived), then
  // draining the fetches still queued with end markers.
  enum class Ending { sending, waiting, draining } ending_ = Ending::sending;
  uint64_t drainAfter_ = 0;  // controller clock, us
  int markersOut_ = 0;
  double markersAt_ = 0;
  double dgRate_ = 0;  // datagrams/s fetched, for the fetch depth of unpaced tests
  uint64_t dgAtTick_ = 0;
  double tickAt_ = 0;
};

uint64_t Run::chunkBytes() const {
  double perSecond = o_.rate ? double(o_.rate) / 8 : (estRate_ > 0 ? estRate_ : 4.0 * 1024 * 1024 / CHUNK_SECONDS);
  double c = perSecond * CHUNK_SECONDS;
  c = std::max(c, double(r_.size));
  c = std::min(c, 64.0 * 1024 * 1024);
  return uint64_t(c);
}

bool Run::sendingOver() const {
  if (stopSending_ || !r_.error.empty()) return true;
  if (timed_) return dataStart_ > 0 && monoNow() - dataStart_ >= o_.seconds;
  return committed_ >= total_;
}

// A paced transfer is configured once (the agent's pacing then follows the
// bytes and time left across all Send commands), again only when its total
// does not fit one configuration; a Send never crosses the end of one.
// Returns how many bytes the next Send may carry (unpaced: no limit).
uint64_t Run::pacedRoom() {
  if (!o_.rate) return UINT64_MAX;
  if (committed_ == pacedUpTo_) {
    uint64_t most = uint64_t(0xFFFFFFFFu / r_.size) * r_.size;
    uint64_t bytes = std::min(total_ - committed_, most);
    S_->send(sSid_, cmdSetConfigDataRateOf(uint32_t(o_.rate), uint32_t(bytes), r_.size), [this](const Outcome& oc) {
      std::string e = failureOf(oc, *S_, sSid_);
      if (!e.empty()) failWith(e);
    });
    pacedUpTo_ += bytes;
  }
  return pacedUpTo_ - committed_;
}

void Run::noteSend(const Outcome& o, uint64_t bytes) {
  sendsOut_--;
  std::string e = failureOf(o, *S_, sSid_);
  if (!e.empty()) {
    failWith(e);
    return;
  }
  const Res& res = *o.result->get();
  r_.bytesSent += bytes;
  if (!r_.firstSendStart || res.startTime < r_.firstSendStart) r_.firstSendStart = res.startTime;
  r_.lastSendEnd = std::max(r_.lastSendEnd, res.endTime);
  if (res.endTime > res.startTime) estRate_ = double(bytes) / (double(res.endTime - res.startTime) * 1e-6);
}

void Run::progress(bool last) {
  if (!o_.progress) return;
  if (!last && !ctl_.onTick) return;
  double t = monoNow() - dataStart_;
  if (!last && t < 1.0) return;
  if (last) {
    ctl_.onTick = nullptr;
    if (progressShown_) std::fprintf(stderr, "\r\033[K");
    progressShown_ = false;
    return;
  }
  double d = r_.lastRecvEnd > r_.firstSendStart ? double(r_.lastRecvEnd - r_.firstSendStart) * 1e-6 : 0;
  std::fprintf(stderr, "\r\033[K  %.1f s  sent %.1f MB  received %.1f MB  %s", t, double(r_.bytesSent) / 1e6,
               double(r_.bytesReceived) / 1e6, d > 0 ? mbit(double(r_.bytesReceived) * 8 / d).c_str() : "");
  std::fflush(stderr);
  progressShown_ = true;
}

void Run::setUp() {
  std::string why;
  if (o_.clockPort && !ctl_.startClockServer(&why))
    std::fprintf(stderr, "vxctl: warning: cannot answer clock sync (%s); times rely on another controller\n",
                 why.c_str());
  S_ = &ctl_.connect(o_.sender, o_.timeout);
  Endpoint re = parseEndpoint(o_.receiver, AGENT_PORT);
  R_ = re.ip == S_->endpoint().ip && re.port == S_->endpoint().port ? S_ : &ctl_.connect(o_.receiver, o_.timeout);
  r_.sender = S_->name();
  r_.receiver = R_->name();
  for (Agent* a : {S_, R_})
    if ((a == S_ || R_ != S_) && !ctl_.waitClockSync(*a, o_.clockWait)) {
      r_.synced = false;
      std::fprintf(stderr, "vxctl: warning: agent %s sent no clock-sync request; its times may be off\n",
                   a->name().c_str());
    }

  // The same pattern on both ends, so the receiver can check what came.
  pattern_ = makePattern(o_.payloadSize);
  r_.validated = o_.validate && o_.payloadType != 3;
  sCtl_ = S_->newSocketId();
  callOk(ctl_, *S_, sCtl_, cmdSetPayloadOf(o_.payloadType, pattern_), o_.timeout);
  rCtl_ = sCtl_;
  if (R_ != S_) {
    rCtl_ = R_->newSocketId();
    callOk(ctl_, *R_, rCtl_, cmdSetPayloadOf(o_.payloadType, pattern_), o_.timeout);
  }

  uint32_t dataIp = o_.dataAddress.empty() ? R_->endpoint().ip : resolveIp4(o_.dataAddress);
  rSid_ = R_->newSocketId();
  sSid_ = S_->newSocketId();
  callOk(ctl_, *R_, rSid_, cmdCreateSocketOf(o_.udp ? 3 : 1), o_.timeout);
  auto b = callOk(ctl_, *R_, rSid_, cmdBindOf({0, 0}, !o_.udp), o_.timeout);
  port_ = (*b)->bind.port;
  r_.dataTo = Endpoint{dataIp, port_}.text();
  callOk(ctl_, *S_, sSid_, cmdCreateSocketOf(o_.udp ? 3 : 1), o_.timeout);
  if (o_.payloadType == 2) callOk(ctl_, *S_, sSid_, cmdSetConfigPayloadSizeOf(o_.payloadSize), o_.timeout);

  if (!o_.udp) {
    bool accepted = false;
    std::string acceptErr;
    R_->send(rSid_, cmdAcceptOf(), [&](const Outcome& oc) {
      accepted = true;
      acceptErr = failureOf(oc, *R_, rSid_);
      if (acceptErr.empty()) raSid_ = (*oc.result)->accept.socketId;
    });
    callOk(ctl_, *S_, sSid_, cmdConnectOf({dataIp, port_}), o_.timeout);
    ctl_.runUntil([&] { return accepted; }, o_.timeout, "waiting for the receiver to accept the connection");
    if (!acceptErr.empty()) throw CtlError(acceptErr);
    if (o_.payloadType == 2) callOk(ctl_, *R_, raSid_, cmdSetConfigPayloadSizeOf(o_.payloadSize), o_.timeout);
    return;
  }

  // UDP receiver: the sequence number after each datagram's payload gives
  // the validation offset; one persistent receive, fetched result by result.
  if (o_.payloadType == 2) callOk(ctl_, *R_, rSid_, cmdSetConfigPayloadSizeOf(o_.payloadSize), o_.timeout);
  if (r_.validated) callOk(ctl_, *R_, rSid_, cmdSetConfigSeq32Of(L_, 0, 0xFFFFFFFFu, L_, L_), o_.timeout);
  Command rp(CMD_RECV_PERSISTENT);
  recvAddPart(rp, RECV_PART_VALIDATE, L_, r_.validated ? o_.payloadType : 3);
  recvAddPart(rp, RECV_PART_DATA, SEQ_BYTES);
  callOk(ctl_, *R_, rSid_, rp, o_.timeout);
  // Set after the persistent receive, whose layout gives datagram sockets
  // the agent's own buffer size; background receives and fetches keep it.
  callOk(ctl_, *R_, rSid_, cmdSetSockOptValueOf(SOCK_OPT_RCVBUF, o_.recvBuffer ? o_.recvBuffer : DEFAULT_RECV_BUFFER),
         o_.timeout);
  callOk(ctl_, *S_, sSid_, cmdConnectOf({dataIp, port_}), o_.timeout);
}

// ---- TCP ----

void Run::issueTcpSends() {
  while (sendsOut_ < SENDS_IN_FLIGHT && !sendingOver()) {
    uint64_t chunk = std::min(chunkBytes(), pacedRoom());
    if (!timed_) chunk = std::min(chunk, total_ - committed_);
    uint32_t size = r_.size;
    uint32_t period = o_.payloadSize;
    auto issue = [&](Command& c, uint64_t bytes) {
      sendsOut_++;
      S_->send(sSid_, c, [this, bytes](const Outcome& oc) { noteSend(oc, bytes); });
      committed_ += bytes;
      r_.sends += c->send.repeatCount + 1;
    };
    if (firstSend_ && o_.corruptByte >= 0) {
      // One send whose byte corruptByte is flipped: the receiver must
      // report it as not matching the pattern.
      uint32_t n = uint32_t(std::min<uint64_t>(size, timed_ ? size : total_));
      uint32_t pos = uint32_t(o_.corruptByte);
      if (pos >= n) throw CtlError("the corrupted byte must lie in the first send (below " + std::to_string(n) + ")");
      Command c(CMD_SEND);
      if (pos) sendAddPayload(c, pos, o_.payloadType, 0);
      sendAddData(c, Bytes{uint8_t(pattern_[pos % period] ^ 0xFF)});
      if (n - pos - 1) sendAddPayload(c, n - pos - 1, o_.payloadType, pos + 1);
      c->send.sendSize = n;
      issue(c, n);
      firstSend_ = false;
      continue;
    }
    firstSend_ = false;
    uint64_t full = chunk / size;
    uint32_t rest = uint32_t(chunk % size);
    if (full) {
      full = std::min<uint64_t>(full, 0xFFFFFFFFu);
      Command c(CMD_SEND);
      sendAddPayload(c, size, o_.payloadType, uint32_t(committed_ % period));
      c->send.sendSize = size;
      c->send.repeatCount = uint32_t(full - 1);
      issue(c, full * size);
    } else if (rest) {
      Command c(CMD_SEND);
      sendAddPayload(c, rest, o_.payloadType, uint32_t(committed_ % period));
      c->send.sendSize = rest;
      issue(c, rest);
    }
  }
}

void Run::issueTcpRecvs() {
  while (recvsOut_ < RECVS_IN_FLIGHT && recvRequested_ < committed_ && r_.error.empty()) {
    uint64_t n = std::min<uint64_t>(committed_ - recvRequested_, RECV_CMD_MAX);
    Command c(CMD_RECV);
    std::vector<uint64_t> partStart;
    for (uint64_t done = 0; done < n;) {
      uint32_t len = uint32_t(std::min<uint64_t>(n - done, RECV_PART_MAX));
      recvAddPart(c, RECV_PART_VALIDATE, len, r_.validated ? o_.payloadType : 3);
      partStart.push_back(recvRequested_ + done);
      done += len;
    }
    c->recv.timeout = uint32_t(o_.timeout * 1000);
    recvsOut_++;
    uint64_t expect = n;
    R_->send(raSid_, c, [this, expect, partStart](const Outcome& oc) {
      recvsOut_--;
      std::string e = failureOf(oc, *R_, raSid_);
      if (!e.empty()) return failWith(e);
      const Res& res = *oc.result->get();
      r_.bytesReceived += res.recv.received;
      r_.lastRecvEnd = std::max(r_.lastRecvEnd, res.endTime);
      if (res.recv.timedOut)
        return failWith("receiver timed out after " + std::to_string(r_.bytesReceived) + " of " +
                        std::to_string(committed_) + " bytes");
      if (res.recv.received != expect)
        return failWith("receiver got " + std::to_string(res.recv.received) + " bytes where " + std::to_string(expect) +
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

void Run::tcpData() {
  dataStart_ = monoNow();
  ctl_.onTick = [this] { progress(false); };
  ctl_.runUntil(
      [&] {
        issueTcpSends();
        issueTcpRecvs();
        bool over = sendingOver() && sendsOut_ == 0;
        if (!r_.error.empty()) return true;
        return over && recvsOut_ == 0 && recvRequested_ >= committed_;
      },
      o_.timeout, "sending and receiving");
  progress(true);
  r_.datagramsSent = 0;
}

// ---- UDP ----

void Run::issueUdpSends() {
  while (sendsOut_ < SENDS_IN_FLIGHT && !sendingOver()) {
    uint32_t size = r_.size;
    uint64_t chunk = std::min(chunkBytes(), pacedRoom());
    if (!timed_) chunk = std::min(chunk, total_ - committed_);
    uint64_t n = std::max<uint64_t>(1, chunk / size);
    if (firstSend_ && o_.corruptByte >= 0) n = 1;
    n = std::min<uint64_t>(n, 0xFFFFFFFFu);
    uint32_t first = uint32_t(dgCommitted_ + 1);  // sequence numbers start at 1
    uint32_t period = o_.payloadSize;
    uint32_t off = uint32_t((dgCommitted_ * L_) % period);
    Command c(CMD_SEND);
    Bytes seq(SEQ_BYTES);
    uint32_t firstBe = endianHtoN32(first);
    std::memcpy(seq.data(), &firstBe, SEQ_BYTES);
    if (firstSend_ && o_.corruptByte >= 0) {
      uint32_t pos = uint32_t(o_.corruptByte);
      if (pos >= L_)
        throw CtlError("the corrupted byte must lie in the first datagram's payload (below " + std::to_string(L_) +
                       ")");
      if (pos) sendAddPayload(c, pos, o_.payloadType, off);
      sendAddData(c, Bytes{uint8_t(pattern_[(off + pos) % period] ^ 0xFF)});
      if (L_ - pos - 1) sendAddPayload(c, L_ - pos - 1, o_.payloadType, off + pos + 1);
    } else {
      sendAddPayload(c, L_, o_.payloadType, off);
    }
    sendAddData(c, seq);
    c->send.sendSize = size;
    c->send.repeatCount = uint32_t(n - 1);
    if (n > 1) sendAddVariant(c, 3, L_, 0, 1);  // the 32-bit sequence number steps by one
    firstSend_ = false;
    uint64_t bytes = n * size;
    sendsOut_++;
    S_->send(sSid_, c, [this, bytes](const Outcome& oc) { noteSend(oc, bytes); });
    committed_ += bytes;
    dgCommitted_ += n;
    r_.sends += n;
    seen_.resize(dgCommitted_ + 1, 0);
  }
}

uint32_t Run::fetchDepth() const {
  double perSecond = o_.rate ? double(o_.rate) / 8 / r_.size : std::max(dgRate_, 5000.0);
  return std::clamp(uint32_t(perSecond * FETCH_AHEAD_S), FETCH_DEPTH_MIN, FETCH_DEPTH_MAX);
}

void Run::issueFetches() {
  uint32_t depth = fetchDepth();
  uint32_t k = std::clamp<uint32_t>(depth / 4, 1, FETCH_LOOP_MAX);
  while (ending_ != Ending::draining && uint32_t(fetchesOut_) + k <= depth && r_.error.empty()) {
    // The Loop's own result is reported too: a fetch answered from the
    // agent's queue carries the skipped count of when its result was
    // encoded, so an unreported Loop before it would go uncounted.
    Command loop(CMD_LOOP);
    loop->loop.repeatCount = k;
    Cmd* f = cmdLoopPush(loop.get());
    if (!f) need(E_NOMEM);
    need(cmdInit(f, CMD_RECV_FETCH));
    f->recvFetch.timeout = fetchTimeout_;
    fetchesOut_ += int(k);
    R_->send(
        rSid_, loop,
        [this](const Outcome& oc) {
          if (oc.element >= 0) fetchesOut_--;
          std::string e = failureOf(oc, *R_, rSid_);
          if (!e.empty()) return failWith(e);
          if (oc.element >= 0) onFetch(*oc.view);
        },
        Form::view);
  }
}

void Run::onFetch(const RecvView& res) {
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
  if (res.partCount < 2 || parts[1].data.size() < SEQ_BYTES)
    return failWith("receiver result without the sequence number");
  uint32_t seq;
  std::memcpy(&seq, parts[1].data.data(), SEQ_BYTES);
  seq = endianNtoH32(seq);
  if (seq == 0 || seq > dgCommitted_) return failWith("datagram with unknown sequence number " + std::to_string(seq));
  if (seen_[seq]) {
    r_.duplicated++;
    return;
  }
  seen_[seq] = 1;
  r_.datagramsReceived++;
  r_.bytesReceived += res.received;
  r_.lastRecvEnd = std::max(r_.lastRecvEnd, res.endTime);
  if (seq < maxSeq_) r_.reordered++;
  maxSeq_ = std::max<uint64_t>(maxSeq_, seq);
  if (r_.validated) {
    r_.partsChecked++;
    if (!parts[0].valid) {
      r_.validationFailures++;
      if (r_.firstFailureAt < 0 || int64_t(seq) < r_.firstFailureAt) r_.firstFailureAt = seq;
    }
  }
}

// The test ends by sequence numbers, not by datagrams that could overtake
// the data: once the sender is done, every datagram it sent is either
// fetched or given up after the grace time; only then do short end
// markers answer the fetches still queued.
void Run::udpEnding() {
  if (ending_ == Ending::sending && sendingOver() && sendsOut_ == 0) {
    ending_ = Ending::waiting;
    drainAfter_ = r_.lastSendEnd + uint64_t(GRACE_S * 1e6);
  }
  if (ending_ == Ending::waiting && r_.datagramsReceived == dgCommitted_) {
    ending_ = Ending::draining;
    sendMarkers();
  }
  if (ending_ == Ending::draining && fetchesOut_ > 0 && markersOut_ == 0 && monoNow() - markersAt_ >= MARKER_RETRY_S)
    sendMarkers();
}

void Run::sendMarkers() {
  markersAt_ = monoNow();
  if (fetchesOut_ <= 0 || !r_.error.empty()) return;
  Command c(CMD_SEND);
  sendAddData(c, Bytes{0});
  c->send.sendSize = 1;
  c->send.repeatCount = uint32_t(fetchesOut_ - 1);
  markersOut_++;
  S_->send(sSid_, c, [this](const Outcome& oc) {
    markersOut_--;
    markersAt_ = monoNow();
    std::string e = failureOf(oc, *S_, sSid_);
    if (!e.empty()) failWith(e);
  });
}

void Run::udpData() {
  dataStart_ = monoNow();
  if (o_.rate) fetchTimeout_ = std::max<uint32_t>(200, uint32_t(3000.0 * r_.size * 8 / double(o_.rate)));
  tickAt_ = dataStart_;
  ctl_.onTick = [this] {
    double now = monoNow();
    double rate = double(r_.datagramsReceived - dgAtTick_) / std::max(now - tickAt_, 1e-3);
    dgRate_ = dgRate_ > 0 ? 0.7 * dgRate_ + 0.3 * rate : rate;
    dgAtTick_ = r_.datagramsReceived;
    tickAt_ = now;
    progress(false);
  };
  ctl_.runUntil(
      [&] {
        issueUdpSends();
        udpEnding();
        issueFetches();
        if (!r_.error.empty()) return true;
        return ending_ == Ending::draining && fetchesOut_ == 0 && markersOut_ == 0;
      },
      o_.timeout + fetchTimeout_ / 1000.0, "sending and receiving datagrams");
  progress(true);
  r_.datagramsSent = dgCommitted_;
  r_.lost = dgCommitted_ - r_.datagramsReceived;
}

void Run::closeAll() {
  // Orderly ends for the data sockets, an abort for the listener; the
  // outcome does not change the report.
  int out = 0;
  auto closeOne = [&](Agent* a, uint32_t sid, uint32_t mode) {
    if (sid == SID_NONE || !a->up() || a->closed(sid) || !a->knows(sid)) return;
    out++;
    a->send(sid, cmdCloseSocketOf(mode), [&out](const Outcome&) { out--; });
  };
  try {
    closeOne(S_, sSid_, o_.udp ? 3 : 2);
    if (!o_.udp) closeOne(R_, raSid_, 2);
    closeOne(R_, rSid_, 3);
    ctl_.runUntil([&] { return out == 0; }, o_.timeout, "closing the test sockets");
  } catch (const CtlError&) {}
}

TrafficReport Run::go() {
  r_.udp = o_.udp;
  r_.rate = o_.rate;
  r_.payloadType = o_.payloadType;
  r_.payloadSize = o_.payloadSize;
  r_.size = o_.size ? o_.size : (o_.udp ? 1472 : 131072);
  if (o_.payloadType < 1 || o_.payloadType > 3) throw CtlError("payload type must be 1, 2 or 3");
  if (o_.payloadSize == 0) throw CtlError("payload size must be at least 1 byte");
  if (o_.rate > 0xFFFFFFFFu) throw CtlError("rate must be below 4294967296 bit/s");
  if (o_.udp && (r_.size <= SEQ_BYTES || r_.size > 65507)) throw CtlError("datagram size must be 5 to 65507 bytes");
  if (r_.size == 0) throw CtlError("send size must be at least 1 byte");
  if (o_.bytes && o_.seconds > 0) throw CtlError("give --bytes or --time, not both");
  L_ = r_.size - SEQ_BYTES;
  // A paced test by time sends what the rate carries in that time.
  timed_ = o_.seconds > 0 && !o_.rate;
  total_ = o_.bytes ? o_.bytes : DEFAULT_BYTES;
  if (o_.seconds > 0 && o_.rate) total_ = std::max<uint64_t>(1, uint64_t(double(o_.rate) / 8 * o_.seconds + 0.5));
  if (o_.udp) total_ = (total_ + r_.size - 1) / r_.size * r_.size;  // whole datagrams
  if (o_.rate) r_.plannedDuration = double(total_) * 8 / double(o_.rate);
  setUp();
  try {
    if (o_.udp)
      udpData();
    else
      tcpData();
  } catch (const CtlError& e) {
    progress(true);
    failWith(e.what());
  }
  if (r_.error.empty()) closeAll();
  return r_;
}

}  // namespace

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

double TrafficReport::duration() const {
  double d = lastRecvEnd > firstSendStart ? double(lastRecvEnd - firstSendStart) * 1e-6 : 0;
  // A paced transfer lasts at least as planned: its last datagrams go out
  // in a burst ahead of the rate's end.
  return firstSendStart ? std::max(d, plannedDuration) : d;
}
double TrafficReport::sendDuration() const {
  return lastSendEnd > firstSendStart ? double(lastSendEnd - firstSendStart) * 1e-6 : 0;
}
double TrafficReport::throughput() const { return duration() > 0 ? double(bytesReceived) * 8 / duration() : 0; }
bool TrafficReport::ok() const {
  return error.empty() && validationFailures == 0 && (udp || bytesReceived == bytesSent);
}

TrafficReport runTraffic(const TrafficOptions& o) { return Run(o).go(); }

std::string reportText(const TrafficReport& r) {
  char line[512];
  std::string s;
  std::snprintf(line, sizeof line, "%s test: %s -> %s, data to %s\n", r.udp ? "UDP" : "TCP", r.sender.c_str(),
                r.receiver.c_str(), r.dataTo.c_str());
  s += line;
  std::string pace = r.rate ? "paced at " + mbit(double(r.rate)) : std::string("unpaced");
  std::string unit = r.udp ? "datagram" : "send";
  if (r.sends != 1) unit += "s";
  std::snprintf(line, sizeof line, "  sent        %llu bytes in %llu %s of up to %u bytes, %s\n",
                (unsigned long long)r.bytesSent, (unsigned long long)r.sends, unit.c_str(), r.size, pace.c_str());
  s += line;
  std::snprintf(line, sizeof line, "  received    %llu bytes\n", (unsigned long long)r.bytesReceived);
  s += line;
  if (r.udp) {
    double pct = r.datagramsSent ? 100.0 * double(r.lost) / double(r.datagramsSent) : 0;
    std::snprintf(line, sizeof line,
                  "  datagrams   sent %llu, received %llu, lost %llu (%.2f %%), reordered %llu, duplicated %llu\n",
                  (unsigned long long)r.datagramsSent, (unsigned long long)r.datagramsReceived,
                  (unsigned long long)r.lost, pct, (unsigned long long)r.reordered, (unsigned long long)r.duplicated);
    s += line;
  }
  if (!r.validated) {
    s += "  validation  off\n";
  } else if (r.validationFailures == 0) {
    std::snprintf(line, sizeof line, "  validation  ok (%llu %s checked against payload type %u of %u bytes)\n",
                  (unsigned long long)r.partsChecked, r.udp ? "datagrams" : "parts", r.payloadType, r.payloadSize);
    s += line;
  } else {
    std::snprintf(line, sizeof line, "  validation  FAILED: %llu of %llu %s did not match (first at %s %lld)\n",
                  (unsigned long long)r.validationFailures, (unsigned long long)r.partsChecked,
                  r.udp ? "datagrams" : "parts", r.udp ? "datagram" : "byte", (long long)r.firstFailureAt);
    s += line;
  }
  std::snprintf(line, sizeof line, "  duration    %.6f s (first send to last receive%s, controller clock)\n",
                r.duration(), r.plannedDuration > 0 ? " or planned end if later" : "");
  s += line;
  std::snprintf(line, sizeof line, "  throughput  %s (sender %s)\n", mbit(r.throughput()).c_str(),
                mbit(r.sendDuration() > 0 ? double(r.bytesSent) * 8 / r.sendDuration() : 0).c_str());
  s += line;
  if (!r.synced) s += "  note        clock sync not confirmed: times may be off\n";
  if (!r.error.empty()) s += "  error       " + r.error + "\n";
  if (!r.udp && r.error.empty() && r.bytesReceived != r.bytesSent)
    s += "  error       received bytes differ from sent bytes\n";
  return s;
}

std::string reportJson(const TrafficReport& r) {
  nlohmann::ordered_json j;
  j["test"] = r.udp ? "udp" : "tcp";
  j["sender"] = r.sender;
  j["receiver"] = r.receiver;
  j["dataTo"] = r.dataTo;
  j["rate"] = r.rate;
  j["sendSize"] = r.size;
  j["payloadType"] = r.payloadType;
  j["payloadSize"] = r.payloadSize;
  j["validated"] = r.validated;
  j["sends"] = r.sends;
  j["bytesSent"] = r.bytesSent;
  j["bytesReceived"] = r.bytesReceived;
  j["startTime"] = r.firstSendStart;
  j["sendEndTime"] = r.lastSendEnd;
  j["endTime"] = r.lastRecvEnd;
  j["duration"] = r.duration();
  j["throughput"] = r.throughput();
  j["senderThroughput"] = r.sendDuration() > 0 ? double(r.bytesSent) * 8 / r.sendDuration() : 0.0;
  j["partsChecked"] = r.partsChecked;
  j["validationFailures"] = r.validationFailures;
  j["firstFailureAt"] =
      r.firstFailureAt < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.firstFailureAt);
  if (r.udp) {
    j["datagramsSent"] = r.datagramsSent;
    j["datagramsReceived"] = r.datagramsReceived;
    j["lost"] = r.lost;
    j["reordered"] = r.reordered;
    j["duplicated"] = r.duplicated;
  }
  j["synced"] = r.synced;
  j["ok"] = r.ok();
  j["error"] = r.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.error);
  return j.dump();
}

}  // namespace ctl
