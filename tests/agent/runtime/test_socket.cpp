// The socket wrapper on real loopback sockets: enumeration mappings, the
// error accounts of OS failures, connect translation, accept, gather sends
// and scatter receives over buffer lists, options, and abortive delete.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>

#include "iohelp.h"
#include "memfault.h"
#include "runtime/dmplexer.h"
#include "runtime/socketglobal.h"

using namespace iotest;

namespace {

// Waits (select) until the descriptor is writable or readable; false on time-out.
bool waitFd(int fd, bool forWrite, int ms = 5000) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  // The time-out is split into whole seconds and microseconds, so 5000 ms becomes {5, 0} and 1500
  // ms becomes {1, 500000}.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  // Only one descriptor is in the set, so a result of 1 means it is ready. A time-out gives 0 and
  // an error gives -1, and both yield false.
  return select(fd + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv) == 1;
}

using SocketOpt = SocketTest;
using SocketBuf = SocketTest;

}  // namespace

// Each wrapper enumeration must round-trip through its OS constant in both directions. Values
// outside the tables are also pinned to the fallback each mapping returns.
TEST(SocketConsts, MappingsUseTheOsConstants) {
  struct Row {
    int (*to)(uint32_t);
    uint32_t (*from)(int);
    uint32_t value;
    int os;
  };
  const Row rows[] = {
      {socketCommDomainToOs, socketCommDomainFromOs, SOCK_DOMAIN_UNIX, AF_UNIX},
      {socketCommDomainToOs, socketCommDomainFromOs, SOCK_DOMAIN_INET, AF_INET},
      {socketCommDomainToOs, socketCommDomainFromOs, SOCK_DOMAIN_INET6, AF_INET6},
      {socketTypeToOs, socketTypeFromOs, SOCK_TYPE_STREAM, SOCK_STREAM},
      {socketTypeToOs, socketTypeFromOs, SOCK_TYPE_DGRAM, SOCK_DGRAM},
      {socketProtocolToOs, socketProtocolFromOs, SOCK_PROTO_DEFAULT, 0},
      {shutdownTypeToOs, shutdownTypeFromOs, SOCK_SHUT_RECV, SHUT_RD},
      {shutdownTypeToOs, shutdownTypeFromOs, SOCK_SHUT_SEND, SHUT_WR},
      {shutdownTypeToOs, shutdownTypeFromOs, SOCK_SHUT_BOTH, SHUT_RDWR},
  };
  // Each row is checked both ways. The wrapper value is streamed into the failure message so that
  // a broken row can be identified.
  for (const Row& r : rows) {
    EXPECT_EQ(r.to(r.value), r.os) << r.value;
    EXPECT_EQ(r.from(r.os), r.value) << r.value;
  }
  // Values outside the tables.
  EXPECT_EQ(socketCommDomainToOs(0), 65535);
  // An unknown domain maps to 65535 rather than 0, while unknown types and protocols map to 0.
  EXPECT_EQ(socketCommDomainToOs(4), 65535);
  EXPECT_EQ(socketCommDomainFromOs(AF_PACKET), 0u);
  EXPECT_EQ(socketTypeToOs(3), 0);
  EXPECT_EQ(socketTypeFromOs(SOCK_RAW), 0u);
  // Protocol values 2 and 3 are accepted by socketCreate further down, yet they map to the OS
  // default 0 here.
  EXPECT_EQ(socketProtocolToOs(2), 0);
  EXPECT_EQ(socketProtocolToOs(3), 0);
  EXPECT_EQ(socketProtocolFromOs(IPPROTO_TCP), 0u);
  // Unlike the other mappings, an unknown shutdown value falls back to SHUT_RD instead of 0,
  // whether it is 0 or far out of range like 99.
  EXPECT_EQ(shutdownTypeToOs(0), SHUT_RD);
  EXPECT_EQ(shutdownTypeToOs(99), SHUT_RD);
  EXPECT_EQ(shutdownTypeFromOs(42), 0u);
}

TEST(SocketGlobal, InitAndCleanupClearTheContext) {
  // The context is prefilled with non-OK values so the test can see that init overwrites every
  // field it reports.
  ErrorContext ctx{nullptr, E_IO, "x", 5, "y"};
  EXPECT_EQ(socketGlobalInit(&ctx), E_OK);
  EXPECT_CTX(ctx, E_OK, nullptr, 0, nullptr);
  ctx.status = E_IO;
  EXPECT_EQ(socketGlobalCleanup(&ctx), E_OK);
  EXPECT_EQ(ctx.status, E_OK);
  // The OS-error query returns whatever errno currently holds.
  errno = EPIPE;
  EXPECT_EQ(socketGlobalGetOsError(), EPIPE);
}

// An object made without a descriptor starts at -1 with all enumeration fields zero. socketCreate
// validates every argument before touching the OS and refuses a second create on an open
// descriptor.
TEST_F(SocketTest, NewNoCreateAndCreateArguments) {
  Socket* s = nullptr;
  ASSERT_EQ(socketNewNoCreate(&s), E_OK);
  own(s);
  EXPECT_EQ(s->descriptor, -1);
  // The five fields are checked together through their sum.
  EXPECT_EQ(s->domain + s->type + s->protocol + s->listening + s->nonblocking, 0u);

  struct Case {
    uint32_t domain, type, protocol;
  };
  // Each case keeps two arguments valid and puts the third just outside its range: domain 0 or 4,
  // type 0 or 3, protocol 0 or 4.
  const Case bad[] = {{0, 1, 1}, {4, 1, 1}, {2, 0, 1}, {2, 3, 1}, {2, 1, 0}, {2, 1, 4}};
  for (const Case& c : bad) {
    ErrorContext ctx = freshCtx();
    EXPECT_EQ(socketCreate(s, c.domain, c.type, c.protocol, &ctx), E_INVAL);
    // An argument rejection happens before any OS call, so the account carries no OS error and no
    // OS function name.
    EXPECT_CTX(ctx, E_INVAL, "socketCreate", 0, nullptr);
    EXPECT_EQ(s->descriptor, -1);
  }
  // All three accepted protocol values create a datagram descriptor, and the getter returns the
  // value as passed.
  for (uint32_t proto : {1u, 2u, 3u}) {
    ASSERT_EQ(socketCreate(s, SOCK_DOMAIN_INET, SOCK_TYPE_DGRAM, proto), E_OK);
    EXPECT_GE(s->descriptor, 0);
    EXPECT_EQ(socketGetProtocol(s), proto);
    // An open descriptor is refused; after a close the object is reusable.
    EXPECT_EQ(socketCreate(s, SOCK_DOMAIN_INET, SOCK_TYPE_DGRAM, proto), E_INVAL);
    ASSERT_EQ(socketClose(s), E_OK);
    EXPECT_EQ(s->descriptor, -1);
  }
  // Closing a null object is a no-op success, while creating on or allocating into a null pointer
  // is E_FAULT.
  EXPECT_EQ(socketClose(nullptr), E_OK);
  EXPECT_EQ(socketCreate(nullptr, 2, 1, 1), E_FAULT);
  EXPECT_EQ(socketNewNoCreate(nullptr), E_FAULT);
  drop(s);
  socketDelete(nullptr);
  // Null objects read as zero from every getter.
  EXPECT_EQ(socketGetDomain(nullptr) + socketGetType(nullptr) + socketGetProtocol(nullptr), 0u);
  EXPECT_EQ(socketIsListening(nullptr), 0u);
}

TEST_F(SocketTest, NewSetsFieldsAndLeavesNullOnFailure) {
  // The output is preset to a non-null sentinel so the test can see socketNew write nullptr when
  // it fails. Here type 7 is out of range.
  Socket* s = reinterpret_cast<Socket*>(0x1);
  EXPECT_EQ(socketNew(&s, SOCK_DOMAIN_INET, 7, SOCK_PROTO_DEFAULT), E_INVAL);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(newSocket(&s, SOCK_DOMAIN_INET6, SOCK_TYPE_STREAM), E_OK);
  EXPECT_EQ(socketGetDomain(s), SOCK_DOMAIN_INET6);
  EXPECT_EQ(socketGetType(s), SOCK_TYPE_STREAM);

  // Under injected allocation failures, any failure must be reported as E_NOMEM. socketDelete must
  // then accept whatever socketNew left behind, so a failed call has to leave nullptr rather than
  // the 0x1 sentinel.
  memfault::sweep(
      [&] {
        s = reinterpret_cast<Socket*>(0x1);
        Status st = socketNew(&s, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM, SOCK_PROTO_DEFAULT);
        if (st != E_OK) {
          EXPECT_EQ(st, E_NOMEM);
        }
        socketDelete(s);
      },
      [&](uint32_t, bool failed) {
        if (failed) {
          EXPECT_EQ(s, nullptr);
        }
      });
}

TEST_F(SocketTest, PairCarriesDataBothWays) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ErrorContext ctx = freshCtx();
  // The type 5 and protocol 9 checks are argument rejections, so the account names socketPair
  // without any OS call.
  EXPECT_EQ(socketPair(&a, &b, 5, SOCK_PROTO_DEFAULT, &ctx), E_INVAL);
  EXPECT_CTX(ctx, E_INVAL, "socketPair", 0, nullptr);
  EXPECT_EQ(socketPair(&a, &b, SOCK_TYPE_STREAM, 9), E_INVAL);
  // A null output pointer is E_FAULT, not E_INVAL.
  EXPECT_EQ(socketPair(nullptr, &b, SOCK_TYPE_STREAM, 1), E_FAULT);
  ASSERT_EQ(socketPair(&a, &b, SOCK_TYPE_DGRAM, SOCK_PROTO_DEFAULT, &ctx), E_OK);
  own(a);
  own(b);
  // socketPair always yields UNIX-domain sockets, whatever type is requested.
  EXPECT_EQ(socketGetDomain(a), SOCK_DOMAIN_UNIX);
  EXPECT_EQ(socketGetType(b), SOCK_TYPE_DGRAM);
  uint32_t n = 0;
  ASSERT_EQ(socketSend(a, "ping", 4, &n), E_OK);
  EXPECT_EQ(n, 4u);
  char buf[8] = {};
  ASSERT_EQ(socketRecv(b, buf, sizeof buf, &n), E_OK);
  EXPECT_EQ(std::string(buf, n), "ping");
  // A UNIX socket has no address form: the queries succeed with an empty address.
  Address addr = loopback(9);
  // The address is preset to loopback(9) so the reset to length 0 is visible.
  EXPECT_EQ(socketGetLocalAddress(a, &addr), E_OK);
  EXPECT_EQ(addr.length, 0u);
  // The two halves of a pair report connected without any connect call.
  EXPECT_TRUE(socketIsConnected(a));

  // On an allocation failure both outputs must come back null. A half-built pair is never handed
  // to the caller.
  memfault::sweep(
      [&] {
        a = b = reinterpret_cast<Socket*>(0x1);
        Status st = socketPair(&a, &b, SOCK_TYPE_STREAM, SOCK_PROTO_DEFAULT);
        if (st != E_OK) {
          EXPECT_EQ(st, E_NOMEM);
        }
        socketDelete(a);
        socketDelete(b);
      },
      [&](uint32_t, bool failed) {
        if (failed) {
          EXPECT_EQ(a, nullptr);
          EXPECT_EQ(b, nullptr);
        }
      });
}

TEST_F(SocketTest, BindFailureAccountSurvivesUnchangedCallers) {
  // The second socket asks for the exact port the first already holds.
  Socket* first = bound(SOCK_TYPE_STREAM);
  Socket* second = nullptr;
  ASSERT_EQ(newSocket(&second, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM), E_OK);
  Address taken = loopback(localPort(first));
  ErrorContext ctx = freshCtx();
  // An OS failure records the wrapper name, the translated status, the raw errno and the OS call.
  EXPECT_EQ(socketBind(second, &taken, &ctx), E_ADDRINUSE);
  EXPECT_CTX(ctx, E_ADDRINUSE, "socketBind", EADDRINUSE, "bind");
  // A caller passing the same status up keeps the innermost account.
  EXPECT_EQ(errorExit(&ctx, E_ADDRINUSE, "caller"), E_ADDRINUSE);
  // The account still names socketBind rather than the caller.
  EXPECT_STREQ(ctx.function, "socketBind");

  Address none;
  // An address reset with 0 is refused by bind and connect before the OS sees it, hence the OS
  // error of 0.
  addressReset(&none, 0);
  EXPECT_EQ(socketBind(second, &none, &ctx), E_INVAL);
  EXPECT_CTX(ctx, E_INVAL, "socketBind", 0, nullptr);
  // A null address is E_FAULT rather than E_INVAL.
  EXPECT_EQ(socketBind(second, nullptr, &ctx), E_FAULT);
  EXPECT_EQ(socketConnect(second, &none, &ctx), E_INVAL);
  EXPECT_CTX(ctx, E_INVAL, "socketConnect", 0, nullptr);
  // Any success clears the account.
  Address any = loopback(0);
  // Port 0 lets the OS choose; the success overwrites the E_INVAL account left by the connect
  // attempt above.
  EXPECT_EQ(socketBind(second, &any, &ctx), E_OK);
  EXPECT_CTX(ctx, E_OK, nullptr, 0, nullptr);
  EXPECT_TRUE(socketIsBound(second));
}

TEST_F(SocketTest, NonBlockingConnectGivesAgainThenConnectEvent) {
  Socket* lst = listening();
  Socket* c = nullptr;
  ASSERT_EQ(newSocket(&c, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM), E_OK);
  ASSERT_EQ(socketSetNonblocking(c, 1), E_OK);
  // on starts at 0 so the getter's write of 1 is visible.
  uint32_t on = 0;
  EXPECT_EQ(socketGetNonBlocking(c, &on), E_OK);
  EXPECT_EQ(on, 1u);
  Address to = loopback(localPort(lst));
  ErrorContext ctx = freshCtx();
  // On loopback the handshake may not finish inside the call, so a non-blocking connect returns
  // E_AGAIN.
  ASSERT_EQ(socketConnect(c, &to, &ctx), E_AGAIN);
  // EINPROGRESS is reported as EAGAIN, and that is what the account records.
  EXPECT_CTX(ctx, E_AGAIN, "socketConnect", EAGAIN, "connect");
  // The demultiplexer reports the completed connect.
  Dmplexer* dpx = nullptr;
  ASSERT_EQ(dmplexerNew(&dpx), E_OK);
  // The socket is registered only for the connect event.
  ASSERT_EQ(dmplexerAddSocketEvent(dpx, c, SOCK_EV_CONNECT, nullptr), E_OK);
  ASSERT_EQ(dmplexerWaitEvents(dpx, 5000), E_OK);
  DpxEvent* ev = dmplexerGetNextEvent(dpx);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(dpxEventSocketGetSocket(ev), c);
  // The event carries exactly the connect bit and no other.
  EXPECT_EQ(dpxEventSocketGetOutEvents(ev), SOCK_EV_CONNECT);
  // The socket is removed from the demultiplexer before the demultiplexer is deleted.
  dmplexerRemoveSocket(dpx, c);
  dmplexerDelete(dpx);
  int32_t pending = -1;
  // pending starts at -1 so the write of 0, meaning the connect succeeded, is visible.
  EXPECT_EQ(socketGetPendingError(c, &pending, &ctx), E_OK);
  EXPECT_EQ(pending, 0);
  EXPECT_TRUE(socketIsConnected(c));
  Address peer;
  EXPECT_EQ(socketGetRemoteAddress(c, &peer), E_OK);
  // The remote address is the listener's port.
  EXPECT_EQ(addressGetPortUInt16(&peer), localPort(lst));
}

TEST_F(SocketTest, RefusedConnectMapsToConnRefused) {
  // A port nobody listens on: bound, then closed.
  Socket* probe = bound(SOCK_TYPE_STREAM);
  Address to = loopback(localPort(probe));
  // Dropping the probe frees the port, so a connect to it is refused.
  drop(probe);

  Socket* c = nullptr;
  ASSERT_EQ(newSocket(&c, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM), E_OK);
  ErrorContext ctx = freshCtx();
  // A blocking connect reports the refusal directly, with ECONNREFUSED in the account.
  EXPECT_EQ(socketConnect(c, &to, &ctx), E_CONNREFUSED);
  EXPECT_CTX(ctx, E_CONNREFUSED, "socketConnect", ECONNREFUSED, "connect");
  EXPECT_FALSE(socketIsConnected(c));
  drop(c);

  // Non-blocking: under way first, then the refusal as the pending error.
  ASSERT_EQ(newSocket(&c, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM), E_OK);
  ASSERT_EQ(socketSetNonblocking(c, 1), E_OK);
  // On loopback a non-blocking connect may be refused at once or only later. Both outcomes are
  // accepted, and the late one is read as the pending error.
  Status st = socketConnect(c, &to, &ctx);
  if (st == E_AGAIN) {
    // Writability marks the end of the connect attempt, whether it succeeded or failed.
    ASSERT_TRUE(waitFd(c->descriptor, true));
    int32_t pending = 0;
    EXPECT_EQ(socketGetPendingError(c, &pending), E_OK);
    if (!underEmulator()) {
      EXPECT_EQ(pending, ECONNREFUSED);
      // errorFromOS turns the raw pending number into the wrapper status.
      EXPECT_EQ(errorFromOS(pending), E_CONNREFUSED);
    } else {
      EXPECT_NE(pending, 0);  // the host's error number, untranslated
    }
  } else {
    EXPECT_EQ(st, E_CONNREFUSED);
  }
}

TEST_F(SocketTest, ListenAndAccept) {
  Socket* lst = bound(SOCK_TYPE_STREAM);
  EXPECT_EQ(socketIsListening(lst), 0u);
  // The backlog argument is unsigned, so even the largest value is accepted.
  ASSERT_EQ(socketListen(lst, 0xFFFFFFFFu), E_OK);  // passed as 2147483647
  EXPECT_EQ(socketIsListening(lst), 1u);

  ASSERT_EQ(socketSetNonblocking(lst, 1), E_OK);
  ErrorContext ctx = freshCtx();
  Socket* in = reinterpret_cast<Socket*>(0x1);
  // With no queued connection, a non-blocking accept returns E_AGAIN and writes nullptr over the
  // sentinel.
  EXPECT_EQ(socketAccept(lst, &in, nullptr, &ctx), E_AGAIN);
  EXPECT_EQ(in, nullptr);
  EXPECT_CTX(ctx, E_AGAIN, "socketAccept", EAGAIN, "accept");
  // A null listener and a null output are both E_FAULT.
  EXPECT_EQ(socketAccept(nullptr, &in, nullptr), E_FAULT);
  EXPECT_EQ(socketAccept(lst, nullptr, nullptr), E_FAULT);

  Socket* c = nullptr;
  ASSERT_EQ(newSocket(&c, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM), E_OK);
  Address to = loopback(localPort(lst));
  ASSERT_EQ(socketConnect(c, &to), E_OK);
  // Readability of the listener means a connection is waiting to be accepted.
  ASSERT_TRUE(waitFd(lst->descriptor, false));
  Address peer;
  // The peer address is reset first so the fill-in by accept is visible.
  addressReset(&peer, 0);
  ASSERT_EQ(socketAccept(lst, &in, &peer, &ctx), E_OK);
  own(in);
  EXPECT_EQ(ctx.status, E_OK);
  // 16 is the size of an IPv4 socket address. The peer must be the client's own port on 127.0.0.1.
  EXPECT_EQ(peer.length, 16u);
  EXPECT_EQ(addressGetPortUInt16(&peer), localPort(c));
  EXPECT_EQ(addressIp4GetAddrUInt32(&peer), 0x7F000001u);
  EXPECT_EQ(socketGetDomain(in), SOCK_DOMAIN_INET);
  EXPECT_EQ(socketGetType(in), SOCK_TYPE_STREAM);
  // The accepted object inherits domain and type, takes the default protocol, and is not marked as
  // listening.
  EXPECT_EQ(socketGetProtocol(in), SOCK_PROTO_DEFAULT);
  EXPECT_EQ(socketIsListening(in), 0u);

  // Allocation failure of the new object leaves the connection pending.
  Socket* c2 = nullptr;
  ASSERT_EQ(newSocket(&c2, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM), E_OK);
  ASSERT_EQ(socketConnect(c2, &to), E_OK);
  ASSERT_TRUE(waitFd(lst->descriptor, false));
  // The first allocation inside accept fails.
  memfault::failAt(1);
  EXPECT_EQ(socketAccept(lst, &in, nullptr), E_NOMEM);
  memfault::reset();
  // The failed accept leaves the output null.
  EXPECT_EQ(in, nullptr);
  // The queued connection survived the failed accept, so a second call takes it.
  ASSERT_EQ(socketAccept(lst, &in, nullptr), E_OK);
  own(in);
}

TEST_F(SocketTest, SendAndRecvArgumentsAndLimits) {
  TcpPair p;
  uint32_t n = 99;
  ErrorContext ctx = freshCtx();
  // A send of length 0 is refused before the OS and sets the count to 0 over its preset 99.
  // Receives of length 0, by contrast, go to the OS.
  EXPECT_EQ(socketSend(p.client, "x", 0, &n, &ctx), E_FAULT);
  EXPECT_EQ(n, 0u);
  EXPECT_CTX(ctx, E_FAULT, "socketSend", 0, nullptr);
  EXPECT_EQ(socketSend(p.client, nullptr, 1, &n), E_FAULT);
  EXPECT_EQ(socketSend(p.client, "x", 1, nullptr), E_FAULT);
  EXPECT_EQ(socketRecv(p.server, nullptr, 1, &n), E_FAULT);

  char buf[16];

  // Length 0 goes to the OS: on an empty non-blocking datagram socket the
  // OS answers EAGAIN.
  UdpPair u;
  ASSERT_EQ(socketSetNonblocking(u.b, 1), E_OK);
  EXPECT_EQ(socketRecv(u.b, buf, 0, &n, &ctx), E_AGAIN);
  EXPECT_CTX(ctx, E_AGAIN, "socketRecv", EAGAIN, "recv");
  // from is preset to a valid address, so the scratch address written on failure can be seen.
  Address from = loopback(1);
  ctx = freshCtx();
  EXPECT_EQ(socketRecvFrom(u.b, buf, sizeof buf, &n, &from, &ctx), E_AGAIN);
  EXPECT_CTX(ctx, E_AGAIN, "socketRecvFrom", EAGAIN, "recvfrom");
  // The sender output gets the prepared scratch address whatever the outcome.
  EXPECT_EQ(addressGetPortUInt16(&from), 0u);
  EXPECT_FALSE(addressIsValid(&from));

  // Sends to a peer that is gone report EPIPE, without a signal.
  socketClose(p.server);
  socketShutdown(p.client, SOCK_SHUT_RECV);
  Status st = E_OK;
  // The first sends may still succeed while the peer's close travels back. The loop stops at the
  // first failure and gives up after 50 tries.
  for (int i = 0; i < 50 && st == E_OK; ++i) st = socketSend(p.client, "y", 1, &n, &ctx);
  // Whether the failure is a broken pipe or a reset depends on timing.
  EXPECT_TRUE(st == E_PIPE || st == E_CONNRESET) << errorStr(st);
  EXPECT_STREQ(ctx.osFunction, "send");
}

TEST_F(SocketTest, SendToAndRecvFromCarryTheAddress) {
  Socket* a = bound(SOCK_TYPE_DGRAM);
  Socket* b = bound(SOCK_TYPE_DGRAM);
  Address to = loopback(localPort(b));
  uint32_t n = 0;
  // A send with an explicit destination returns the full 5-byte count.
  ASSERT_EQ(socketSendTo(a, &to, "hello", 5, &n), E_OK);
  EXPECT_EQ(n, 5u);
  char buf[16];
  Address from;
  addressReset(&from, 0);
  ASSERT_EQ(socketRecvFrom(b, buf, sizeof buf, &n, &from), E_OK);
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(addressGetPortUInt16(&from), localPort(a));
  EXPECT_EQ(addressIp4GetAddrUInt32(&from), 0x7F000001u);

  ErrorContext ctx = freshCtx();
  // A null destination is E_FAULT before the OS.
  EXPECT_EQ(socketSendTo(a, nullptr, "x", 1, &n, &ctx), E_FAULT);
  EXPECT_CTX(ctx, E_FAULT, "socketSendTo", 0, nullptr);
  // An unconnected datagram socket without a destination: the OS refuses.
  Address none;
  addressReset(&none, 0);
  // An address reset with 0 reaches the OS as no destination, so the OS call sendto reports
  // EDESTADDRREQ.
  EXPECT_EQ(socketSendTo(a, &none, "x", 1, &n, &ctx), E_DESTADDRREQ);
  EXPECT_CTX(ctx, E_DESTADDRREQ, "socketSendTo", EDESTADDRREQ, "sendto");
}

TEST_F(SocketTest, RecvFromOnAStreamReportsNoSender) {
  TcpPair p;
  uint32_t n = 0;
  ASSERT_EQ(socketSend(p.client, "data", 4, &n), E_OK);
  char buf[8];
  // from is preset to port 77. After a stream receive it comes back as a blank IPv4 form: length
  // 16, port 0.
  Address from = loopback(77);
  ErrorContext ctx = freshCtx();
  ASSERT_EQ(socketRecvFrom(p.server, buf, sizeof buf, &n, &from, &ctx), E_OK);
  EXPECT_EQ(std::string(buf, n), "data");
  EXPECT_EQ(from.length, 16u);
  EXPECT_EQ(addressGetPortUInt16(&from), 0u);
}

TEST_F(SocketTest, ShutdownDirections) {
  TcpPair p;
  ErrorContext ctx = freshCtx();
  // socketShutdown checks its range itself before the mapping, so 0 and 4 are E_INVAL even though
  // the mapping would turn 0 into SHUT_RD.
  EXPECT_EQ(socketShutdown(p.client, 0, &ctx), E_INVAL);
  EXPECT_EQ(socketShutdown(p.client, 4, &ctx), E_INVAL);
  EXPECT_CTX(ctx, E_INVAL, "socketShutdown", 0, nullptr);
  ASSERT_EQ(socketShutdown(p.client, SOCK_SHUT_SEND), E_OK);
  char c;
  uint32_t n = 9;
  // n starts at 9 so the orderly end of stream, read as 0 bytes with E_OK, is visible.
  EXPECT_EQ(socketRecv(p.server, &c, 1, &n), E_OK);
  EXPECT_EQ(n, 0u);  // orderly end
  Socket* fresh = nullptr;
  ASSERT_EQ(newSocket(&fresh, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM), E_OK);
  // A never-connected socket lets the OS refuse the shutdown with ENOTCONN.
  EXPECT_EQ(socketShutdown(fresh, SOCK_SHUT_BOTH, &ctx), E_NOTCONN);
  EXPECT_CTX(ctx, E_NOTCONN, "socketShutdown", ENOTCONN, "shutdown");
}

TEST_F(SocketTest, DeleteResetsTheConnectionCloseEndsItInOrder) {
  {
    TcpPair p;
    // socketDelete ends the connection abortively: the peer's next receive gets ECONNRESET rather
    // than an end of stream.
    socketDelete(p.client);
    // p.client is cleared because its object is gone.
    p.client = nullptr;
    char c;
    uint32_t n = 0;
    ErrorContext ctx = freshCtx();
    EXPECT_EQ(socketRecv(p.server, &c, 1, &n, &ctx), E_CONNRESET);
    EXPECT_CTX(ctx, E_CONNRESET, "socketRecv", ECONNRESET, "recv");
  }
  {
    TcpPair p;
    // socketClose, by contrast, ends the stream in order: the peer reads 0 bytes with E_OK.
    ASSERT_EQ(socketClose(p.client), E_OK);
    char c;
    uint32_t n = 9;
    EXPECT_EQ(socketRecv(p.server, &c, 1, &n), E_OK);
    EXPECT_EQ(n, 0u);
  }
}

// The peer's end is seen without reading, also behind unread data.
TEST_F(SocketTest, HangUpIsSeenBehindUnreadData) {
  uint32_t up = 7;
  // A null socket is E_FAULT and still writes 0 over the preset 7.
  EXPECT_EQ(socketGetHangUp(nullptr, &up), E_FAULT);
  EXPECT_EQ(up, 0u);
  // Both an orderly close and an abortive delete must be detected as a hang-up.
  for (bool reset : {false, true}) {
    TcpPair p;
    ASSERT_EQ(socketGetHangUp(p.server, &up), E_OK);
    EXPECT_EQ(up, 0u);
    uint32_t n = 0;
    ASSERT_EQ(socketSend(p.client, "unread", 6, &n), E_OK);
    // The short pause lets the data arrive, so the check below sees queued data without a hang-up.
    usleep(10000);
    ASSERT_EQ(socketGetHangUp(p.server, &up), E_OK);
    EXPECT_EQ(up, 0u) << "data alone is no hang-up";
    if (reset) {
      socketDelete(p.client);
      p.client = nullptr;
    } else {
      ASSERT_EQ(socketClose(p.client), E_OK);
    }
    // The peer's end is polled up to 100 times at 1 ms intervals.
    for (int i = 0; i < 100 && up == 0; ++i) {
      usleep(1000);
      ASSERT_EQ(socketGetHangUp(p.server, &up), E_OK);
    }
    EXPECT_EQ(up, 1u) << (reset ? "reset" : "closed");
  }
}

TEST_F(SocketTest, DeleteKeepsAnEarlierFailureAccount) {
  TcpPair p;
  // The account is prefilled with an earlier failure. socketDelete must leave it untouched.
  ErrorContext ctx{nullptr, E_TIMEDOUT, "earlier", 0, nullptr};
  socketDelete(p.client, &ctx);
  p.client = nullptr;
  EXPECT_CTX(ctx, E_TIMEDOUT, "earlier", 0, nullptr);
}

TEST_F(SocketTest, CloseFailureLeavesTheDescriptor) {
  Socket* s = nullptr;
  ASSERT_EQ(socketNewNoCreate(&s), E_OK);
  own(s);
  // dup returns the lowest free descriptor number, and closing it right away leaves that number
  // unused.
  int fd = dup(0);
  ASSERT_GE(fd, 0);
  close(fd);  // a number that is certainly not open
  s->descriptor = fd;
  ErrorContext ctx = freshCtx();
  EXPECT_EQ(socketClose(s, &ctx), E_BADF);
  EXPECT_CTX(ctx, E_BADF, "socketClose", EBADF, "close");
  // A failed close keeps the descriptor number in the object.
  EXPECT_EQ(s->descriptor, fd);
  // The field is set back to -1 before the object returns to the fixture.
  s->descriptor = -1;
}

// The account of an OS failure names the wrapper operation and the OS call;
// both texts reach the controller inside failed results. A socket object
// whose descriptor is closed makes every call fail.
TEST_F(SocketTest, OsFailureAccountsNameTheOperationAndTheCall) {
  // The descriptor is -1, so every OS call made through this object fails.
  Socket closed{-1, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM, SOCK_PROTO_DEFAULT, 0, 0};
  Address addr = loopback(9);
  // The small list feeds the gather-send rows, each of which builds its cursor afresh.
  ManualList ml({1}, 10);
  char byte = 'x';
  uint32_t n = 0;
  uint32_t on = 0;
  int32_t pending = 0;
  Socket* accepted = nullptr;
  struct Row {
    const char* function;
    const char* osFunction;
    std::function<Status(ErrorContext*)> call;
  };
  const Row rows[] = {
      {"socketBind", "bind", [&](ErrorContext* c) { return socketBind(&closed, &addr, c); }},
      {"socketConnect", "connect", [&](ErrorContext* c) { return socketConnect(&closed, &addr, c); }},
      {"socketListen", "listen", [&](ErrorContext* c) { return socketListen(&closed, 4, c); }},
      {"socketAccept", "accept", [&](ErrorContext* c) { return socketAccept(&closed, &accepted, nullptr, c); }},
      {"socketGetLocalAddress", "getsockname",
       [&](ErrorContext* c) { return socketGetLocalAddress(&closed, &addr, c); }},
      {"socketGetRemoteAddress", "getpeername",
       [&](ErrorContext* c) { return socketGetRemoteAddress(&closed, nullptr, c); }},
      {"socketSend", "send", [&](ErrorContext* c) { return socketSend(&closed, &byte, 1, &n, c); }},
      {"socketSendTo", "sendto", [&](ErrorContext* c) { return socketSendTo(&closed, &addr, &byte, 1, &n, c); }},
      {"socketSendBuf", "writev",
       [&](ErrorContext* c) {
         BufListPos p = ml.at(0);
         return socketSendBuf(&closed, &p, c);
       }},
      {"socketSendBufTo", "sendmsg",
       [&](ErrorContext* c) {
         BufListPos p = ml.at(0);
         return socketSendBufTo(&closed, &addr, &p, c);
       }},
      {"socketRecv", "recv", [&](ErrorContext* c) { return socketRecv(&closed, &byte, 1, &n, c); }},
      {"socketRecvFrom", "recvfrom",
       [&](ErrorContext* c) { return socketRecvFrom(&closed, &byte, 1, &n, nullptr, c); }},
      {"socketShutdown", "shutdown", [&](ErrorContext* c) { return socketShutdown(&closed, SOCK_SHUT_BOTH, c); }},
      {"socketGetPendingError", "getsockopt",
       [&](ErrorContext* c) { return socketGetPendingError(&closed, &pending, c); }},
      {"socketSetNonblocking", "ioctl", [&](ErrorContext* c) { return socketSetNonblocking(&closed, 1, c); }},
      {"socketSetReuseAddress", "setsockopt", [&](ErrorContext* c) { return socketSetReuseAddress(&closed, 1, c); }},
      {"socketSetHardDisconnect", "setsockopt",
       [&](ErrorContext* c) { return socketSetHardDisconnect(&closed, 1, c); }},
      {"socketGetHardDisconnect", "getsockopt",
       [&](ErrorContext* c) { return socketGetHardDisconnect(&closed, &on, c); }},
      {"socketSetSendBufSize", "setsockopt", [&](ErrorContext* c) { return socketSetSendBufSize(&closed, 4096, c); }},
      {"socketSetRecvBufSize", "setsockopt", [&](ErrorContext* c) { return socketSetRecvBufSize(&closed, 4096, c); }},
      {"socketSetTcpNoDelay", "setsockopt", [&](ErrorContext* c) { return socketSetTcpNoDelay(&closed, 1, c); }},
      {"socketSetTcpMaxSeg", "setsockopt", [&](ErrorContext* c) { return socketSetTcpMaxSeg(&closed, 1000, c); }},
      {"socketSetUdpChecksum", "setsockopt", [&](ErrorContext* c) { return socketSetUdpChecksum(&closed, 0, c); }},
      {"socketSetQosTos", "setsockopt", [&](ErrorContext* c) { return socketSetQosTos(&closed, 0x10, c); }},
      {"socketMcastJoin", "setsockopt", [&](ErrorContext* c) { return socketMcastJoin(&closed, &addr, &addr, c); }},
      {"socketMcastDrop", "setsockopt", [&](ErrorContext* c) { return socketMcastDrop(&closed, &addr, &addr, c); }},
      {"socketMcastSetInterface", "setsockopt",
       [&](ErrorContext* c) { return socketMcastSetInterface(&closed, &addr, c); }},
      {"socketMCastSetTtl", "setsockopt", [&](ErrorContext* c) { return socketMCastSetTtl(&closed, 3, c); }},
  };
  // For each row, the returned status must equal the account status and the translation of the
  // recorded OS error, and both names must match.
  for (const Row& r : rows) {
    ErrorContext ctx = freshCtx();
    Status st = r.call(&ctx);
    EXPECT_NE(st, E_OK) << r.function;
    EXPECT_EQ(ctx.status, st) << r.function;
    EXPECT_STREQ(ctx.function, r.function);
    EXPECT_STREQ(ctx.osFunction, r.osFunction) << r.function;
    EXPECT_EQ(errorFromOS(ctx.osError), st) << r.function;
    // The emulator may answer an option it does not translate by itself.
    if (!underEmulator()) {
      EXPECT_EQ(ctx.osError, EBADF) << r.function;
    }
  }
  // A failed accept never hands out an object.
  EXPECT_EQ(accepted, nullptr);

  // Creation: no descriptor number left below the lowered limit.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Opening returns the lowest free number, so every number below it is in use. For example, if it
  // returns 5, a soft limit of 5 allows only 0 to 4, and all of those are taken.
  int lowest = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Socket* s = reinterpret_cast<Socket*>(0x1);
  ErrorContext newCtx = freshCtx();
  Status newSt = socketNew(&s, SOCK_DOMAIN_INET, SOCK_TYPE_DGRAM, SOCK_PROTO_DEFAULT, &newCtx);
  Socket* a = reinterpret_cast<Socket*>(0x1);
  Socket* b = reinterpret_cast<Socket*>(0x1);
  ErrorContext pairCtx = freshCtx();
  Status pairSt = socketPair(&a, &b, SOCK_TYPE_STREAM, SOCK_PROTO_DEFAULT, &pairCtx);
  // The limit is restored before any check is made, so the rest of the run gets its descriptors
  // back.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(newSt, E_MFILE);
  // socketNew reports the failure under the socketCreate name with the OS call socket.
  EXPECT_CTX(newCtx, E_MFILE, "socketCreate", EMFILE, "socket");
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(pairSt, E_MFILE);
  EXPECT_CTX(pairCtx, E_MFILE, "socketPair", EMFILE, "socketpair");
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
}

TEST_F(SocketOpt, OptionsReachTheOs) {
  Socket* tcp = nullptr;
  Socket* udp = nullptr;
  ASSERT_EQ(newSocket(&tcp, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM), E_OK);
  ASSERT_EQ(newSocket(&udp, SOCK_DOMAIN_INET, SOCK_TYPE_DGRAM), E_OK);
  // The lambda reads an int option straight from the descriptor, bypassing the wrapper.
  auto get = [](Socket* s, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(s->descriptor, level, name, &v, &len), 0);
    return v;
  };

  ASSERT_EQ(socketSetReuseAddress(tcp, 1), E_OK);
  EXPECT_NE(get(tcp, SOL_SOCKET, SO_REUSEADDR), 0);
  // Any value that is not greater than 0 turns the option off.
  ASSERT_EQ(socketSetReuseAddress(tcp, -3), E_OK);  // not > 0: off
  EXPECT_EQ(get(tcp, SOL_SOCKET, SO_REUSEADDR), 0);
  uint32_t on = 7;
  // Reading reuse-address is not implemented, and this holds even for null arguments.
  EXPECT_EQ(socketGetReuseAddress(tcp, &on), E_NOIMPL);
  EXPECT_EQ(socketGetReuseAddress(nullptr, nullptr), E_NOIMPL);

  ASSERT_EQ(socketSetTcpNoDelay(tcp, 1), E_OK);
  EXPECT_NE(get(tcp, IPPROTO_TCP, TCP_NODELAY), 0);
  ASSERT_EQ(socketSetTcpMaxSeg(tcp, 1000), E_OK);
  ASSERT_EQ(socketSetSendBufSize(tcp, 65536), E_OK);
  // The OS may report more than was asked, so only a lower bound is checked for both buffer sizes.
  EXPECT_GE(get(tcp, SOL_SOCKET, SO_SNDBUF), 65536);
  ASSERT_EQ(socketSetRecvBufSize(tcp, 32768), E_OK);
  EXPECT_GE(get(tcp, SOL_SOCKET, SO_RCVBUF), 32768);
  ASSERT_EQ(socketSetQosTos(udp, 0x10), E_OK);
  EXPECT_EQ(get(udp, IPPROTO_IP, IP_TOS), 0x10);

  // Disabling the checksum sets the no-check option; enabling clears it.
  ASSERT_EQ(socketSetUdpChecksum(udp, 0), E_OK);
  EXPECT_EQ(get(udp, SOL_SOCKET, SO_NO_CHECK), 1);
  ASSERT_EQ(socketSetUdpChecksum(udp, 1), E_OK);
  EXPECT_EQ(get(udp, SOL_SOCKET, SO_NO_CHECK), 0);

  // Hard disconnect reads back as on after being set on, and as off after being set off.
  ASSERT_EQ(socketSetHardDisconnect(tcp, 1), E_OK);
  EXPECT_EQ(socketGetHardDisconnect(tcp, &on), E_OK);
  EXPECT_EQ(on, 1u);
  ASSERT_EQ(socketSetHardDisconnect(tcp, 0), E_OK);
  EXPECT_EQ(socketGetHardDisconnect(tcp, &on), E_OK);
  EXPECT_EQ(on, 0u);
  linger l{1, 5};
  // A linger setting made outside the wrapper, on with 5 s, is reported as E_BUG rather than as on
  // or off.
  ASSERT_EQ(setsockopt(tcp->descriptor, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  EXPECT_EQ(socketGetHardDisconnect(tcp, &on), E_BUG);

  // An OS refusal names the OS call.
  ErrorContext ctx = freshCtx();
  // A TCP option on a UDP socket is refused by the OS with ENOPROTOOPT.
  EXPECT_EQ(socketSetTcpNoDelay(udp, 1, &ctx), E_NOPROTOOPT);
  EXPECT_CTX(ctx, E_NOPROTOOPT, "socketSetTcpNoDelay", ENOPROTOOPT, "setsockopt");
  Socket closed{-1, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM, 1, 0, 0};
  EXPECT_EQ(socketSetNonblocking(&closed, 1, &ctx), E_BADF);
  EXPECT_CTX(ctx, E_BADF, "socketSetNonblocking", EBADF, "ioctl");
  // A failed ioctl leaves the object's non-blocking flag at 0.
  EXPECT_EQ(closed.nonblocking, 0u);
  int32_t pending = 0;
  ctx = freshCtx();
  EXPECT_EQ(socketGetPendingError(&closed, &pending, &ctx), E_BADF);
  EXPECT_CTX(ctx, E_BADF, "socketGetPendingError", EBADF, "getsockopt");
  ctx = freshCtx();
  EXPECT_EQ(socketGetHardDisconnect(&closed, &on, &ctx), E_BADF);
  EXPECT_CTX(ctx, E_BADF, "socketGetHardDisconnect", EBADF, "getsockopt");
  // A null socket is E_FAULT with no OS call in the account.
  EXPECT_EQ(socketSetQosTos(nullptr, 1, &ctx), E_FAULT);
  EXPECT_CTX(ctx, E_FAULT, "socketSetQosTos", 0, nullptr);
}

TEST_F(SocketOpt, MulticastArguments) {
  Socket* udp = nullptr;
  Socket* udp6 = nullptr;
  ASSERT_EQ(newSocket(&udp, SOCK_DOMAIN_INET, SOCK_TYPE_DGRAM), E_OK);
  ASSERT_EQ(newSocket(&udp6, SOCK_DOMAIN_INET6, SOCK_TYPE_DGRAM), E_OK);
  Address iface = loopback(0);
  Address group = loopback(0);
  // group is turned into an IPv4 multicast address, while iface stays on loopback.
  addressSetAddrStr(&group, "239.1.2.3");
  Address none;
  addressReset(&none, 0);
  ErrorContext ctx = freshCtx();

  // Every multicast call on an IPv6 socket is refused before the OS with E_NOTSUPPORTED.
  EXPECT_EQ(socketMcastJoin(udp6, &iface, &group, &ctx), E_NOTSUPPORTED);
  EXPECT_CTX(ctx, E_NOTSUPPORTED, "socketMcastJoin", 0, nullptr);
  EXPECT_EQ(socketMcastDrop(udp6, &iface, &group), E_NOTSUPPORTED);
  EXPECT_EQ(socketMcastSetInterface(udp6, &iface), E_NOTSUPPORTED);
  EXPECT_EQ(socketMCastSetTtl(udp6, 3), E_NOTSUPPORTED);
  // An empty interface or group address is E_INVAL, checked for each argument in turn.
  EXPECT_EQ(socketMcastJoin(udp, &none, &group, &ctx), E_INVAL);
  EXPECT_EQ(socketMcastJoin(udp, &iface, &none, &ctx), E_INVAL);
  ctx = freshCtx();
  EXPECT_EQ(socketMcastDrop(udp, &iface, &none, &ctx), E_INVAL);
  EXPECT_CTX(ctx, E_INVAL, "socketMcastDrop", 0, nullptr);
  EXPECT_EQ(socketMcastSetInterface(udp, &none, &ctx), E_INVAL);

  // The interface setting is read back only outside the emulator.
  if (!underEmulator()) {
    ASSERT_EQ(socketMcastSetInterface(udp, &iface), E_OK);
    in_addr ifOut{};
    socklen_t ifLen = sizeof ifOut;
    ASSERT_EQ(getsockopt(udp->descriptor, IPPROTO_IP, IP_MULTICAST_IF, &ifOut, &ifLen), 0);
    EXPECT_EQ(ifOut.s_addr, htonl(INADDR_LOOPBACK));
  }
  ASSERT_EQ(socketMCastSetTtl(udp, 5), E_OK);
  unsigned char ttl = 0;
  socklen_t len = sizeof ttl;
  // The multicast TTL option is read back as a single byte.
  ASSERT_EQ(getsockopt(udp->descriptor, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
  EXPECT_EQ(ttl, 5);
  // Dropping a group never joined is the OS's refusal.
  EXPECT_NE(socketMcastDrop(udp, &iface, &group, &ctx), E_OK);
  EXPECT_STREQ(ctx.osFunction, "setsockopt");
  EXPECT_STREQ(ctx.function, "socketMcastDrop");
}

// ---- Gather sends ----

TEST_F(SocketBuf, GatherSendOfAMultiBlockList) {
  TcpPair p;
  // Blocks of 3 and 1 pages, a single page, 5 pages, then a 100-byte tail.
  ManualList ml({3, 1, 1, 5}, 100);
  // The cursor starts at the list's first byte. After the call it must sit at the end, and the
  // peer must have received every byte in order.
  BufListPos cur = ml.at(0);
  ErrorContext ctx = freshCtx();
  ASSERT_EQ(socketSendBuf(p.client, &cur, &ctx), E_OK);
  EXPECT_EQ(cur.pos, ml.list.totalLength);
  EXPECT_EQ(readAll(p.server, ml.list.totalLength), ml.bytes);

  // From a position inside a block: the first run starts mid-piece.
  cur = ml.at(700);
  // With no destination, socketSendBufTo sends like socketSendBuf.
  ASSERT_EQ(socketSendBufTo(p.client, nullptr, &cur, &ctx), E_OK);
  EXPECT_EQ(cur.pos, ml.list.totalLength);
  EXPECT_EQ(readAll(p.server, ml.list.totalLength - 700), ml.bytes.substr(700));

  // Nothing left, no list, no cursor.
  EXPECT_EQ(socketSendBuf(p.client, &cur, &ctx), E_FAULT);
  EXPECT_CTX(ctx, E_FAULT, "socketSendBuf", 0, nullptr);
  // A cursor without a list is also E_FAULT, as is a null cursor.
  BufListPos empty{nullptr, 0};
  ctx = freshCtx();
  EXPECT_EQ(socketSendBufTo(p.client, nullptr, &empty, &ctx), E_FAULT);
  EXPECT_CTX(ctx, E_FAULT, "socketSendBufTo", 0, nullptr);
  EXPECT_EQ(socketSendBuf(p.client, nullptr), E_FAULT);
}

TEST_F(SocketBuf, GatherSendVectorLimit) {
  TcpPair p;
  // 1025 single-page blocks need 1025 vectors: refused before anything is sent.
  std::vector<uint32_t> blocks(1025, 1);
  ManualList over(blocks);
  BufListPos cur = over.at(0);
  ErrorContext ctx = freshCtx();
  EXPECT_EQ(socketSendBuf(p.client, &cur, &ctx), E_INVAL);
  EXPECT_CTX(ctx, E_INVAL, "socketSendBuf", 0, nullptr);
  EXPECT_EQ(socketSendBufTo(p.client, nullptr, &cur), E_INVAL);
  // The cursor stays at 0 after the refusal.
  EXPECT_EQ(cur.pos, 0u);
  // The pause gives any stray bytes time to arrive before the check that nothing was queued.
  usleep(20000);
  EXPECT_EQ(pendingBytes(p.server), 0);

  // Starting one page further in, 1024 vectors remain: sent in full.
  cur = over.at(512);
  ASSERT_EQ(socketSendBuf(p.client, &cur, &ctx), E_OK);
  EXPECT_EQ(cur.pos, over.list.totalLength);
  EXPECT_EQ(readAll(p.server, 1024 * 512), over.bytes.substr(512));
}

TEST_F(SocketBuf, DatagramGatherSendIsOneCall) {
  UdpPair u;
  ManualList ml({1, 2}, 10);  // three runs
  BufListPos cur = ml.at(0);
  ASSERT_EQ(socketSendBufTo(u.a, nullptr, &cur), E_OK);
  EXPECT_EQ(cur.pos, ml.list.totalLength);
  // One OS call: one datagram holding every run.
  std::vector<char> buf(4096);
  // The first receive must take every run as a single datagram. The second finds nothing, showing
  // that no further datagram was sent.
  ssize_t n = recv(u.b->descriptor, buf.data(), buf.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(ml.list.totalLength));
  EXPECT_EQ(std::string(buf.data(), n), ml.bytes);
  EXPECT_EQ(recv(u.b->descriptor, buf.data(), buf.size(), MSG_DONTWAIT), -1);

  // With a destination, from an unconnected socket to an unconnected one.
  Socket* free = bound(SOCK_TYPE_DGRAM);
  Socket* sink = bound(SOCK_TYPE_DGRAM);
  Address to = loopback(localPort(sink));
  // A gather send may start at offset 5, and the datagram then starts there too.
  cur = ml.at(5);
  ASSERT_EQ(socketSendBufTo(free, &to, &cur), E_OK);
  n = recv(sink->descriptor, buf.data(), buf.size(), 0);
  EXPECT_EQ(std::string(buf.data(), n), ml.bytes.substr(5));

  // A datagram the OS cannot take: the call fails, the cursor stays.
  ManualList big({140});  // 71680 bytes, above the datagram limit
  cur = big.at(0);
  ErrorContext ctx = freshCtx();
  // The OS refuses the oversized datagram in sendmsg, and the account records EMSGSIZE.
  EXPECT_EQ(socketSendBufTo(free, &to, &cur, &ctx), E_MSGSIZE);
  EXPECT_CTX(ctx, E_MSGSIZE, "socketSendBufTo", EMSGSIZE, "sendmsg");
  // The cursor stays at 0 after the refusal.
  EXPECT_EQ(cur.pos, 0u);
}

TEST_F(SocketBuf, NonBlockingStreamStopsWithAgainAtTheSentPosition) {
  TcpPair p;
  // The small buffers make the non-blocking writev fill up long before the list is sent.
  ASSERT_EQ(socketSetSendBufSize(p.client, 16384), E_OK);
  ASSERT_EQ(socketSetRecvBufSize(p.server, 16384), E_OK);
  ASSERT_EQ(socketSetNonblocking(p.client, 1), E_OK);
  ManualList ml({1000, 1000, 1000, 1000});  // 2 MB, far more than the buffers hold
  BufListPos cur = ml.at(0);
  ErrorContext ctx = freshCtx();
  EXPECT_EQ(socketSendBuf(p.client, &cur, &ctx), E_AGAIN);
  EXPECT_CTX(ctx, E_AGAIN, "socketSendBuf", EAGAIN, "writev");
  // Some of the list went out, but not all of it.
  EXPECT_GT(cur.pos, 0u);
  EXPECT_LT(cur.pos, ml.list.totalLength);
  // Exactly the bytes before the position went out.
  uint32_t sent = cur.pos;
  // Shutting the send side lets readAll stop at the end of stream after the sent bytes.
  socketShutdown(p.client, SOCK_SHUT_SEND);
  std::string got = readAll(p.server, ml.list.totalLength);
  EXPECT_EQ(got.size(), sent);
  EXPECT_EQ(got, ml.bytes.substr(0, sent));
}

TEST_F(SocketBuf, GatherSendToAResetPeerFailsWithoutASignal) {
  TcpPair p;
  // Deleting the peer resets the connection.
  socketDelete(p.server);  // the peer resets the connection
  p.server = nullptr;
  ManualList ml({2}, 10);
  // The test runner ignores SIGPIPE; the agent does not.
  auto old = signal(SIGPIPE, SIG_DFL);
  Status st = E_OK;
  ErrorContext ctx = freshCtx();
  // Each try starts a fresh cursor. The loop stops at the first failure.
  for (int i = 0; i < 20 && st == E_OK; ++i) {
    BufListPos cur = ml.at(0);
    st = socketSendBuf(p.client, &cur, &ctx);
  }
  // The old handler is restored. Reaching the check at all shows that no SIGPIPE killed the
  // process under the default action.
  signal(SIGPIPE, old);
  EXPECT_TRUE(st == E_PIPE || st == E_CONNRESET) << errorStr(st);
  EXPECT_STREQ(ctx.function, "socketSendBuf");
  EXPECT_STREQ(ctx.osFunction, "writev");
}

TEST_F(SocketBuf, FallbackSendGivesTheSameResult) {
  TcpPair p;
  ManualList ml({2, 1}, 77);
  // The fallback also starts mid-list, here at offset 3.
  BufListPos cur = ml.at(3);
  ASSERT_EQ(socketSendBufTo_fallback(p.client, nullptr, &cur), E_OK);
  EXPECT_EQ(cur.pos, ml.list.totalLength);
  EXPECT_EQ(readAll(p.server, ml.list.totalLength - 3), ml.bytes.substr(3));

  // With a destination: run by run through socketSendTo.
  cur = ml.at(0);
  Address peer;
  // The destination is the server's own local address.
  ASSERT_EQ(socketGetLocalAddress(p.server, &peer), E_OK);
  ASSERT_EQ(socketSendBufTo_fallback(p.client, &peer, &cur), E_OK);
  EXPECT_EQ(readAll(p.server, ml.list.totalLength), ml.bytes);

  // An object whose type is out of range makes the fallback return E_INVAL.
  Socket odd{p.client->descriptor, SOCK_DOMAIN_INET, 9, 1, 0, 0};
  cur = ml.at(0);
  EXPECT_EQ(socketSendBufTo_fallback(&odd, nullptr, &cur), E_INVAL);
}

// ---- Scatter receives ----

TEST_F(SocketBuf, StreamScatterReceiveStopsAtPeerClose) {
  TcpPair p;
  std::string data = pattern(1500, 3);
  uint32_t n = 0;
  ASSERT_EQ(socketSend(p.client, data.data(), 1500, &n), E_OK);
  // Shutting the send side makes the receive stop at 1500 bytes with end of stream instead of
  // waiting for more.
  ASSERT_EQ(socketShutdown(p.client, SOCK_SHUT_SEND), E_OK);
  ManualList ml({2, 1}, 300, 9);  // room for 1836 bytes in three runs
  BufListPos cur = ml.at(0);
  // total starts at 99 so the write of 1500 is visible.
  uint32_t total = 99;
  ErrorContext ctx = freshCtx();
  ASSERT_EQ(socketRecvBuf(p.server, &cur, &total, &ctx), E_OK);
  EXPECT_EQ(total, 1500u);
  EXPECT_EQ(cur.pos, 1500u);
  EXPECT_EQ(ml.bytes.substr(0, 1500), data);
}

TEST_F(SocketBuf, StreamScatterReceiveCountsBytesBeforeAgain) {
  TcpPair p;
  ASSERT_EQ(socketSetNonblocking(p.server, 1), E_OK);
  std::string data = pattern(700, 5);
  uint32_t n = 0;
  ASSERT_EQ(socketSend(p.client, data.data(), 700, &n), E_OK);
  // The test waits up to 100 ms for all 700 bytes to be queued.
  for (int i = 0; i < 100 && pendingBytes(p.server) < 700; ++i) usleep(1000);
  ManualList ml({4});
  // The single 4-page list holds 2048 bytes, and the cursor starts at byte 100.
  BufListPos cur = ml.at(100);
  uint32_t total = 0;
  ErrorContext ctx = freshCtx();
  // Even after reading data, the call returns E_AGAIN. The account uses the plain receive names
  // socketRecvFrom and recvfrom.
  EXPECT_EQ(socketRecvBufFrom(p.server, &cur, &total, nullptr, &ctx), E_AGAIN);
  EXPECT_CTX(ctx, E_AGAIN, "socketRecvFrom", EAGAIN, "recvfrom");
  // total counts the 700 bytes read before the E_AGAIN, and the cursor moved from 100 to 800.
  EXPECT_EQ(total, 700u);
  EXPECT_EQ(cur.pos, 800u);
  EXPECT_EQ(ml.bytes.substr(100, 700), data);

  ctx = freshCtx();
  // With nothing left to read, total is reset to 0.
  EXPECT_EQ(socketRecvBuf(p.server, &cur, &total, &ctx), E_AGAIN);
  EXPECT_CTX(ctx, E_AGAIN, "socketRecv", EAGAIN, "recv");
  EXPECT_EQ(total, 0u);

  // A full list, no list, no output.
  cur = ml.at(ml.list.totalLength);
  // A cursor at the end of the list is E_INVAL under the buffer-receive's own name, as is a cursor
  // without a list.
  EXPECT_EQ(socketRecvBuf(p.server, &cur, &total, &ctx), E_INVAL);
  EXPECT_CTX(ctx, E_INVAL, "socketRecvBuf", 0, nullptr);
  BufListPos none{nullptr, 0};
  ctx = freshCtx();
  EXPECT_EQ(socketRecvBufFrom(p.server, &none, &total, nullptr, &ctx), E_INVAL);
  EXPECT_CTX(ctx, E_INVAL, "socketRecvBufFrom", 0, nullptr);
  // A null total or a null socket is E_FAULT.
  EXPECT_EQ(socketRecvBuf(p.server, &cur, nullptr), E_FAULT);
  EXPECT_EQ(socketRecvBuf(nullptr, &cur, &total), E_FAULT);
}

TEST_F(SocketBuf, StreamScatterReceiveFillsTheWholeList) {
  TcpPair p;
  // The list has 4 pages of 512 bytes plus a 200-byte tail, for 2248 bytes in all.
  ManualList ml({3, 1}, 200, 2);  // 2248 bytes
  std::string data = pattern(3000, 8);
  uint32_t n = 0;
  ASSERT_EQ(socketSend(p.client, data.data(), 3000, &n), E_OK);
  ASSERT_EQ(n, 3000u);
  // The test waits up to 100 ms for all 3000 bytes to be queued.
  for (int i = 0; i < 100 && pendingBytes(p.server) < 3000; ++i) usleep(1000);
  BufListPos cur = ml.at(0);
  uint32_t total = 0;
  // Filling the list ends the receive with E_OK even though more data is waiting.
  ASSERT_EQ(socketRecvBuf(p.server, &cur, &total), E_OK);
  EXPECT_EQ(total, ml.list.totalLength);
  EXPECT_EQ(ml.bytes, data.substr(0, ml.list.totalLength));
  // The remaining 3000 - 2248 = 752 bytes stay queued for a later read.
  EXPECT_EQ(pendingBytes(p.server), static_cast<int>(3000 - ml.list.totalLength));
}
