// Socket lifecycle commands: create, bind, connect, accept, options, close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "codec/msgencoder.h"
#include "engine/vxecontext.h"
#include "harness.h"
#include "runtime/address.h"
#include "runtime/scheduler.h"
#include "runtime/socket.h"

using namespace eh;

namespace {
// Queues a CreateSocket of the given kind on the socket id and returns without waiting; callers
// count results with waitResults.
void create(Engine& e, uint32_t sid, uint32_t kind) {
  Command c(CMD_CREATE_SOCKET);
  c->createSocket.socketKind = kind;
  e.send(sid, c);
}
// Port 0 lets the system choose a port, which the Bind result reports in res.bind.port; listen set
// to 1 asks the socket to listen after binding.
void bindTo(Engine& e, uint32_t sid, uint16_t port, bool listen) {
  Command b(CMD_BIND);
  setAddress(b->bind.address, "127.0.0.1", port);
  b->bind.listen = listen ? 1 : 0;
  e.send(sid, b);
}
void connectTo(Engine& e, uint32_t sid, uint16_t port) {
  Command c(CMD_CONNECT);
  setAddress(c->connect.address, "127.0.0.1", port);
  e.send(sid, c);
}
void closeWith(Engine& e, uint32_t sid, uint32_t mode) {
  Command c(CMD_CLOSE_SOCKET);
  c->closeSocket.closeMode = mode;
  e.send(sid, c);
}
// The bytes go as one data part of a single Send, so the peer should read them in this order.
void sendBytes(Engine& e, uint32_t sid, const std::vector<uint8_t>& bytes) {
  Command s(CMD_SEND);
  SendPart* p = cmdSendPushPart(s.get(), SEND_PART_DATA);
  bufAppendMem(&p->data, bytes.data(), uint32_t(bytes.size()));
  e.send(sid, s);
}
// Gives -1 when the id has no context or its context holds no socket, so tests can read options
// straight from the descriptor.
int fdOf(Engine& e, uint32_t sid) {
  VxeContext* c = e.context(sid);
  return c && c->socket ? c->socket->descriptor : -1;
}
// A connected stream socket id: agent connects to a test listener.
Fd connected(Engine& e, uint32_t sid, size_t resultsBefore) {
  uint16_t port;
  Fd l = tcpListen(&port);
  // The listener only has to live until the agent's connection is accepted; it closes when this
  // helper returns, while the accepted peer is handed back.
  create(e, sid, SOCK_KIND_TCP4);
  connectTo(e, sid, port);
  // Create and Connect each answer once, so this waits for two results past those already queued;
  // connected(e, 2, 2) waits for 4.
  e.waitResults(resultsBefore + 2);
  Fd peer;
  // The accept is polled without blocking between pumps, because the agent's connect only
  // progresses while the engine runs; after 2000 ms without a connection peer.fd stays negative,
  // which callers assert against.
  e.pumpUntil(
      [&] {
        peer = tcpAcceptNb(l.fd);
        return peer.fd >= 0;
      },
      2000);
  return peer;
}
}  // namespace

TEST(Socket, CreateSocketKindsAndThePairCount) {
  Engine e;
  e.open(1);
  e.open(2);
  create(e, 1, SOCK_KIND_TCP4);
  create(e, 1, SOCK_KIND_UDP4);  // replaces the first
  // Kind 9 is no known socket kind, so id 2 is answered E_NOTSUPPORTED and gets no socket.
  create(e, 2, 9);
  ASSERT_EQ(e.waitResults(3), 3u);
  EXPECT_EQ(e.resultsFor(1)[0]->status(), E_OK);
  EXPECT_EQ(e.resultsFor(1)[1]->status(), E_OK);
  EXPECT_EQ(e.resultsFor(2)[0]->status(), E_NOTSUPPORTED);
  // Only id 1 holds a socket here; this count of 2 is what the close and the end of its engine
  // bring back to 0 below.
  EXPECT_EQ(e.sched->pairCount, 2u);
  VxeContext* c = e.context(1);
  ASSERT_TRUE(c && c->socket);
  EXPECT_EQ(socketGetType(c->socket), uint32_t(SOCK_TYPE_DGRAM));
  EXPECT_EQ(c->socket->nonblocking, 1u);
  closeWith(e, 1, CLOSE_MODE_ABORT);
  ASSERT_EQ(e.waitResults(4), 4u);
  // The Close result arrives before the id's engine has ended, so the engine is given turns before
  // idInUse and pairCount are checked.
  e.pump(10);
  // The close takes back one raise, the end of the id's engine the other.
  EXPECT_FALSE(e.idInUse(1));
  EXPECT_EQ(e.sched->pairCount, 0u);
}

TEST(Socket, BindWithPortZeroListensAndAcceptsConnections) {
  Engine e;
  e.open(1);
  create(e, 1, SOCK_KIND_TCP4);
  bindTo(e, 1, 0, true);
  ASSERT_EQ(e.waitResults(2), 2u);
  ASSERT_EQ(e.results[1]->status(), E_OK);
  // The port comes from the Bind result, since the system chose it.
  const uint16_t port = e.results[1]->res.bind.port;
  ASSERT_NE(port, 0);
  Command acc(CMD_ACCEPT);
  e.send(1, acc);
  e.pump(20);
  // Accept stays pending without a result until a client connects; only Create and Bind have
  // answered.
  EXPECT_EQ(e.results.size(), 2u);  // waits for a connection
  Fd peer = tcpConnect(port);
  ASSERT_EQ(e.waitResults(3), 3u);
  const Result& a = *e.results[2];
  ASSERT_EQ(a.status(), E_OK);
  const uint32_t newId = a.res.accept.socketId;
  // Ids handed out by Accept have the top bit set, which keeps them apart from the ids the test
  // opens.
  EXPECT_EQ(newId & 0x80000000u, 0x80000000u);
  EXPECT_EQ(a.msg.announcedSocketId, newId);  // the result announces the new id
  EXPECT_STREQ(addressGetAddrStr(a.res.accept.remoteAddress), "127.0.0.1");
  // Commands on the new id run on the accepted connection ...
  e.pump(10);
  // The new id was never opened by the test; it is usable because the Accept result announced it.
  sendBytes(e, newId, {1, 2, 3});
  ASSERT_EQ(e.waitResults(4), 4u);
  EXPECT_EQ(e.results[3]->msg.socketId, newId);
  std::vector<uint8_t> got;
  e.pumpUntil(
      [&] {
        readAvailable(peer.fd, &got);
        return got.size() >= 3;
      },
      2000);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  // ... while the listening id accepts again.
  e.send(1, acc);
  Fd second = tcpConnect(port);
  ASSERT_EQ(e.waitResults(5), 5u);
  EXPECT_EQ(e.results[4]->msg.socketId, 1u);
  EXPECT_NE(e.results[4]->res.accept.socketId, newId);
}

TEST(Socket, AcceptOnASocketThatDoesNotListen) {
  Engine e;
  e.open(1);
  create(e, 1, SOCK_KIND_TCP4);
  Command acc(CMD_ACCEPT);
  e.send(1, acc);
  ASSERT_EQ(e.waitResults(2), 2u);
  // A socket that was never bound with listen cannot accept, and the command is answered E_INVAL.
  EXPECT_EQ(e.results[1]->status(), E_INVAL);
}

// The failed listen does not fail the Bind, but its account goes to the
// trace file when the result is prepared.
TEST(Socket, BindListenOnADatagramSocketStillSucceeds) {
  Engine e;
  e.open(1);
  create(e, 1, SOCK_KIND_UDP4);
  bindTo(e, 1, 0, true);
  ASSERT_EQ(e.waitResults(2), 2u);
  EXPECT_EQ(e.results[1]->status(), E_OK);
  EXPECT_EQ(e.results[1]->errorText(), "");
  EXPECT_NE(e.results[1]->res.bind.port, 0);
  // The engine writes its trace to ctx.stream; flushing and rewinding lets the test read back the
  // whole text, compared here byte for byte.
  fflush(e.ctx.stream);
  rewind(e.ctx.stream);
  std::string trace;
  for (int ch; (ch = fgetc(e.ctx.stream)) != EOF;) trace += char(ch);
  EXPECT_EQ(trace, "\n\nLast error: E_OPNOTSUPP\nFunction: socketListen\nLast OS error: " + std::to_string(EOPNOTSUPP) +
                       "\nOS function: listen\nTrace: \n");
}

TEST(Socket, ConnectSucceedsOrReportsTheRefusal) {
  Engine e;
  e.open(1);
  e.open(2);
  uint16_t port;
  Fd l = tcpListen(&port);
  create(e, 1, SOCK_KIND_TCP4);
  connectTo(e, 1, port);
  create(e, 2, SOCK_KIND_TCP4);
  // Nothing listens on this port, so the connection is refused.
  connectTo(e, 2, unusedPort());
  ASSERT_EQ(e.waitResults(4), 4u);
  EXPECT_EQ(e.resultsFor(1)[1]->status(), E_OK);
  const Result& refused = *e.resultsFor(2)[1];
  const std::string text = refused.errorText();
  EXPECT_NE(refused.res.osError, 0);
#ifdef VX_TEST_UNDER_EMULATOR
  // The emulator hands over the host's error number: its status is unknown.
  if (refused.status() == E_UNKNOWN) {
    EXPECT_NE(text.find("\n      OS call:   pending socket error"), std::string::npos) << text;
    return;
  }
#endif
  EXPECT_EQ(refused.status(), E_CONNREFUSED);
  // A refusal may show up after connect returned in progress, read as the pending socket error in
  // the continuation state, or straight from the connect call; either account is accepted.
  const bool underWay = text.find("\n      Function:  vxeCmdConnectContState\n      OS call:   pending socket error") !=
                        std::string::npos;
  const bool atOnce = text.find("\n      OS call:   connect") != std::string::npos;
  EXPECT_TRUE(underWay || atOnce) << text;
  // rfind with position 0 matches only at the start, so the text must begin with the refusal's
  // cause.
  EXPECT_EQ(text.rfind(errorStrCause(E_CONNREFUSED), 0), 0u) << text;
}

// A SetSockOpt envelope with option ids as given (the record encoder only
// writes the known ones).
std::vector<uint8_t> rawSetSockOpt(const std::vector<std::pair<uint8_t, uint32_t>>& opts) {
  // The envelope is encoded by hand, as a struct keyed by the command id holding a true flag and a
  // list of one-field structs keyed by option id, so unknown ids such as 99 can be sent.
  Buf b;
  bufInit(&b);
  {
    MsgStackEncoder enc(&b);
    MsgEncoder* m = enc.get();
    msgEncodeStructBegin(m, CMD_SET_SOCK_OPT);
    msgEncodeBool(m, 1);
    msgEncodeListBegin(m, uint32_t(opts.size()));
    for (auto& o : opts) {
      msgEncodeStructBegin(m, o.first);
      msgEncodeUInt32(m, o.second);
      msgEncodeStructEnd(m);
    }
    // The encoder sits in its own block, so it has gone out of scope before the buffer is copied
    // and released.
    msgEncodeStructEnd(m);
  }
  std::vector<uint8_t> v(bufGetData(&b), bufGetData(&b) + bufGetLength(&b));
  bufCleanup(&b);
  return v;
}

TEST(Socket, SetSockOptAppliesEveryEntryAndAnswersTheLast) {
  Engine e;
  e.open(1);
  e.open(2);
  create(e, 1, SOCK_KIND_UDP4);
  create(e, 2, SOCK_KIND_TCP4);
  // TCP_NODELAY fails on a datagram socket; the walk goes on and answers the last.
  e.sendRaw(1, rawSetSockOpt({{SOCK_OPT_TCP_NODELAY, 1}, {SOCK_OPT_MCAST_TTL, 0x101}, {SOCK_OPT_RCVBUF, 40000}}));
  // Here the failing node delay is last, so this answer fails even though the receive buffer was
  // set.
  e.sendRaw(1, rawSetSockOpt({{SOCK_OPT_RCVBUF, 40000}, {SOCK_OPT_TCP_NODELAY, 1}}));
  // 1, 99, 2: the unknown option is dropped, 1 and 2 applied.
  e.sendRaw(2, rawSetSockOpt({{SOCK_OPT_TCP_NODELAY, 1}, {99, 7}, {SOCK_OPT_SNDBUF, 50000}}));
  Command empty(CMD_SET_SOCK_OPT);
  // A SetSockOpt with no entries is answered E_OK.
  e.send(2, empty);
  ASSERT_EQ(e.waitResults(6), 6u);
  auto r1 = e.resultsFor(1), r2 = e.resultsFor(2);
  EXPECT_EQ(r1[1]->status(), E_OK);
  EXPECT_NE(r1[2]->status(), E_OK);
  EXPECT_EQ(r2[1]->status(), E_OK);
  EXPECT_EQ(r2[2]->status(), E_OK);
  int fd = fdOf(e, 1);
  unsigned char ttl = 0;
  socklen_t tlen = sizeof ttl;
  getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &tlen);
  EXPECT_EQ(ttl, 1);  // the low 8 bits of 0x101
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
  // The kernel may grant more than was asked for a buffer, so only a lower bound is checked.
  EXPECT_GE(v, 40000);
  fd = fdOf(e, 2);
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_EQ(v, 1);
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len);
  EXPECT_GE(v, 50000);
}

TEST(Socket, CloseDatagramAtOnceAndStreamAbortResets) {
  Engine e;
  e.open(1);
  create(e, 1, SOCK_KIND_UDP4);
  // A datagram socket has no stream to drain, so its graceful close is answered at once.
  closeWith(e, 1, CLOSE_MODE_GRACEFUL);
  ASSERT_EQ(e.waitResults(2), 2u);
  EXPECT_EQ(e.results[1]->status(), E_OK);
  e.open(2);
  Fd peer = connected(e, 2, 2);
  ASSERT_GE(peer.fd, 0);
  closeWith(e, 2, CLOSE_MODE_ABORT);
  // Results so far: Create and Close on id 1, then Create and Connect on id 2, and the abort's
  // answer as the fifth.
  ASSERT_EQ(e.waitResults(5), 5u);
  EXPECT_EQ(e.results[4]->status(), E_OK);
  uint8_t b;
  ssize_t n = 0;
  e.pumpUntil(
      [&] {
        // An aborting close resets the connection, so the peer's read fails with ECONNRESET rather
        // than seeing an end of stream.
        n = recv(peer.fd, &b, 1, MSG_DONTWAIT);
        return n >= 0 || errno != EAGAIN;
      },
      2000);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST(Socket, GracefulCloseShutsDownAndDrainsUntilThePeerEnds) {
  for (uint32_t mode : {CLOSE_MODE_GRACEFUL, CLOSE_MODE_GRACEFUL_TIMED}) {
    Engine e;
    e.open(1);
    Fd peer = connected(e, 1, 0);
    ASSERT_GE(peer.fd, 0);
    closeWith(e, 1, mode);
    // The agent's end of stream arrives, but the close waits for the peer's.
    std::vector<uint8_t> got;
    bool open = true;
    e.pumpUntil(
        [&] {
          // readAvailable returns false once the peer reads an end of stream, which is the agent's
          // shutdown of its sending side.
          open = readAvailable(peer.fd, &got);
          return !open;
        },
        2000);
    EXPECT_FALSE(open) << mode;
    e.pump(50);
    // Only Create and Connect have answered; the close stays open until the peer ends its side.
    EXPECT_EQ(e.results.size(), 2u) << mode;
    // Data the peer still sends is drained; then its end of stream ends the close.
    send(peer.fd, "late bytes", 10, 0);
    e.pump(20);
    shutdown(peer.fd, SHUT_WR);
    ASSERT_EQ(e.waitResults(3), 3u) << mode;
    EXPECT_EQ(e.results[2]->status(), E_OK);
    // After the close answers, the engine needs turns to end before the id is free.
    e.pump(10);
    EXPECT_FALSE(e.idInUse(1));
  }
}

TEST(Socket, GracefulCloseAfterAReceiveShutsDownOnlyAfterTheDrain) {
  Engine e;
  e.open(1);
  Fd peer = connected(e, 1, 0);
  ASSERT_GE(peer.fd, 0);
  Command r(CMD_RECV);
  cmdRecvPushPart(r.get(), RECV_PART_DATA)->length = 4;
  e.send(1, r);
  send(peer.fd, "abcd", 4, 0);
  // Three results: Create, Connect and the receive of the four bytes.
  ASSERT_EQ(e.waitResults(3), 3u);
  ASSERT_EQ(e.results[2]->status(), E_OK);
  closeWith(e, 1, CLOSE_MODE_GRACEFUL);
  std::vector<uint8_t> got;
  bool open = true;
  e.pump(100);
  open = readAvailable(peer.fd, &got);
  // While the peer still sends nothing and stays open, the agent has not shut down its side, so
  // the peer still reads no end of stream.
  EXPECT_TRUE(open);  // no shutdown before the peer's end of stream
  shutdown(peer.fd, SHUT_WR);
  ASSERT_EQ(e.waitResults(4), 4u);
  EXPECT_EQ(e.results[3]->status(), E_OK);
  e.pumpUntil(
      [&] {
        open = readAvailable(peer.fd, &got);
        return !open;
      },
      2000);
  EXPECT_FALSE(open);
  // The agent sent no data, so the peer reads only the end of stream.
  EXPECT_TRUE(got.empty());
}

// A wait the demultiplexer cannot take (a descriptor of 1024 or above ends
// in E_BADF) ends its command at once with the full account, whether or not
// a time-out was set; the socket id goes on, or ends after a CloseSocket.
TEST(Socket, WaitThatCannotBeRegisteredEndsTheCommandAtOnce) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The soft limit is raised so a descriptor of 1500 can exist; if the hard limit is lower, the
  // duplication below fails and the test is skipped.
  if (lim.rlim_cur < 1600 && lim.rlim_max >= 1600) {
    lim.rlim_cur = 1600;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto receive = [](uint32_t timeout) {
    auto c = std::make_unique<Command>(CMD_RECV);
    cmdRecvPushPart(c->get(), RECV_PART_DATA)->length = 10;
    (*c)->recv.timeout = timeout;
    return c;
  };
  auto close = [](uint32_t mode) {
    auto c = std::make_unique<Command>(CMD_CLOSE_SOCKET);
    (*c)->closeSocket.closeMode = mode;
    return c;
  };
  struct Case {
    const char* what;
    bool stream;
    std::unique_ptr<Command> cmd;
    bool idEnds;
  } cases[] = {
      {"receive with a 3 s time-out", false, receive(3000), false},
      {"receive without a time-out", false, receive(VXE_TIMEOUT_NONE), false},
      {"close of a stream, 60 s limit", true, close(CLOSE_MODE_GRACEFUL_TIMED), true},
      {"close of a stream, no limit", true, close(CLOSE_MODE_GRACEFUL), true},
  };
  const std::string account = std::string(errorStrCause(E_BADF)) + "\n      Function:  dmplexerAddSocketEvent";
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    Engine e;
    e.open(1);
    Fd peer;
    if (k.stream) {
      peer = connected(e, 1, 0);
      ASSERT_GE(peer.fd, 0);
    } else {
      create(e, 1, SOCK_KIND_UDP4);
      bindTo(e, 1, 0, false);
    }
    // For a datagram case the two results are Create and Bind; for a stream case, Create and
    // Connect.
    ASSERT_EQ(e.waitResults(2), 2u);
    // The socket moves to a descriptor select cannot watch.
    VxeContext* c = e.context(1);
    ASSERT_NE(c, nullptr);
    const int high = fcntl(c->socket->descriptor, F_DUPFD, 1500);
    if (high < 0) GTEST_SKIP() << "no descriptor above 1024: " << strerror(errno);
    ::close(c->socket->descriptor);
    c->socket->descriptor = high;
    const int64_t t0 = nowMs();
    e.send(1, *k.cmd);
    Command t(CMD_GET_TIME);
    e.send(1, t);
    ASSERT_GE(e.waitResults(3, 2500), 3u);
    // With the 3 s time-out, a result only after the time-out would exceed this 1500 ms bound.
    EXPECT_LT(nowMs() - t0, 1500) << "at once, not after the time-out";
    EXPECT_EQ(e.results[2]->status(), E_BADF);
    EXPECT_EQ(e.results[2]->errorText(), account);
    e.pump(20);
    EXPECT_EQ(e.idInUse(1), !k.idEnds);
    // When the id ends with the close, the GetTime behind it is never answered, leaving 3 results
    // instead of 4.
    EXPECT_EQ(e.results.size(), k.idEnds ? 3u : 4u) << "the next command runs";
  }
}

// A peer that never stops sending: the drain takes turns with the others
// (another socket id is answered), goes on until the peer ends, and ends
// with the link like any waiting command.
TEST(Socket, GracefulCloseAgainstAPeerThatKeepsSendingYields) {
  for (bool peerEnds : {true, false}) {
    SCOPED_TRACE(peerEnds ? "the peer ends at last" : "the link goes first");
    Engine e;
    e.open(1);
    e.open(2);
    Fd peer = connected(e, 1, 0);
    ASSERT_GE(peer.fd, 0);
    std::atomic<bool> stop{false};
    // The flood sends without blocking, waits 100 µs whenever the buffer is full, and stops on
    // stop or on any other send error; MSG_NOSIGNAL keeps a broken connection from raising
    // SIGPIPE.
    std::thread flood([&] {
      std::vector<uint8_t> chunk(1 << 16, 0x5A);
      while (!stop) {
        if (send(peer.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        usleep(100);
      }
    });
    closeWith(e, 1, CLOSE_MODE_GRACEFUL);
    e.pump(50);
    for (int i = 0; i < 3; ++i) {
      Command t(CMD_GET_TIME);
      const size_t before = e.resultsFor(2).size();
      e.send(2, t);
      EXPECT_TRUE(e.pumpUntil([&] { return e.resultsFor(2).size() > before; }, 1000));
    }
    // Only Create and Connect have answered on id 1, because the flood never lets the drain see an
    // end of stream.
    EXPECT_EQ(e.resultsFor(1).size(), 2u) << "the close still drains";
    if (peerEnds) {
      stop = true;
      flood.join();
      shutdown(peer.fd, SHUT_WR);
      EXPECT_TRUE(e.pumpUntil([&] { return e.resultsFor(1).size() == 3u; }, 5000));
      EXPECT_FALSE(e.idInUse(1));
    } else {
      testing::internal::CaptureStdout();
      e.abortAll();
      fflush(stdout);
      // abortAll ends every waiting command with E_INTR and prints its account to standard output,
      // captured here to find id 1's line.
      EXPECT_NE(testing::internal::GetCapturedStdout().find("E_INTR. socketId = 1 [0x1]"), std::string::npos);
      EXPECT_EQ(e.flowCount(), 0u);
      // The flood is stopped only after the abort, so the drain was still busy when the link went.
      stop = true;
      flood.join();
    }
  }
}
