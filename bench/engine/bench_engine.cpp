// Engine benchmark driver: measures two running agents through the
// controller library. Prints one "key value" line per figure. Run by hand
// against two agents; make bench measures the same figures through the
// vxctl CLI.
//
//   bench_engine SENDER_IP RECEIVER_IP [seconds]
//
// tcp      agent Send (256 KiB payload windows) -> agent Receive with
//          validation, Mbit/s over `seconds`; tcpraw the same receiving
//          without validation
// udp N    paced UDP at N Mbit/s for 5 s: achieved / configured (sender
//          clock), and the share of datagrams received
// gettime  round trips of GetTime on the sender's link, median and p99 (us)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agentctl.h"
#include "runtime/socketconsts.h"

using agentctl::Command;
using agentctl::Controller;

namespace {

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "bench_engine: %s\n", what.c_str());
  exit(1);
}

agentctl::Endpoint at(const std::string& ip, uint16_t port) { return {ctl::resolveIp4(ip), port}; }

agentctl::Result call(Controller& c, uint32_t sid, const Command& cmd, bool agentId = false, int ms = 30000) {
  bool ok;
  if (agentId) {
    agentctl::Message m;
    m.socketId = sid;
    m.payload = cmd.encode();
    ok = c.link().send(m);
  } else {
    ok = c.sendCmd(sid, cmd);
  }
  if (!ok) die("link lost");
  auto r = c.waitResult(sid, ms);
  if (!r) die("no result");
  if (r->res.status != E_OK) die(std::string("command failed: ") + errorStr(r->res.status));
  return std::move(*r);
}

uint32_t createSocket(Controller& c, uint32_t sid, uint32_t kind) {
  call(c, sid, ctl::cmdCreateSocketOf(kind));
  return sid;
}

uint16_t bindTo(Controller& c, uint32_t sid, const std::string& ip, bool listen) {
  return call(c, sid, ctl::cmdBindOf(at(ip, 0), listen)).res.bind.port;
}

void connectTo(Controller& c, uint32_t sid, const std::string& ip, uint16_t port) {
  call(c, sid, ctl::cmdConnectOf(at(ip, port)));
}

void setPattern(Controller& c, uint32_t sid) {
  std::vector<uint8_t> pat(49152);
  for (size_t i = 0; i < pat.size(); ++i) pat[i] = uint8_t(i * 131 + (i >> 8));
  call(c, sid, ctl::cmdSetPayloadOf(2, pat));
}

// TCP: the sender agent streams 256 KiB windows of a 48 KiB-period pattern;
// the receiver agent validates every window. Commands of 64 windows are
// kept in flight on both sides so neither agent waits for the controller.
void benchTcp(Controller& s, Controller& r, const std::string& rip, double seconds, bool validate) {
  const char* key = validate ? "tcp" : "tcpraw";
  const uint32_t lsn = r.newSocketId();
  createSocket(r, lsn, SOCK_KIND_TCP4);
  const uint16_t port = bindTo(r, lsn, rip, true);
  if (!r.sendCmd(lsn, Command(CMD_ACCEPT))) die("link lost");
  const uint32_t snd = s.newSocketId();
  createSocket(s, snd, SOCK_KIND_TCP4);
  connectTo(s, snd, rip, port);
  auto a = r.waitResult(lsn, 10000);
  if (!a || a->res.status != E_OK) die("accept failed");
  const uint32_t rcv = a->res.accept.socketId;
  setPattern(s, snd);
  setPattern(r, lsn);
  constexpr uint32_t kWindow = 262144, kWindows = 64, kPeriod = 49152;
  Command send(CMD_SEND);
  SendPart* p = cmdSendPushPart(send.get(), SEND_PART_PAYLOAD);
  p->length = kWindow;
  p->payloadType = 2;
  send->send.repeatCount = kWindows - 1;
  Command recv(CMD_RECV);
  for (uint32_t i = 0; i < kWindows; ++i) {
    RecvPart* q = cmdRecvPushPart(recv.get(), RECV_PART_VALIDATE);
    q->length = kWindow;
    q->payloadType = validate ? 2 : 3;  // type 3 is never validated
  }
  recv->recv.timeout = 10000;
  agentctl::Message rm;
  rm.socketId = rcv;
  rm.payload = recv.encode();
  const double end = agentctl::monotonic() + seconds;
  uint64_t bytes = 0, invalid = 0;
  uint64_t first = 0, last = 0;
  int sendsOut = 0, recvsOut = 0, sendsIssued = 0, recvsIssued = 0;
  const int kInFlight = 2;
  bool stop = false;
  while (!stop || sendsOut || recvsOut) {
    while (!stop && sendsOut < kInFlight) {
      // Each Send goes on in the pattern where the previous one stopped, as
      // the receiver's running offset does.
      p->offset = uint32_t(uint64_t(sendsIssued) * kWindow * kWindows % kPeriod);
      if (!s.sendCmd(snd, send)) die("link lost");
      sendsOut++, sendsIssued++;
    }
    while (recvsIssued < sendsIssued && recvsOut < kInFlight) {
      if (!r.link().send(rm)) die("link lost");
      recvsOut++, recvsIssued++;
    }
    if (auto sr = s.waitResult(snd, 1)) {
      if (sr->res.status != E_OK) die(std::string("send failed: ") + errorStr(sr->res.status));
      sendsOut--;
    }
    auto rr = r.waitResult(rcv, 1);
    if (rr) {
      if (rr->res.status != E_OK) die(std::string("receive failed: ") + errorStr(rr->res.status));
      recvsOut--;
      bytes += rr->res.recv.received;
      for (uint32_t i = 0; i < rr->res.recv.parts.count; ++i) invalid += !rr->res.recv.parts.items[i].valid;
      if (!first) first = rr->res.startTime;
      last = rr->res.endTime;
    }
    if (agentctl::monotonic() > end) stop = true;
  }
  const double secs = double(last - first) / 1e6;
  printf("%s_bytes %llu\n", key, (unsigned long long)bytes);
  printf("%s_seconds %.3f\n", key, secs);
  printf("%s_mbit %.1f\n", key, double(bytes) * 8 / secs / 1e6);
  printf("%s_invalid %llu\n", key, (unsigned long long)invalid);
}

// Paced UDP: 1000-byte datagrams for 5 s; the sender's result times give the
// achieved rate, a persistent receive on the receiver counts arrivals.
void benchUdp(Controller& s, Controller& r, const std::string& rip, uint32_t mbit) {
  const uint32_t rate = mbit * 1000000;
  constexpr uint32_t kSize = 1000;
  const uint32_t count = uint32_t(uint64_t(rate) * 5 / 8 / kSize);
  const uint32_t rsid = r.newSocketId();
  createSocket(r, rsid, SOCK_KIND_UDP4);
  const uint16_t port = bindTo(r, rsid, rip, false);
  Command rp(CMD_RECV_PERSISTENT);
  ctl::recvAddPart(rp, RECV_PART_DATA, kSize);
  call(r, rsid, rp);
  call(r, rsid, ctl::cmdSetSockOptValueOf(SOCK_OPT_RCVBUF, 4 << 20));
  const uint32_t ssid = s.newSocketId();
  createSocket(s, ssid, SOCK_KIND_UDP4);
  connectTo(s, ssid, rip, port);
  call(s, ssid, ctl::cmdSetConfigDataRateOf(rate, count * kSize, kSize));
  Command send(CMD_SEND);
  SendPart* p = cmdSendPushPart(send.get(), SEND_PART_PAYLOAD);
  p->length = kSize;
  p->payloadType = 1;
  send->send.sendSize = kSize;
  send->send.repeatCount = count - 1;
  // Fetches stay in flight on the receiver while the sender runs.
  if (!s.sendCmd(ssid, send)) die("link lost");
  Command fetch = ctl::cmdRecvFetchOf(200);
  constexpr int kFetches = 16;
  int out = 0;
  uint64_t got = 0;
  double secs = 0;
  bool sendDone = false, quiet = false;
  const double deadline = agentctl::monotonic() + 60;
  while (!(sendDone && quiet) || out > 0) {
    if (agentctl::monotonic() > deadline) die("UDP run did not end");
    while (!(sendDone && quiet) && out < kFetches) {
      if (!r.sendCmd(rsid, fetch)) die("link lost");
      out++;
    }
    if (!sendDone) {
      if (auto x = s.waitResult(ssid, 1)) {
        if (x->res.status != E_OK) die(std::string("send failed: ") + errorStr(x->res.status));
        secs = double(x->res.endTime - x->res.startTime) / 1e6;
        sendDone = true;
      }
    }
    while (auto f = r.waitResult(rsid, 1)) {
      out--;
      if (f->res.status != E_OK) die(std::string("fetch failed: ") + errorStr(f->res.status));
      if (f->res.recv.timedOut) {
        if (sendDone) quiet = true;  // nothing more is coming
      } else {
        got++;
      }
    }
  }
  printf("udp%u_achieved_ratio %.5f\n", mbit, double(count) * kSize * 8 / secs / rate);
  printf("udp%u_received_ratio %.5f\n", mbit, double(got) / count);
  Command close(CMD_CLOSE_SOCKET);
  call(s, ssid, close);
  call(r, rsid, close);
}

void benchGetTime(Controller& s) {
  const uint32_t sid = s.newSocketId();
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    const double t0 = agentctl::monotonic();
    call(s, sid, Command(CMD_GET_TIME));
    us.push_back((agentctl::monotonic() - t0) * 1e6);
  }
  std::sort(us.begin(), us.end());
  printf("gettime_median_us %.1f\n", us[us.size() / 2]);
  printf("gettime_p99_us %.1f\n", us[us.size() * 99 / 100]);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_engine SENDER_IP RECEIVER_IP [seconds]");
  const std::string sip = argv[1], rip = argv[2];
  const double seconds = argc > 3 ? atof(argv[3]) : 5.0;
  Controller s, r;
  if (!s.start(sip, agentctl::AGENT_PORT, 10000)) die("cannot reach the sending agent");
  if (!r.start(rip, agentctl::AGENT_PORT, 10000, false)) die("cannot reach the receiving agent");
  const std::string only = argc > 4 ? argv[4] : "";
  fprintf(stderr, "bench_engine: GetTime round trips\n");
  if (only.empty() || only == "gettime") benchGetTime(s);
  fprintf(stderr, "bench_engine: TCP for %.0f s\n", seconds);
  if (only.empty() || only == "tcp") benchTcp(s, r, rip, seconds, true);
  fprintf(stderr, "bench_engine: TCP without validation for %.0f s\n", seconds);
  if (only.empty() || only == "tcp") benchTcp(s, r, rip, seconds, false);
  for (uint32_t mbit : {1u, 10u, 100u}) {
    fprintf(stderr, "bench_engine: UDP at %u Mbit/s for 5 s\n", mbit);
    if (only.empty() || only == "udp") benchUdp(s, r, rip, mbit);
  }
  return 0;
}
