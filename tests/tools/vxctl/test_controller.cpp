// The controller library against a scripted stand-in agent on loopback:
// result matching per socket id (suppressed successes, unreported
// failures, Loop runs, out-of-order sockets), socket-id announcement,
// link failure, time-out, the clock-sync server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "controller.h"
#include "link/lmmsg.h"
#include "standin.h"

using namespace ctl;

namespace {

Command sleepUnreported(uint32_t ms) {
  Command c = cmdSleepOf(ms);
  c->reportResult = 0;
  return c;
}

// What one command's callback saw.
struct Seen {
  std::vector<int> elements;
  std::vector<std::string> what;  // "E_OK", "suppressed", "link: ..."
  std::vector<uint32_t> skipped;
  ResultFn fn() {
    return [this](const Outcome& o) {
      elements.push_back(o.element);
      if (o.suppressed)
        what.push_back("suppressed");
      else if (!o.linkError.empty())
        what.push_back("link: " + o.linkError);
      else
        what.push_back(errorStr((*o.result)->status));
      skipped.push_back(o.result ? (*o.result)->skippedResults : 0);
    };
  }
};

}  // namespace

TEST(Controller, ResultsMatchPerSocketInCommandOrder) {
  StandIn ag;
  // Socket 0's results come after socket 1's: each still reaches its own command.
  std::vector<Got> held;
  ag.serve([&](StandIn& s, const Got& g) {
    if (g.sid == 0) {
      held.push_back(g);
      return;
    }
    s.result(g.sid, g.type, E_OK);
    for (auto& h : held) s.result(h.sid, h.type, h.type == CMD_BIND ? E_ADDRINUSE : E_OK);
    held.clear();
  });
  Controller c(0);
  Agent& a = c.connect(ag.endpoint(), 2);
  uint32_t s0 = a.newSocketId(), s1 = a.newSocketId();
  EXPECT_EQ(s0, 0u);
  EXPECT_EQ(s1, 1u);
  Seen t0, b0, t1;
  a.send(s0, cmdGetTimeOf(), t0.fn());
  a.send(s0, cmdBindOf({0, 0}, false), b0.fn());
  a.send(s1, cmdGetUserInfoOf(), t1.fn());
  c.runUntil([&] { return a.pending() == 0; }, 5, "test");
  EXPECT_EQ(t0.what, std::vector<std::string>{"E_OK"});
  EXPECT_EQ(b0.what, std::vector<std::string>{"E_ADDRINUSE"});
  EXPECT_EQ(t1.what, std::vector<std::string>{"E_OK"});
  // Each socket id announced with its first command only.
  auto got = ag.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].announced, 0u);
  EXPECT_EQ(got[1].announced, LM_MSG_SID_NONE);
  EXPECT_EQ(got[2].announced, 1u);
}

TEST(Controller, SuppressedSuccessesAndUnreportedFailures) {
  StandIn ag;
  int n = 0;
  ag.serve([&](StandIn& s, const Got& g) {
    ++n;
    // Commands 1 and 2 succeed silently; 3 reports with skipped 2; 4 fails
    // although unreported; 5 reports with skipped 0.
    if (n == 3) s.result(g.sid, g.type, E_OK, 2);
    if (n == 4) s.result(g.sid, g.type, E_INVAL, 0);
    if (n == 5) s.result(g.sid, g.type, E_OK, 0);
  });
  Controller c(0);
  Agent& a = c.connect(ag.endpoint(), 2);
  uint32_t sid = a.newSocketId();
  Seen s1, s2, s3, s4, s5;
  a.send(sid, sleepUnreported(0), s1.fn());
  a.send(sid, sleepUnreported(0), s2.fn());
  a.send(sid, cmdGetTimeOf(), s3.fn());
  EXPECT_TRUE(a.onlyUnreportedPending(sid) == false);
  a.send(sid, sleepUnreported(0), s4.fn());
  a.send(sid, cmdGetTimeOf(), s5.fn());
  c.runUntil([&] { return a.pending() == 0; }, 5, "test");
  EXPECT_EQ(s1.what, std::vector<std::string>{"suppressed"});
  EXPECT_EQ(s2.what, std::vector<std::string>{"suppressed"});
  EXPECT_EQ(s3.what, std::vector<std::string>{"E_OK"});
  EXPECT_EQ(s3.skipped, std::vector<uint32_t>{2});
  EXPECT_EQ(s4.what, std::vector<std::string>{"E_INVAL"});
  EXPECT_EQ(s5.what, std::vector<std::string>{"E_OK"});
}

TEST(Controller, LoopRunsAreMatchedToTheLoop) {
  StandIn ag;
  ag.serve([&](StandIn& s, const Got& g) {
    // The agent: the Loop's result, then per pass a silent Sleep and a GetTime.
    s.result(g.sid, CMD_LOOP, E_OK);
    s.result(g.sid, CMD_GET_TIME, E_OK, 1);
    s.result(g.sid, CMD_GET_TIME, E_OK, 1);
  });
  Controller c(0);
  Agent& a = c.connect(ag.endpoint(), 2);
  Command loop(CMD_LOOP);
  loop->loop.repeatCount = 2;
  Cmd* e1 = cmdLoopPush(loop.get());
  cmdInit(e1, CMD_SLEEP);
  e1->reportResult = 0;
  Cmd* e2 = cmdLoopPush(loop.get());
  cmdInit(e2, CMD_GET_TIME);
  Seen seen;
  a.send(a.newSocketId(), loop, seen.fn());
  c.runUntil([&] { return a.pending() == 0; }, 5, "test");
  EXPECT_EQ(seen.elements, (std::vector<int>{-1, 0, 1, 2, 3}));
  EXPECT_EQ(seen.what, (std::vector<std::string>{"E_OK", "suppressed", "E_OK", "suppressed", "E_OK"}));
}

TEST(Controller, ExpectedResultsOfLoops) {
  // Nested: the inner Loop runs its own list its times on every outer pass;
  // a Loop of 0 passes runs nothing; ReceivePersistent always reports.
  Command outer(CMD_LOOP);
  outer->loop.repeatCount = 2;
  Cmd* inner = cmdLoopPush(outer.get());
  cmdInit(inner, CMD_LOOP);
  inner->loop.repeatCount = 3;
  Cmd* x = cmdLoopPush(inner);
  cmdInit(x, CMD_GET_TIME);
  Cmd* empty = cmdLoopPush(outer.get());
  cmdInit(empty, CMD_LOOP);
  Cmd* rp = cmdLoopPush(outer.get());
  cmdInit(rp, CMD_RECV_PERSISTENT);
  rp->reportResult = 0;
  std::vector<Expected> e;
  expectedResults(*outer.get(), e);
  std::vector<uint32_t> types;
  for (auto& v : e) types.push_back(v.type);
  std::vector<uint32_t> pass = {CMD_LOOP, CMD_GET_TIME, CMD_GET_TIME, CMD_GET_TIME, CMD_LOOP, CMD_RECV_PERSISTENT};
  std::vector<uint32_t> want = {CMD_LOOP};
  want.insert(want.end(), pass.begin(), pass.end());
  want.insert(want.end(), pass.begin(), pass.end());
  EXPECT_EQ(types, want);
  EXPECT_TRUE(e.back().report);
}

TEST(Controller, AgentCreatedSocketIdsComeFromResults) {
  StandIn ag;
  ag.serve([&](StandIn& s, const Got& g) {
    if (g.type == CMD_ACCEPT)
      s.result(
          g.sid, CMD_ACCEPT, E_OK, 0, [](Res& r) { r.accept.socketId = 0x80000000u; }, 0x80000000u);
    else
      s.result(g.sid, g.type, E_OK);
  });
  Controller c(0);
  Agent& a = c.connect(ag.endpoint(), 2);
  uint32_t sid = a.newSocketId();
  EXPECT_THROW(a.send(0x80000000u, cmdGetTimeOf(), nullptr), CtlError);  // not created by the agent yet
  auto r = c.call(a, sid, cmdAcceptOf(), 5);
  ASSERT_EQ((*r)->accept.socketId, 0x80000000u);
  EXPECT_TRUE(a.knows(0x80000000u));
  auto t = c.call(a, 0x80000000u, cmdGetTimeOf(), 5);
  EXPECT_EQ((*t)->status, E_OK);
  auto got = ag.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].sid, 0x80000000u);
  EXPECT_EQ(got[1].announced, LM_MSG_SID_NONE);  // the agent made it: no announcement
}

TEST(Controller, ClosedSocketTakesNoMoreCommands) {
  StandIn ag;
  ag.serve([&](StandIn& s, const Got& g) { s.result(g.sid, g.type, E_OK); });
  Controller c(0);
  Agent& a = c.connect(ag.endpoint(), 2);
  uint32_t sid = a.newSocketId();
  c.call(a, sid, cmdCloseSocketOf(3), 5);
  try {
    a.send(sid, cmdGetTimeOf(), nullptr);
    FAIL() << "command on a closed socket was sent";
  } catch (const CtlError& e) {
    EXPECT_STREQ(e.what(), ("agent " + ag.endpoint() + ": socket id 0 was closed; it takes no more commands").c_str());
  }
  EXPECT_NE(a.newSocketId(), sid);  // ids are not reused on one connection
  // An id the caller picked is not handed out later (it would be announced twice).
  c.call(a, 7, cmdGetTimeOf(), 5);
  EXPECT_EQ(a.newSocketId(), 8u);
  EXPECT_THROW(a.send(65536, cmdGetTimeOf(), nullptr), CtlError);
}

TEST(Controller, LinkLossFailsPendingCommands) {
  StandIn ag;
  ag.serve([&](StandIn& s, const Got& g) {
    s.result(g.sid, g.type, E_OK);
    s.hangUp();
  });
  Controller c(0);
  Agent& a = c.connect(ag.endpoint(), 2);
  Seen first, second;
  uint32_t sid = a.newSocketId();
  a.send(sid, cmdGetTimeOf(), first.fn());
  a.send(sid, cmdGetTimeOf(), second.fn());
  c.runUntil([&] { return a.pending() == 0; }, 5, "test");
  EXPECT_EQ(first.what, std::vector<std::string>{"E_OK"});
  ASSERT_EQ(second.what.size(), 1u);
  EXPECT_EQ(second.what[0], "link: link to agent " + ag.endpoint() + " lost: the agent closed the connection");
  EXPECT_FALSE(a.up());
  EXPECT_THROW(a.send(sid, cmdGetTimeOf(), nullptr), CtlError);
}

TEST(Controller, BrokenStreamAndUnexpectedResults) {
  StandIn ag;
  ag.serve([&](StandIn& s, const Got& g) {
    s.result(7, CMD_GET_TIME, E_OK);  // for a socket with nothing pending
    s.result(g.sid, g.type, E_OK);
    s.raw({0x02, 0, 0, 0, 0});  // not a link message
  });
  Controller c(0);
  int unexpected = 0;
  c.onUnexpected = [&](Agent&, uint32_t sid, const Result&) {
    EXPECT_EQ(sid, 7u);
    ++unexpected;
  };
  Agent& a = c.connect(ag.endpoint(), 2);
  auto r = c.call(a, a.newSocketId(), cmdGetTimeOf(), 5);
  EXPECT_EQ((*r)->status, E_OK);
  c.runUntil([&] { return !a.up(); }, 5, "test");
  EXPECT_EQ(unexpected, 1);
  EXPECT_EQ(a.failure(), "link to agent " + ag.endpoint() + " broken: not a link message (version 2, length 0)");
}

TEST(Controller, ResultOfAnotherKindBreaksTheLink) {
  StandIn ag;
  ag.serve([&](StandIn& s, const Got& g) { s.result(g.sid, CMD_BIND, E_OK); });  // whatever was asked
  Controller c(0);
  Agent& a = c.connect(ag.endpoint(), 2);
  Seen t, u;
  uint32_t sid = a.newSocketId();
  a.send(sid, cmdGetTimeOf(), t.fn());      // no body expected: taken as it is
  a.send(sid, cmdGetUserInfoOf(), u.fn());  // a body expected: refused
  c.runUntil([&] { return a.pending() == 0; }, 5, "test");
  EXPECT_EQ(t.what, std::vector<std::string>{"E_OK"});
  ASSERT_EQ(u.what.size(), 1u);
  EXPECT_EQ(u.what[0],
            "link: link to agent " + ag.endpoint() + " broken: CMD_BIND answered CMD_GET_USER_INFO on socket 0");
}

TEST(Controller, TimeOutAndUnreachable) {
  StandIn ag;
  ag.serve([](StandIn&, const Got&) {});  // answers nothing
  Controller c(0);
  Agent& a = c.connect(ag.endpoint(), 2);
  try {
    c.call(a, a.newSocketId(), cmdGetTimeOf(), 0.3);
    FAIL() << "no time-out";
  } catch (const CtlError& e) {
    EXPECT_STREQ(e.what(),
                 ("time-out: no result from the agents for 0.3 s while waiting for the result of CMD_GET_TIME from " +
                  ag.endpoint())
                     .c_str());
  }
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t l = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
  std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  try {
    c.connect(endpoint, 2);
    FAIL() << "connected to nothing";
  } catch (const CtlError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot reach agent " + endpoint + ": Connection refused");
  }
  close(fd);
  EXPECT_THROW(parseEndpoint("127.0.0.1:0", 51234), CtlError);
  EXPECT_THROW(parseEndpoint(":5", 51234), CtlError);
  EXPECT_EQ(parseEndpoint("127.0.0.1", 51234).text(), "127.0.0.1:51234");
}

TEST(Controller, ClockServerEchoesAndStampsEveryRequest) {
  // The clock server on a port of its own (any free one), asked directly.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &l);
  uint16_t port = ntohs(a.sin_port);
  close(probe);
  Controller c(port);
  std::string why;
  ASSERT_TRUE(c.startClockServer(&why)) << why;

  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint64_t now = ctlClockNow();
  uint32_t secs = uint32_t(now / 1000000) + 2;  // the agent's clock runs 2 s ahead
  uint8_t req[14] = {0x02,          0, 0, 0,    9,   0x8B, uint8_t(secs >> 24), uint8_t(secs >> 16), uint8_t(secs >> 8),
                     uint8_t(secs), 0, 0, 0x30, 0x39};
  sendto(u, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint8_t junk[3] = {0x03, 1, 2};  // not a request: no answer
  sendto(u, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint8_t rep[64];
  ssize_t n = -1;
  c.runUntil(
      [&] {
        n = recv(u, rep, sizeof rep, MSG_DONTWAIT);
        return n >= 0;
      },
      5, "test");
  ASSERT_EQ(n, 23);
  EXPECT_EQ(std::vector<uint8_t>(rep, rep + 6), (std::vector<uint8_t>{0x03, 0, 0, 0, 18, 0x8B}));
  EXPECT_EQ(0, std::memcmp(rep + 6, req + 6, 8));  // the request's time, echoed
  EXPECT_EQ(rep[14], 0x88);
  uint64_t t = 0;
  for (int i = 15; i < 23; ++i) t = t << 8 | rep[i];
  EXPECT_LT(t > now ? t - now : now - t, 1000000u);
  c.runFor(0.1);
  EXPECT_EQ(recv(u, rep, sizeof rep, MSG_DONTWAIT), -1);  // nothing for the junk

  // A request answered late (the controller was busy) carries the time of
  // the middle of its wait: the agent takes the reply's time as that of the
  // middle of its round trip.
  uint64_t sent = ctlClockNow();
  sendto(u, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  poll(nullptr, 0, 200);
  uint64_t served = ctlClockNow();
  c.runUntil(
      [&] {
        n = recv(u, rep, sizeof rep, MSG_DONTWAIT);
        return n >= 0;
      },
      5, "test");
  ASSERT_EQ(n, 23);
  t = 0;
  for (int i = 15; i < 23; ++i) t = t << 8 | rep[i];
  EXPECT_GT(t, sent + 50000) << "not the time it came in";
  EXPECT_LT(t + 50000, served) << "not the time it was answered";
  close(u);
}

TEST(Controller, ViewFormReadsReceiveResultsInPlace) {
  StandIn ag;
  ag.serve([&](StandIn& s, const Got& g) {
    // A Loop of two fetches: its result, a datagram's result, a refusal.
    s.result(g.sid, CMD_LOOP, E_OK);
    s.result(g.sid, CMD_RECV_FETCH, E_OK, 0, [](Res& r) {
      r.endTime = 77;
      r.recv.received = 3;
      ResRecvPart* p = resRecvPushPart(&r.recv, RES_RECV_PART_DATA);
      bufAppendMem(&p->data, "abc", 3);
    });
    s.result(g.sid, CMD_RECV_FETCH, E_INVAL);
  });
  Controller c(0);
  Agent& a = c.connect(ag.endpoint(), 2);
  Command loop(CMD_LOOP);
  loop->loop.repeatCount = 2;
  cmdInit(cmdLoopPush(loop.get()), CMD_RECV_FETCH);
  std::vector<std::string> seen;
  a.send(
      a.newSocketId(), loop,
      [&](const Outcome& o) {
        ASSERT_NE(o.view, nullptr);
        std::string what = std::to_string(o.element) + " " + errorStr(o.view->status);
        if (o.view->type == CMD_RECV_FETCH && o.view->partCount)
          what += " " + std::string(o.view->parts[0].data.begin(), o.view->parts[0].data.end()) + " at " +
                  std::to_string(o.view->endTime);
        // A failure carries the decoded result too, for its error text.
        if (!o.ok()) what += o.result ? " (decoded)" : " (no result)";
        seen.push_back(what);
      },
      Form::view);
  c.runUntil([&] { return a.pending() == 0; }, 5, "test");
  EXPECT_EQ(seen, (std::vector<std::string>{"-1 E_OK", "0 E_OK abc at 77", "1 E_INVAL (decoded)"}));
}
