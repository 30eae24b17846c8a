// The traffic tests' orchestration against a stand-in agent that models the
// data path in memory: sends build their buffers from the command's parts,
// payload windows and variants; stream receives take exactly their parts'
// length and validate them at running offsets; datagram fetches validate
// at the offset their 32-bit sequence number gives. Datagrams can be
// dropped, so loss accounting and validation across gaps are checked too.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>

#include "standin.h"
#include "traffic.h"

using namespace ctl;

namespace {

uint64_t nowUs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// State of one socket id, created on first use through socks_[sid].
struct SimSock {
  bool udp = false, listening = false;
  // Socket id that sent data goes to; set by Connect, or by the accept that Connect answers.
  uint32_t peer = SID_NONE;
  // Pattern period of payload type 2, set through CFG_PAYLOAD_SIZE; 0xFFFFFFFF means the whole
  // payload is the pattern.
  uint32_t period2 = 0xFFFFFFFFu;
  // Running pattern offset per payload type for stream receives, kept modulo the type's period.
  uint32_t running[4] = {0, 0, 0, 0};
  bool seq = false;
  int64_t stampPos = -1;  // the 64-bit controller-clock stamp in sent data
  // From CFG_VALIDATION_SEQ32: where the sequence number sits, the last accepted number, and how
  // many datagrams that number stands for so far (count).
  uint32_t seqPos = 0, lastSeq = 0, modulus = 0, msgSize = 0, pktSize = 0, count = 0;
  std::deque<uint8_t> stream;
  std::deque<Bytes> dgrams;
  // Parts laid over every fetched datagram until a new RECV_PERSISTENT replaces them.
  std::vector<RecvPart> persistent;
  struct Fetch {
    // Seconds on the monoNow clock.
    double deadline;
    uint32_t sid;
    bool waited = false;  // found no datagram when it started
  };
  std::deque<Fetch> fetches;
  struct Loop {
    Got g;
    uint32_t runs, timeout;
  };
  std::deque<Loop> loops;  // waiting for the fetches before them
  // The buffer grows to the longest datagram, so a short datagram leaves older bytes past its end.
  Bytes stale;             // the receive buffer keeps the last datagram's bytes
};

class SimAgent {
 public:
  // One counter over all UDP sends; 0 drops none and 1 drops every datagram.
  int dropEvery = 0;                                 // drop every n-th datagram
  std::vector<std::pair<uint32_t, uint32_t>> sends;  // (repeatCount, sendSize) of each Send
  std::vector<uint32_t> recvSizes;
  std::vector<uint32_t> loops;                             // repeat count of each Loop
  std::vector<std::pair<uint32_t, uint32_t>> rateConfigs;  // (rate, totalBytes) of each data-rate configuration

  explicit SimAgent(StandIn& s) : si_(s) {
    s.tick = [this](StandIn& si) { expire(si); };
    s.serveCmds([this](StandIn& si, const Got& g, const Cmd& c) { handle(si, g, c); });
  }

  // Stopped here, before the members its callbacks use are destroyed.
  ~SimAgent() { si_.stop(); }

 private:
  StandIn& si_;
  // Only payload type 2 has a configurable period; other types use the full-length sentinel.
  uint32_t periodOf(const SimSock& k, uint32_t type) const { return type == 2 ? k.period2 : 0xFFFFFFFFu; }
  uint32_t patLen(const SimSock& k, uint32_t type) const {
    uint32_t p = periodOf(k, type);
    return p == 0xFFFFFFFFu ? uint32_t(payload_[type].size()) : p;
  }
  // Type 3 is never checked; other types compare byte i with payload[(offset + i) mod pattern
  // length], so with a 1000-byte pattern offset 900 checks 900..999 then 0 onward.
  bool matches(const SimSock& k, uint32_t type, uint32_t offset, const uint8_t* b, uint32_t n) const {
    if (type == 3) return true;
    uint32_t pl = patLen(k, type);
    for (uint32_t i = 0; i < n; ++i)
      if (b[i] != payload_[type][(uint64_t(offset) + i) % pl]) return false;
    return true;
  }

  // fromQueue: a fetch answered with a result the agent encoded when its
  // datagram came, which carries the skipped count of that moment (0) and
  // leaves the count of suppressed results as it is.
  void ok(StandIn& s, const Got& g, const std::function<void(Res&)>& fill = nullptr,
          uint32_t announced = LM_MSG_SID_NONE, bool fromQueue = false) {
    // A success not to be reported is counted in the next result.
    if (!g.reportResult && g.type != CMD_RECV_FETCH) {
      suppressed_[g.sid]++;
      return;
    }
    // A reported success carries the count of unreported ones before it, and the count is reset:
    // two silent Sends and then a reported one give skipped = 2.
    uint32_t skipped = fromQueue ? 0 : suppressed_[g.sid];
    if (!fromQueue) suppressed_[g.sid] = 0;
    s.result(
        g.sid, g.type, E_OK, skipped,
        [&](Res& r) {
          r.startTime = r.endTime = nowUs();
          if (fill) fill(r);
        },
        announced);
  }

  // Answers each command at once, or parks it until data exists: Accept until a Connect, Recv
  // until enough stream bytes, fetches until datagrams come or time runs out.
  void handle(StandIn& s, const Got& g, const Cmd& c) {
    SimSock& k = socks_[g.sid];
    switch (c.type) {
      case CMD_SET_PAYLOAD:
        payload_[c.setPayload.payloadType].assign(
            bufGetData(&c.setPayload.payload), bufGetData(&c.setPayload.payload) + bufGetLength(&c.setPayload.payload));
        return ok(s, g);
      // Socket kind 3 is treated as UDP; any other kind is a stream.
      case CMD_CREATE_SOCKET: k.udp = c.createSocket.socketKind == 3; return ok(s, g);
      case CMD_SET_CONFIG:
        for (uint32_t i = 0; i < c.setConfig.values.count; ++i) {
          const CfgVal& v = c.setConfig.values.items[i];
          if (v.kind == CFG_PAYLOAD_SIZE) k.period2 = v.payloadSize.period;
          if (v.kind == CFG_DATA_RATE) rateConfigs.push_back({v.dataRate.rate, v.dataRate.totalBytes});
          if (v.kind == CFG_TIMESTAMP64) k.stampPos = int64_t(v.timestamp64.position);
          if (v.kind == CFG_VALIDATION_SEQ32) {
            k.seq = true;
            k.seqPos = v.validationSeq.seqPosition;
            // count starts at 0 from initialSeq, so the datagram numbered initialSeq + 1 is the
            // first, at offset 0.
            k.lastSeq = v.validationSeq.initialSeq;
            k.modulus = v.validationSeq.seqModulus;
            k.msgSize = v.validationSeq.messageSize;
            k.pktSize = v.validationSeq.packetSize;
            k.count = 0;
          }
        }
        return ok(s, g);
      case CMD_BIND: {
        // Port 40000 plus the id's low 12 bits; sid 1 binds 40001. bound_ lets a Connect find the
        // socket by port.
        uint16_t port = uint16_t(40000 + (g.sid & 0xFFF));
        bound_[port] = g.sid;
        k.listening = c.bind.listen != 0;
        return ok(s, g, [&](Res& r) { r.bind.port = port; });
      }
      // No result yet: it is answered when a Connect reaches this socket's port.
      case CMD_ACCEPT: pendingAccept_[g.sid] = g; return;
      case CMD_CONNECT: {
        // Throws if nothing bound that port.
        uint32_t target = bound_.at(addressGetPortUInt16(c.connect.address));
        if (k.udp) {
          k.peer = target;
          return ok(s, g);
        }
        // A stream Connect makes a new socket id counting from 0x80000000, pointed back at the
        // connector while the connector points at it. The Connect's result goes first, then the
        // parked Accept's with the new id announced.
        uint32_t a = nextLocal_++;
        socks_[a].peer = g.sid;
        socks_[a].period2 = 0xFFFFFFFFu;
        k.peer = a;
        ok(s, g);
        Got acc = pendingAccept_.at(target);
        return ok(
            s, acc, [&](Res& r) { r.accept.socketId = a; }, a);
      }
      case CMD_SEND: return send(s, g, c, k);
      case CMD_RECV:
        pendingRecv_.push_back({g, std::vector<RecvPart>(c.recv.parts.items, c.recv.parts.items + c.recv.parts.count)});
        recvSizes.push_back(c.recv.parts.count);
        return serveRecvs(s);
      case CMD_RECV_PERSISTENT:
        k.persistent.assign(c.recv.parts.items, c.recv.parts.items + c.recv.parts.count);
        return ok(s, g);
      case CMD_RECV_FETCH:
        // The timeout is in milliseconds: 500 gives a deadline 0.5 s from now.
        k.fetches.push_back({monoNow() + c.recvFetch.timeout / 1000.0, g.sid});
        return serveFetches(s, g.sid);
      case CMD_LOOP: {
        // Loops of one fetch; like every command of a socket id, a Loop
        // starts once the fetches before it have been answered.
        EXPECT_EQ(c.loop.commands.count, 1u);
        EXPECT_EQ(c.loop.commands.items[0].type, uint32_t(CMD_RECV_FETCH));
        // Records each Loop's repeat count for the tests, before its fetches are queued.
        loops.push_back(c.loop.repeatCount);
        k.loops.push_back({g, c.loop.repeatCount, c.loop.commands.items[0].recvFetch.timeout});
        return startLoops(s, g.sid);
      }
      default: return ok(s, g);
    }
  }

  // Builds repeatCount + 1 buffers, so repeatCount 0 is one send; the tests total (rep + 1) *
  // size.
  void send(StandIn& s, const Got& g, const Cmd& c, SimSock& k) {
    Cmd& cmd = const_cast<Cmd&>(c);  // part offsets advance as in the agent
    sends.push_back({c.send.repeatCount, c.send.sendSize});
    std::vector<uint32_t> values(c.send.variants.count);
    for (uint32_t rep = 0; rep <= c.send.repeatCount; ++rep) {
      Bytes b;
      for (uint32_t i = 0; i < cmd.send.parts.count; ++i) {
        SendPart& p = cmd.send.parts.items[i];
        if (p.kind == SEND_PART_DATA) {
          b.insert(b.end(), bufGetData(&p.data), bufGetData(&p.data) + bufGetLength(&p.data));
        } else {
          // Copies length pattern bytes from offset, then moves offset by length + step modulo the
          // period: with period 1000, offset 900, length 200 and step 0, the next buffer starts at
          // 100.
          uint32_t pl = patLen(k, p.payloadType);
          for (uint32_t j = 0; j < p.length; ++j) b.push_back(payload_[p.payloadType][(uint64_t(p.offset) + j) % pl]);
          uint32_t per = periodOf(k, p.payloadType);
          p.offset = uint32_t((uint64_t(p.offset) + p.length + uint64_t(int64_t(p.step))) % per);
        }
      }
      // Each variant is a 4-byte big-endian value: the first buffer reads what the parts put
      // there, and later ones add the increment, wrapped by the modulus when it is non-zero.
      for (uint32_t v = 0; v < c.send.variants.count; ++v) {
        const SendVariant& var = c.send.variants.items[v];
        EXPECT_EQ(var.size, 3u);
        if (rep == 0) {
          values[v] = uint32_t(b[var.offset]) << 24 | uint32_t(b[var.offset + 1]) << 16 |
                      uint32_t(b[var.offset + 2]) << 8 | b[var.offset + 3];
        } else {
          values[v] += uint32_t(var.increment);
          if (var.modulus) values[v] %= var.modulus;
        }
        for (int i = 0; i < 4; ++i) b[var.offset + i] = uint8_t(values[v] >> (24 - 8 * i));
      }
      // The 8-byte big-endian stamp goes in only when the buffer reaches past its position.
      if (k.stampPos >= 0 && b.size() >= uint64_t(k.stampPos) + 8) {
        uint64_t t = nowUs();
        for (int i = 0; i < 8; ++i) b[size_t(k.stampPos) + size_t(i)] = uint8_t(t >> (56 - 8 * i));
      }
      SimSock& peer = socks_[k.peer];
      if (k.udp) {
        // The buffer was built first, so a dropped datagram still moves offsets and variants on
        // and the receiver sees a gap in the sequence numbers.
        if (dropEvery && ++dgCount_ % dropEvery == 0) continue;
        peer.dgrams.push_back(b);
      } else {
        peer.stream.insert(peer.stream.end(), b.begin(), b.end());
      }
    }
    // The Send's result is reported before its data is handed to waiting fetches or receives.
    ok(s, g);
    if (k.udp)
      serveFetches(s, k.peer);
    else
      serveRecvs(s);
  }

  struct PendingRecv {
    Got g;
    std::vector<RecvPart> copy;  // the command record is gone after the call
  };

  // Serves receives first come, first served; a head that lacks bytes blocks every later receive,
  // whichever socket it is for.
  void serveRecvs(StandIn& s) {
    while (!pendingRecv_.empty()) {
      auto& p = pendingRecv_.front();
      SimSock& k = socks_[p.g.sid];
      uint64_t need = 0;
      for (auto& part : p.copy) need += part.length;
      if (k.stream.size() < need) return;
      // Takes exactly the parts' total length from the stream, leaving the rest for the next
      // receive.
      Bytes b(k.stream.begin(), k.stream.begin() + std::ptrdiff_t(need));
      k.stream.erase(k.stream.begin(), k.stream.begin() + std::ptrdiff_t(need));
      std::vector<RecvPart> parts = p.copy;
      Got g = p.g;
      pendingRecv_.pop_front();
      ok(s, g, [&](Res& r) {
        r.recv.received = uint32_t(need);
        uint32_t at = 0;
        for (auto& part : parts) {
          ResRecvPart* rp = resRecvPushPart(&r.recv, RES_RECV_PART_VALIDATED);
          // Checked at the type's running offset, which then moves on: with period 1000, running
          // 900 and a 200-byte part, offsets 900..1099 mod 1000 are checked and running becomes
          // 100.
          rp->valid = matches(k, part.payloadType, k.running[part.payloadType], b.data() + at, part.length);
          uint32_t per = periodOf(k, part.payloadType);
          k.running[part.payloadType] = uint32_t((uint64_t(k.running[part.payloadType]) + part.length) % per);
          at += part.length;
        }
      });
    }
  }

  // A Loop starts only when no fetch of its socket is outstanding; its result goes first, then its
  // runs are queued as fetches.
  void startLoops(StandIn& s, uint32_t sid) {
    SimSock& k = socks_[sid];
    while (k.fetches.empty() && !k.loops.empty()) {
      SimSock::Loop l = k.loops.front();
      k.loops.pop_front();
      ok(s, l.g);
      for (uint32_t i = 0; i < l.runs; ++i) k.fetches.push_back({monoNow() + l.timeout / 1000.0, sid});
      serveFetches(s, sid);
    }
  }

  void serveFetches(StandIn& s, uint32_t sid) {
    SimSock& k = socks_[sid];
    // The fetch at the head that finds no datagram is marked, and its answer carries the count of
    // suppressed results instead of 0.
    if (!k.fetches.empty() && k.dgrams.empty()) k.fetches.front().waited = true;
    while (!k.fetches.empty() && !k.dgrams.empty()) {
      Got g{LM_MSG_SID_NONE, sid, CMD_RECV_FETCH, 1};
      bool fromQueue = !k.fetches.front().waited;
      k.fetches.pop_front();
      Bytes d = k.dgrams.front();
      k.dgrams.pop_front();
      // The next fetch starts now, so it is marked the same way if no datagram is left for it.
      if (!k.fetches.empty() && k.dgrams.empty()) k.fetches.front().waited = true;
      ok(
          s, g,
          [&](Res& r) {
            r.recv.received = uint32_t(d.size());
            Bytes buf = k.stale;
            buf.resize(std::max(buf.size(), d.size()));
            std::copy(d.begin(), d.end(), buf.begin());
            k.stale = buf;
            uint32_t at = 0, left = uint32_t(d.size());
            // Each part takes at most what is left of the datagram, so parts past its end get
            // length 0.
            for (auto& part : k.persistent) {
              uint32_t len = std::min(part.length, left);
              ResRecvPart* rp =
                  resRecvPushPart(&r.recv, part.kind == RECV_PART_DATA ? RES_RECV_PART_DATA : RES_RECV_PART_VALIDATED);
              if (part.kind == RECV_PART_DATA) {
                if (len) bufAppendMem(&rp->data, buf.data() + at, len);
              } else if (len && part.payloadType != 3) {
                // Offset from the sequence number (32-bit, modes 3/4 arithmetic).
                uint32_t offset = 0;
                if (k.seq && buf.size() >= k.seqPos + 4) {
                  uint32_t sq = uint32_t(buf[at + k.seqPos]) << 24 | uint32_t(buf[at + k.seqPos + 1]) << 16 |
                                uint32_t(buf[at + k.seqPos + 2]) << 8 | buf[at + k.seqPos + 3];
                  // delta counts from the last accepted number; ppm is the packets per message,
                  // rounded up, and acc is the datagram's 1-based place. With message 1000 and
                  // packet 400, ppm = 3: acc 3 gives 0 * 1000 + 2 * 400 = 800, and acc 4 gives
                  // 1000.
                  int64_t delta = int64_t(sq) - int64_t(k.lastSeq);
                  uint32_t ppm = (k.msgSize + k.pktSize - 1) / k.pktSize;
                  uint32_t acc = uint32_t(int64_t(k.count) + delta);
                  offset = ((acc - 1) / ppm) * k.msgSize + ((acc - 1) % ppm) * k.pktSize;
                  // Only forward steps move the count, so a late or repeated datagram gets its
                  // offset without changing later ones.
                  if (delta >= 1) {
                    k.count = acc;
                    k.lastSeq = sq;
                  }
                }
                rp->valid = matches(k, part.payloadType, offset, buf.data() + at, len);
              }
              at += len;
              left -= len;
            }
          },
          LM_MSG_SID_NONE, fromQueue);
    }
    // With the socket's fetches answered, the next waiting Loop may start.
    if (k.fetches.empty() && !k.loops.empty()) startLoops(s, sid);
  }

  // Only each queue's head deadline is tested, so a fetch waits behind the one before it even if
  // its own deadline is earlier.
  void expire(StandIn& s) {
    double now = monoNow();
    for (auto& [sid, k] : socks_)
      while (!k.fetches.empty() && k.fetches.front().deadline <= now) {
        Got g{LM_MSG_SID_NONE, sid, CMD_RECV_FETCH, 1};
        k.fetches.pop_front();
        ok(s, g, [](Res& r) { r.recv.timedOut = 1; });
        if (k.fetches.empty()) startLoops(s, sid);
      }
  }

  std::map<uint32_t, SimSock> socks_;
  std::map<uint32_t, uint32_t> suppressed_;
  std::map<uint16_t, uint32_t> bound_;
  // The parked Accept, keyed by the listening socket id.
  std::map<uint32_t, Got> pendingAccept_;
  std::deque<PendingRecv> pendingRecv_;
  // Indexed by payload type, 0 to 3.
  Bytes payload_[4];
  uint32_t nextLocal_ = 0x80000000u;
  uint64_t dgCount_ = 0;
};

TestParams paramsFor(const StandIn& s, bool udp) {
  TestParams t;
  t.kind = udp ? "udp" : "tcp";
  t.clockPort = 0;
  t.clockWait = 0;
  t.syncSamples = 2;
  t.timeout = 5;
  FlowParams f;
  f.udp = udp;
  f.sender = f.receiver = s.endpoint();
  t.flows.push_back(f);
  return t;
}

// Throws if the report has no flow.
FlowReport one(const TestParams& t) {
  TestReport r = runTest(t);
  EXPECT_EQ(r.flows.size(), 1u);
  return r.flows.at(0);
}

}  // namespace

TEST(Traffic, TcpStreamArrivesWholeAndValid) {
  StandIn s;
  SimAgent sim(s);
  TestParams t = paramsFor(s, false);
  // 1000003 bytes with 10000-byte sends ends on a short send.
  t.flows[0].bytes = 1000003;  // not a multiple of the send size
  t.flows[0].size = 10000;
  FlowReport r = one(t);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.bytesSent, 1000003u);
  EXPECT_EQ(r.bytesReceived, 1000003u);
  EXPECT_EQ(r.validationFailures, 0u);
  // At least one checked part for each 65536 bytes: 1000003 / 65536 is 15.3, so 16.
  EXPECT_GE(r.partsChecked, uint64_t((1000003 + 65535) / 65536));
  EXPECT_TRUE(r.ok());
  uint64_t sent = 0;
  // Each Send carries repeatCount + 1 buffers of sendSize, and together they must come to exactly
  // the flow's bytes.
  for (auto& [rep, size] : sim.sends) sent += uint64_t(rep + 1) * size;
  EXPECT_EQ(sent, 1000003u);
}

TEST(Traffic, TcpFlippedByteIsOneInvalidPart) {
  StandIn s;
  SimAgent sim(s);
  TestParams t = paramsFor(s, false);
  t.flows[0].bytes = 200000;
  t.flows[0].size = 80000;
  t.flows[0].corruptByte = 70000;
  FlowReport r = one(t);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.bytesReceived, 200000u);
  EXPECT_EQ(r.validationFailures, 1u);
  // The byte at 70000 lies in the part that begins at 65536.
  EXPECT_EQ(r.firstFailureAt, 65536);
  EXPECT_FALSE(r.ok());
  // Unvalidated, the same flip passes (a stand-in serves one controller).
  StandIn s2;
  SimAgent sim2(s2);
  TestParams t2 = paramsFor(s2, false);
  t2.flows[0] = t.flows[0];
  t2.flows[0].sender = t2.flows[0].receiver = s2.endpoint();
  t2.validate = false;
  FlowReport r2 = one(t2);
  EXPECT_TRUE(r2.ok()) << r2.error;
  EXPECT_FALSE(r2.validated);
}

TEST(Traffic, TcpPayloadTypeOneAndOddPattern) {
  StandIn s;
  SimAgent sim(s);
  TestParams t = paramsFor(s, false);
  t.flows[0].bytes = 300000;
  t.payloadType = 1;
  t.payloadSize = 1000;  // windows wrap inside sends
  t.flows[0].size = 4096;
  FlowReport r = one(t);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.validationFailures, 0u);
  EXPECT_EQ(r.bytesReceived, 300000u);
}

TEST(Traffic, UdpSequenceNumbersCarryValidationAcrossLoss) {
  StandIn s;
  SimAgent sim(s);
  // Of 100 datagrams, numbers 7, 14, ..., 98 are dropped: 14 lost and 86 received, and validation
  // still passes because the offsets come from the sequence numbers.
  sim.dropEvery = 7;
  TestParams t = paramsFor(s, true);
  t.flows[0].bytes = 100 * 1000;
  t.flows[0].size = 1000;
  FlowReport r = one(t);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.datagramsSent, 100u);
  EXPECT_EQ(r.lost(), 14u);  // every 7th of 100
  EXPECT_EQ(r.account->received(), 86u);
  EXPECT_EQ(r.validationFailures, 0u);
  EXPECT_EQ(r.account->outOfOrder(), 0u);
  EXPECT_EQ(r.bytesReceived, 86000u);
  EXPECT_TRUE(r.ok());
  // The stand-in stamps what it sends: the delays are its few microseconds.
  EXPECT_EQ(r.account->owd().count(), 86u);
  EXPECT_GE(r.account->owd().minMs(), 0);
  EXPECT_LT(r.account->owd().maxMs(), 1000);
}

TEST(Traffic, UdpFlippedByteMarksItsDatagram) {
  StandIn s;
  SimAgent sim(s);
  TestParams t = paramsFor(s, true);
  t.flows[0].bytes = 20 * 1200;
  t.flows[0].size = 1200;
  // Byte 10 is in the first 1200-byte datagram, the only one that must fail.
  t.flows[0].corruptByte = 10;
  FlowReport r = one(t);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.account->received(), 20u);
  EXPECT_EQ(r.validationFailures, 1u);
  EXPECT_EQ(r.firstFailureAt, 1);
}

TEST(Traffic, UnpacedTimedTestsStopIssuingAndDrain) {
  for (bool udp : {false, true}) {
    StandIn s;
    SimAgent sim(s);
    // Datagrams from an unpaced sender are all lost: the stand-in sends
    // them faster than anyone fetches them.
    sim.dropEvery = udp ? 1 : 0;
    TestParams t = paramsFor(s, udp);
    t.flows[0].seconds = 0.3;
    t.flows[0].size = 1000;
    double t0 = monoNow();
    FlowReport r = one(t);
    double took = monoNow() - t0;
    EXPECT_EQ(r.error, "") << (udp ? "udp" : "tcp");
    EXPECT_GT(r.bytesSent, 0u);
    EXPECT_EQ(r.bytesReceived, udp ? 0 : r.bytesSent) << (udp ? "udp" : "tcp");
    if (udp) {
      EXPECT_EQ(r.lost(), r.datagramsSent);
    }
    EXPECT_LT(took, 3.0) << "a timed test ends soon after its time";
    EXPECT_GE(took, 0.3);
    // An unpaced test sets no data rate.
    EXPECT_TRUE(sim.rateConfigs.empty());
  }
}

// A paced test is planned: the rate's bytes in the time, configured once
// for the whole transfer whatever the number of Send commands, and its
// rate counts to the planned end.
TEST(Traffic, PacedTestsConfigureTheRateOnce) {
  for (bool udp : {false, true}) {
    StandIn s;
    SimAgent sim(s);
    TestParams t = paramsFor(s, udp);
    t.flows[0].seconds = 3;
    // 2000000 bits/s for 3 s is 6000000 bits, 750000 bytes.
    t.flows[0].rate = 2000000;  // 750 kB in 3 s
    t.flows[0].size = 1000;
    FlowReport r = one(t);
    EXPECT_EQ(r.error, "") << (udp ? "udp" : "tcp");
    EXPECT_EQ(r.bytesSent, 750000u);
    EXPECT_EQ(r.bytesReceived, 750000u);
    EXPECT_GT(sim.sends.size(), 10u) << "sent in chunks";
    ASSERT_EQ(sim.rateConfigs.size(), 1u);
    // One configuration with the rate and the whole transfer's bytes, although more than ten Sends
    // carry them.
    EXPECT_EQ(sim.rateConfigs[0], std::make_pair(2000000u, 750000u));
    EXPECT_DOUBLE_EQ(r.plannedDuration, 3.0);
    EXPECT_NEAR(r.throughput(), 2e6, 1) << "the stand-in does not pace: the planned end counts";
  }
}
