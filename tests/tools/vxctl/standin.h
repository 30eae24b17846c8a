// A scripted stand-in agent for the controller library's tests: listens on
// 127.0.0.1 (any port), takes one controller, decodes its link messages and
// hands each command to the test's responder, which answers with results in
// any order; a tick runs every 20 ms for answers that wait for time.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/cmd.h"
#include "codec/result.h"
#include "link/lmmsg.h"

// One command as the stand-in agent received it.
struct Got {
  uint32_t announced, sid, type, reportResult;
};

// Listens on 127.0.0.1 (any port), takes one controller, decodes its link
// messages and hands each command to the test's responder, which may answer
// with results in any order.
class StandIn {
 public:
  using Responder = std::function<void(StandIn&, const Got&)>;
  // Full form: the decoded command too (valid during the call).
  using CmdResponder = std::function<void(StandIn&, const Got&, const Cmd&)>;
  std::function<void(StandIn&)> tick;

  StandIn() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 1);
    socklen_t l = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~StandIn() {
    stop();
    if (cfd_ >= 0) close(cfd_);
    close(lfd_);
  }
  // Ends the serving thread (before the responder's state goes).
  void stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }

  void serve(Responder r) {
    serveCmds([r](StandIn& s, const Got& g, const Cmd&) { r(s, g); });
  }
  void serveCmds(CmdResponder r) {
    respond_ = std::move(r);
    th_ = std::thread([this] { loop(); });
  }

  // A result for sid; fill may set fields. announced: an agent-created id.
  void result(uint32_t sid, uint32_t type, Status status, uint32_t skipped = 0,
              const std::function<void(Res&)>& fill = nullptr, uint32_t announced = LM_MSG_SID_NONE) {
    Res r{};
    resInit(&r, type);
    r.status = status;
    r.skippedResults = skipped;
    if (fill) fill(r);
    Buf p;
    bufInit(&p);
    resEncodeBuf(&r, &p);
    resCleanup(&r);
    raw(message(sid, announced, p));
    bufCleanup(&p);
  }
  void raw(const std::vector<uint8_t>& bytes) { ::send(cfd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void hangUp() { shutdown(cfd_, SHUT_RDWR); }

  std::vector<Got> received() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }

  uint16_t port = 0;

 private:
  static std::vector<uint8_t> message(uint32_t sid, uint32_t announced, const Buf& payload) {
    LmMsg* m = nullptr;
    lmMsgNew(&m);
    m->socketId = sid;
    m->announcedSocketId = announced;
    bufShare(&m->payload, &payload);
    Buf b;
    bufInit(&b);
    {
      MsgStackEncoder e(&b);
      lmMsgEncode(m, e.get());
    }
    std::vector<uint8_t> out(bufGetData(&b), bufGetData(&b) + bufGetLength(&b));
    bufCleanup(&b);
    lmMsgDelete(m);
    return out;
  }

  void loop() {
    pollfd p{lfd_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 50) == 0) {}
    if (stop_) return;
    cfd_ = accept(lfd_, nullptr, nullptr);
    // Results go out one by one, as the agent's do, without waiting for
    // the controller's acknowledgements.
    int one = 1;
    setsockopt(cfd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> in;
    while (!stop_) {
      pollfd q{cfd_, POLLIN, 0};
      int pr = poll(&q, 1, 20);
      if (tick) tick(*this);
      if (pr <= 0) continue;
      uint8_t b[4096];
      ssize_t n = recv(cfd_, b, sizeof b, 0);
      if (n <= 0) return;
      in.insert(in.end(), b, b + n);
      while (in.size() >= 5) {
        uint32_t len = uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4];
        if (in.size() < 5 + len) break;
        Buf mb;
        bufInit(&mb);
        bufAppendMem(&mb, in.data(), 5 + len);
        LmMsg* m = nullptr;
        lmMsgNew(&m);
        MsgDecoder d = msgDecoderOn(&mb);
        lmMsgDecode(m, &d);
        Cmd c{};
        cmdDecodeBuf(&c, &m->payload);
        Got g{m->announcedSocketId, m->socketId, c.type, c.reportResult};
        in.erase(in.begin(), in.begin() + 5 + len);
        {
          std::lock_guard<std::mutex> lg(m_);
          got_.push_back(g);
        }
        respond_(*this, g, c);
        cmdCleanup(&c);
        lmMsgDelete(m);
        bufCleanup(&mb);
      }
    }
  }

  int lfd_ = -1, cfd_ = -1;
  std::thread th_;
  std::atomic<bool> stop_{false};
  CmdResponder respond_;
  std::mutex m_;
  std::vector<Got> got_;
};
