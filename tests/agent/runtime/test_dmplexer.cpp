// The select demultiplexer on real sockets: registration limits, wake-up
// signals (one byte in flight), the order of returned events, time limits,
// and allocation failures while it is created.
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "iohelp.h"
#include "memfault.h"
#include "runtime/dmplexer.h"
#include "runtime/dmplexer_selectnix.h"
#include "runtime/dpxevent.h"

using namespace iotest;

namespace {

// Each test gets its own demultiplexer from dmplexerNew. SetUp asserts E_OK, so if creation fails
// the test stops before anything uses dpx. TearDown deletes the demultiplexer first and only then
// runs the SocketTest teardown.
struct DpxFixture : SocketTest {
  Dmplexer* dpx = nullptr;
  void SetUp() override { ASSERT_EQ(dmplexerNew(&dpx), E_OK); }
  void TearDown() override {
    dmplexerDelete(dpx);
    SocketTest::TearDown();
  }
  // Gives direct access to the select variant's internal state, so tests can check
  // registeredCount, wakePending, table and watchHighest. For a null demultiplexer
  // dmplexer_selectnix returns null.
  DmplexerSelect* state() { return dmplexer_selectnix(dpx); }
  // Every event of the last wait, in the order returned.
  std::vector<DpxEvent*> drain() {
    // Keeps calling dmplexerGetNextEvent until it returns null. This consumes the current wait's
    // events, so a second drain without a new wait yields nothing.
    std::vector<DpxEvent*> out;
    while (DpxEvent* e = dmplexerGetNextEvent(dpx)) out.push_back(e);
    return out;
  }
};

// A socket object with a chosen descriptor number and no OS socket.
Socket fakeSocket(int32_t fd) { return Socket{fd, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM, 1, 0, 0}; }

// Adds whole seconds times 1000 to the microsecond difference divided by 1000. The microsecond
// part may be negative: from 1 s 900000 us to 2 s 50000 us gives 1000 + (-850000 / 1000) = 150 ms.
long elapsedMs(const timeval& a, const timeval& b) {
  return (b.tv_sec - a.tv_sec) * 1000 + (b.tv_usec - a.tv_usec) / 1000;
}

}  // namespace

// Only DPX_TYPE_SELECT can be created. The poll type gives E_NOTSUPPORTED and records it in the
// context, and types 0 and 3 give E_INVAL. A new select demultiplexer already has one
// registration, the wake-up reader, and no wake-up pending; its writer is a UNIX-domain socket.
TEST(Dmplexer, CreationByType) {
  // A non-null sentinel, so the test proves that a failed creation writes null into the out
  // pointer.
  Dmplexer* d = reinterpret_cast<Dmplexer*>(0x1);
  ErrorContext ctx = freshCtx();
  EXPECT_EQ(dmplexerNewType(&d, DPX_TYPE_POLL, &ctx), E_NOTSUPPORTED);
  EXPECT_EQ(d, nullptr);
  EXPECT_CTX(ctx, E_NOTSUPPORTED, "dmplexerNewType", 0, nullptr);
  // The context argument may be omitted; the status is returned the same way.
  EXPECT_EQ(dmplexerNewType(&d, 0), E_INVAL);
  EXPECT_EQ(dmplexerNewType(&d, 3), E_INVAL);
  EXPECT_EQ(dmplexerNewType(nullptr, 1), E_FAULT);
  EXPECT_EQ(dmplexerNew(nullptr), E_FAULT);
  ASSERT_EQ(dmplexerNewType(&d, DPX_TYPE_SELECT, &ctx), E_OK);
  EXPECT_EQ(ctx.status, E_OK);
  EXPECT_EQ(dmplexerGetType(d), DPX_TYPE_SELECT);
  EXPECT_NE(dmplexer_selectnix(d), nullptr);
  EXPECT_EQ(dmplexer_poll(d), nullptr);
  EXPECT_EQ(dmplexer_selectwin(d), nullptr);
  DmplexerSelect* s = dmplexer_selectnix(d);
  EXPECT_EQ(s->registeredCount, 1u);
  EXPECT_EQ(s->wakePending, 0u);
  EXPECT_EQ(socketGetDomain(s->wakeWriter), SOCK_DOMAIN_UNIX);
  dmplexerDelete(d);
  // Deleting null is allowed, and the getters answer null with 0 or null.
  dmplexerDelete(nullptr);
  EXPECT_EQ(dmplexerGetType(nullptr), 0u);
  EXPECT_EQ(dmplexer_selectnix(nullptr), nullptr);
  dmplexerEnableLog(1);
  dmplexerEnableLog(0);
}

// A null demultiplexer makes each operation return E_FAULT and each getter 0 or null. A
// zero-initialised object without variant operations gives E_INVAL when adding but E_FAULT for
// remove, wait and signal, so a change to the dispatch must keep these different statuses.
TEST(Dmplexer, NullObjectsAndMissingOperations) {
  // A fake socket: only its object address and descriptor number 3 are used, and no OS socket
  // exists.
  Socket s = fakeSocket(3);
  EXPECT_EQ(dmplexerAddSocketEvent(nullptr, &s, SOCK_EV_READ, nullptr), E_FAULT);
  EXPECT_EQ(dmplexerRemoveSocket(nullptr, &s), E_FAULT);
  EXPECT_EQ(dmplexerWaitEvents(nullptr, 0), E_FAULT);
  EXPECT_EQ(dmplexerSignal(nullptr), E_FAULT);
  EXPECT_EQ(dmplexerGetEventCount(nullptr), 0u);
  EXPECT_EQ(dmplexerGetNextEvent(nullptr), nullptr);
  // An object without variant operations.
  Dmplexer bare{};
  EXPECT_EQ(dmplexerAddSocketEvent(&bare, &s, SOCK_EV_READ, nullptr), E_INVAL);
  EXPECT_EQ(dmplexerRemoveSocket(&bare, &s), E_FAULT);
  EXPECT_EQ(dmplexerWaitEvents(&bare, 0), E_FAULT);
  EXPECT_EQ(dmplexerSignal(&bare), E_FAULT);
  EXPECT_EQ(dmplexerGetEventCount(&bare), 0u);
}

// Descriptors must lie in 0..1023. 1024 gives E_BADF, recorded in the context; -1 gives E_INVAL; a
// null socket gives E_FAULT. None of these changes registeredCount from its starting 1.
TEST_F(DpxFixture, RegistrationLimits) {
  Socket high = fakeSocket(1024);
  Socket top = fakeSocket(1023);
  Socket neg = fakeSocket(-1);
  ErrorContext ctx = freshCtx();
  EXPECT_EQ(dmplexerAddSocketEvent(dpx, &high, SOCK_EV_READ, nullptr, &ctx), E_BADF);
  EXPECT_CTX(ctx, E_BADF, "dmplexerAddSocketEvent", 0, nullptr);
  EXPECT_EQ(dmplexerAddSocketEvent(dpx, &neg, SOCK_EV_READ, nullptr), E_INVAL);
  EXPECT_EQ(dmplexerAddSocketEvent(dpx, nullptr, SOCK_EV_READ, nullptr), E_FAULT);
  EXPECT_EQ(state()->registeredCount, 1u);

  int data = 0;
  ASSERT_EQ(dmplexerAddSocketEvent(dpx, &top, SOCK_EV_READ, &data), E_OK);
  EXPECT_EQ(state()->registeredCount, 2u);
  // The table is indexed by descriptor, so descriptor 1023 fills table[1023] with the socket, the
  // wanted events and the data pointer. Asking for READ alone is stored as READ|EXCEPT.
  const DpxEvent& slot = state()->table[1023];
  EXPECT_EQ(dpxEventSocketGetSocket(&slot), &top);
  EXPECT_EQ(dpxEventSocketGetInEvents(&slot), SOCK_EV_READ | SOCK_EV_EXCEPT);
  EXPECT_EQ(dpxEventGetData(&slot), &data);
  // The same descriptor again, also through another socket object.
  Socket twin = fakeSocket(1023);
  // Duplicates are detected by descriptor, not by socket object. The twin with descriptor 1023
  // gets E_EXIST, and the slot keeps READ|EXCEPT instead of taking WRITE.
  ctx = freshCtx();
  EXPECT_EQ(dmplexerAddSocketEvent(dpx, &twin, SOCK_EV_WRITE, nullptr, &ctx), E_EXIST);
  EXPECT_CTX(ctx, E_EXIST, "dmplexerAddSocketEvent", 0, nullptr);
  EXPECT_EQ(dpxEventSocketGetInEvents(&slot), SOCK_EV_READ | SOCK_EV_EXCEPT);
  EXPECT_EQ(state()->registeredCount, 2u);

  // Removing what was never registered (or another object's slot) changes nothing.
  Socket other = fakeSocket(17);
  // Removal returns E_OK and is a no-op unless the slot holds this very socket object. Descriptor
  // 17, the twin sharing 1023, -1 and 1024 all leave the count at 2. Only top brings it back to 1
  // and clears the slot's socket.
  EXPECT_EQ(dmplexerRemoveSocket(dpx, &other), E_OK);
  EXPECT_EQ(dmplexerRemoveSocket(dpx, &twin), E_OK);
  EXPECT_EQ(dmplexerRemoveSocket(dpx, &neg), E_OK);
  EXPECT_EQ(dmplexerRemoveSocket(dpx, &high), E_OK);
  EXPECT_EQ(state()->registeredCount, 2u);
  EXPECT_EQ(dmplexerRemoveSocket(dpx, &top), E_OK);
  EXPECT_EQ(state()->registeredCount, 1u);
  EXPECT_EQ(dpxEventSocketGetSocket(&slot), nullptr);
}

TEST_F(DpxFixture, ZeroLimitPollsAndTimesOut) {
  ErrorContext ctx = freshCtx();
  // A limit of 0 polls once. With nothing ready it returns E_TIMEDOUT, records it in the context,
  // and leaves no events.
  EXPECT_EQ(dmplexerWaitEvents(dpx, 0, &ctx), E_TIMEDOUT);
  EXPECT_CTX(ctx, E_TIMEDOUT, "dmplexerWaitEvents", 0, nullptr);
  EXPECT_EQ(dmplexerGetEventCount(dpx), 0u);
  EXPECT_EQ(dmplexerGetNextEvent(dpx), nullptr);

  timeval t0, t1;
  gettimeofday(&t0, nullptr);
  // A 60 ms wait is checked loosely, at least 45 ms and under 3000 ms, to allow for timer
  // granularity and slow machines.
  EXPECT_EQ(dmplexerWaitEvents(dpx, 60), E_TIMEDOUT);
  gettimeofday(&t1, nullptr);
  EXPECT_GE(elapsedMs(t0, t1), 45);
  EXPECT_LT(elapsedMs(t0, t1), 3000);
}

// The first signal writes one byte and sets wakePending to 1. The second signal sees the flag and
// writes nothing, so the reader holds 1 byte, not 2. The wait consumes that byte, clears the flag
// and reports a single DPX_EVENT_SIGNAL. A later poll then times out, and the next signal writes a
// byte again.
TEST_F(DpxFixture, TwoSignalsSendOneByte) {
  ASSERT_EQ(dmplexerSignal(dpx), E_OK);
  ASSERT_EQ(dmplexerSignal(dpx), E_OK);
  EXPECT_EQ(state()->wakePending, 1u);
  EXPECT_EQ(pendingBytes(state()->wakeReader), 1);
  // An unlimited wait returns at once for the pending wake-up.
  ASSERT_EQ(dmplexerWaitEvents(dpx, DPX_WAIT_FOREVER), E_OK);
  EXPECT_EQ(dmplexerGetEventCount(dpx), 1u);
  std::vector<DpxEvent*> ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(dpxEventGetType(ev[0]), DPX_EVENT_SIGNAL);
  EXPECT_EQ(state()->wakePending, 0u);
  EXPECT_EQ(pendingBytes(state()->wakeReader), 0);
  EXPECT_EQ(dmplexerWaitEvents(dpx, 0), E_TIMEDOUT);
  // The next signal sends again.
  ASSERT_EQ(dmplexerSignal(dpx), E_OK);
  EXPECT_EQ(pendingBytes(state()->wakeReader), 1);
}

// The sockets are registered in the order hi then lo, yet the events come back as signal, lo, hi.
// Each socket's out events are its readiness masked by what it asked for.
TEST_F(DpxFixture, SignalFirstThenSocketsInDescriptorOrder) {
  Socket* a1 = nullptr;
  Socket* a2 = nullptr;
  Socket* b1 = nullptr;
  Socket* b2 = nullptr;
  ASSERT_EQ(newPair(&a1, &a2), E_OK);
  ASSERT_EQ(newPair(&b1, &b2), E_OK);
  Socket* lo = a2->descriptor < b2->descriptor ? a2 : b2;
  Socket* hi = lo == a2 ? b2 : a2;
  int dLo = 0, dHi = 0;
  // Registered higher first: the order returned is by descriptor.
  ASSERT_EQ(dmplexerAddSocketEvent(dpx, hi, SOCK_EV_READ, &dHi), E_OK);
  ASSERT_EQ(dmplexerAddSocketEvent(dpx, lo, SOCK_EV_READ | SOCK_EV_WRITE, &dLo), E_OK);
  uint32_t n = 0;
  // One byte through each first socket makes its partner (a2, b2) readable.
  ASSERT_EQ(socketSend(a1, "x", 1, &n), E_OK);
  ASSERT_EQ(socketSend(b1, "y", 1, &n), E_OK);
  ASSERT_EQ(dmplexerSignal(dpx), E_OK);

  ASSERT_EQ(dmplexerWaitEvents(dpx, 1000), E_OK);
  EXPECT_EQ(dmplexerGetEventCount(dpx), 3u);
  std::vector<DpxEvent*> ev = drain();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(dpxEventGetType(ev[0]), DPX_EVENT_SIGNAL);
  EXPECT_EQ(dpxEventSocketGetSocket(ev[1]), lo);
  EXPECT_EQ(dpxEventGetData(ev[1]), &dLo);
  EXPECT_EQ(dpxEventSocketGetOutEvents(ev[1]), SOCK_EV_READ | SOCK_EV_WRITE);
  EXPECT_EQ(dpxEventSocketGetSocket(ev[2]), hi);
  EXPECT_EQ(dpxEventGetData(ev[2]), &dHi);
  // Writable too, but only reading was asked for.
  EXPECT_EQ(dpxEventSocketGetOutEvents(ev[2]), SOCK_EV_READ);
  // The event count covers only events not yet taken, so after draining it is 0.
  EXPECT_EQ(dmplexerGetEventCount(dpx), 0u);

  // Without a new wait nothing is returned again; a new wait reports the
  // same readiness once more (level-triggered).
  EXPECT_EQ(dmplexerGetNextEvent(dpx), nullptr);
  // The second poll returns only the two sockets, whose data is still unread. The signal does not
  // repeat because the first wait consumed its byte.
  ASSERT_EQ(dmplexerWaitEvents(dpx, 0), E_OK);
  EXPECT_EQ(drain().size(), 2u);

  dmplexerRemoveSocket(dpx, lo);
  dmplexerRemoveSocket(dpx, hi);
}

// The reported event names the wanted kind, such as CONNECT or ACCEPT, not the underlying read or
// write readiness.
TEST_F(DpxFixture, WantedEventsSelectTheSets) {
  TcpPair p;
  Socket* lst = listening();
  // Readable-only registration on a writable, empty socket: no event.
  ASSERT_EQ(dmplexerAddSocketEvent(dpx, p.client, SOCK_EV_READ, nullptr), E_OK);
  EXPECT_EQ(dmplexerWaitEvents(dpx, 0), E_TIMEDOUT);
  dmplexerRemoveSocket(dpx, p.client);
  // CONNECT and WRITE both watch the write set.
  ASSERT_EQ(dmplexerAddSocketEvent(dpx, p.client, SOCK_EV_CONNECT, nullptr), E_OK);
  ASSERT_EQ(dmplexerWaitEvents(dpx, 0), E_OK);
  std::vector<DpxEvent*> ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(dpxEventSocketGetOutEvents(ev[0]), SOCK_EV_CONNECT);
  dmplexerRemoveSocket(dpx, p.client);
  // ACCEPT watches the read set of a listening socket.
  ASSERT_EQ(dmplexerAddSocketEvent(dpx, lst, SOCK_EV_ACCEPT, nullptr), E_OK);
  EXPECT_EQ(dmplexerWaitEvents(dpx, 0), E_TIMEDOUT);
  Socket* c = nullptr;
  ASSERT_EQ(newSocket(&c, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM), E_OK);
  Address to = loopback(localPort(lst));
  ASSERT_EQ(socketConnect(c, &to), E_OK);
  // The limit of 2000 ms gives the loopback connection time to reach the listener.
  ASSERT_EQ(dmplexerWaitEvents(dpx, 2000), E_OK);
  ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(dpxEventSocketGetOutEvents(ev[0]), SOCK_EV_ACCEPT);
  dmplexerRemoveSocket(dpx, lst);
}

// The sets a wait watches follow registrations and removals in any order:
// a removed socket is no longer watched, whatever its descriptor.
TEST_F(DpxFixture, WatchedSetsFollowRegistrations) {
  // One datagram is sent on each UDP pair, then the test waits up to 100 × 1 ms until both
  // receivers hold data. The loop runs twice, removing the higher socket first and then the lower
  // one first. Each socket is its own data pointer, so the surviving event identifies itself.
  UdpPair a, b;
  uint32_t n = 0;
  ASSERT_EQ(socketSend(a.a, "x", 1, &n), E_OK);
  ASSERT_EQ(socketSend(b.a, "x", 1, &n), E_OK);
  for (int i = 0; i < 100 && (pendingBytes(a.b) <= 0 || pendingBytes(b.b) <= 0); ++i) usleep(1000);
  const int reader = state()->wakeReader->descriptor;
  Socket* low = a.b->descriptor < b.b->descriptor ? a.b : b.b;
  Socket* high = low == a.b ? b.b : a.b;
  for (Socket* first : {high, low}) {
    ASSERT_EQ(dmplexerAddSocketEvent(dpx, low, SOCK_EV_READ, low), E_OK);
    ASSERT_EQ(dmplexerAddSocketEvent(dpx, high, SOCK_EV_READ, high), E_OK);
    // watchHighest follows the highest watched descriptor. When both sockets are removed it falls
    // back to the wake-up reader's descriptor, so it is recomputed on removal and not merely kept
    // as a running maximum.
    EXPECT_EQ(state()->watchHighest, high->descriptor);
    ASSERT_EQ(dmplexerWaitEvents(dpx, 0), E_OK);
    EXPECT_EQ(drain().size(), 2u);
    Socket* second = first == high ? low : high;
    dmplexerRemoveSocket(dpx, first);
    ASSERT_EQ(dmplexerWaitEvents(dpx, 0), E_OK);
    std::vector<DpxEvent*> ev = drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(dpxEventGetData(ev[0]), second);
    dmplexerRemoveSocket(dpx, second);
    EXPECT_EQ(dmplexerWaitEvents(dpx, 0), E_TIMEDOUT);
    EXPECT_EQ(state()->watchHighest, reader);
  }
  EXPECT_EQ(state()->registeredCount, 1u);
}

// Registering with no wanted events still watches the exceptional condition, because EXCEPT is
// always added. With no urgent data the poll times out. Once one out-of-band byte is sent, the
// server reports EXCEPT only.
TEST_F(DpxFixture, ExceptionalConditionWithNoWantedEvents) {
  TcpPair p;
  ASSERT_EQ(dmplexerAddSocketEvent(dpx, p.server, 0, nullptr), E_OK);
  EXPECT_EQ(dmplexerWaitEvents(dpx, 0), E_TIMEDOUT);
  // Urgent data is the OS's exceptional condition.
  ASSERT_EQ(send(p.client->descriptor, "!", 1, MSG_OOB), 1);
  ASSERT_EQ(dmplexerWaitEvents(dpx, 2000), E_OK);
  std::vector<DpxEvent*> ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(dpxEventSocketGetSocket(ev[0]), p.server);
  EXPECT_EQ(dpxEventSocketGetOutEvents(ev[0]), SOCK_EV_EXCEPT);
  dmplexerRemoveSocket(dpx, p.server);
}

// Removing a socket after the wait also withdraws its pending result. The count drops from 1 to 0
// and dmplexerGetNextEvent returns null.
TEST_F(DpxFixture, RemovedAfterTheWaitIsNotReturned) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  ASSERT_EQ(dmplexerAddSocketEvent(dpx, b, SOCK_EV_WRITE, nullptr), E_OK);
  ASSERT_EQ(dmplexerWaitEvents(dpx, 0), E_OK);
  EXPECT_EQ(dmplexerGetEventCount(dpx), 1u);
  dmplexerRemoveSocket(dpx, b);
  EXPECT_EQ(dmplexerGetNextEvent(dpx), nullptr);
  EXPECT_EQ(dmplexerGetEventCount(dpx), 0u);
}

// The descriptor is closed directly, so select itself fails with EBADF. The wait maps this to
// E_BADF and records EBADF and "select" in the context.
TEST_F(DpxFixture, ClosedDescriptorFailsTheWait) {
  Socket* a = nullptr;
  Socket* b = nullptr;
  ASSERT_EQ(newPair(&a, &b), E_OK);
  ASSERT_EQ(dmplexerAddSocketEvent(dpx, b, SOCK_EV_READ, nullptr), E_OK);
  int fd = b->descriptor;
  close(fd);  // behind the demultiplexer's back
  ErrorContext ctx = freshCtx();
  EXPECT_EQ(dmplexerWaitEvents(dpx, 0, &ctx), E_BADF);
  EXPECT_CTX(ctx, E_BADF, "dmplexerWaitEvents", EBADF, "select");
  // After the registration is removed, the descriptor is set to -1 because the number is already
  // closed.
  dmplexerRemoveSocket(dpx, b);
  b->descriptor = -1;
}

// Each run of the body starts from the 0x1 sentinel. Whenever the observer is told an allocation
// failed, creation must have returned E_NOMEM and written null, and dmplexerDelete must accept
// that null.
TEST(Dmplexer, CreationSurvivesAllocationFailures) {
  Dmplexer* d = nullptr;
  uint32_t allocations = memfault::sweep(
      [&] {
        d = reinterpret_cast<Dmplexer*>(0x1);
        Status st = dmplexerNew(&d);
        if (st != E_OK) {
          EXPECT_EQ(st, E_NOMEM);
        }
        dmplexerDelete(d);
      },
      [&](uint32_t, bool failed) {
        if (failed) {
          EXPECT_EQ(d, nullptr);
        }
      });
  EXPECT_GE(allocations, 4u);  // object, state, the two wake-up sockets
}

// Socket accessors act only on socket events. After a reset to SIGNAL the socket view is null, the
// socket getters answer 0 or null, and setting out events leaves the signal word at 0. Resetting
// to the unknown type 9 gives DPX_EVENT_NONE but keeps the data pointer. A failed first allocation
// yields E_NOMEM and a null out pointer.
TEST(DpxEvent, ResetAndAccessorsByKind) {
  DpxEvent* e = nullptr;
  int data = 0;
  EXPECT_EQ(dpxEventNew(nullptr, 1, nullptr), E_FAULT);
  ASSERT_EQ(dpxEventNew(&e, DPX_EVENT_SOCKET, &data), E_OK);
  EXPECT_EQ(dpxEventGetType(e), DPX_EVENT_SOCKET);
  EXPECT_EQ(dpxEventGetData(e), &data);
  Socket s = fakeSocket(4);
  dpxEventSocketSetSocket(e, &s);
  dpxEventSocketSetInEvents(e, SOCK_EV_READ);
  dpxEventSocketSetOutEvents(e, SOCK_EV_WRITE);
  EXPECT_EQ(dpxEventSocket(e)->socket, &s);
  EXPECT_EQ(dpxEventSocketGetInEvents(e), SOCK_EV_READ);
  EXPECT_EQ(dpxEventSocketGetOutEvents(e), SOCK_EV_WRITE);
  EXPECT_EQ(dpxEventSignal(e), nullptr);

  dpxEventReset(e, DPX_EVENT_SIGNAL, nullptr);
  EXPECT_EQ(dpxEventGetType(e), DPX_EVENT_SIGNAL);
  EXPECT_EQ(dpxEventSignal(e)->word, 0u);
  EXPECT_EQ(dpxEventSocket(e), nullptr);
  EXPECT_EQ(dpxEventSocketGetSocket(e), nullptr);
  EXPECT_EQ(dpxEventSocketGetOutEvents(e), 0u);
  dpxEventSocketSetOutEvents(e, 5);  // no effect on a signal event
  EXPECT_EQ(dpxEventSignal(e)->word, 0u);

  dpxEventReset(e, 9, &data);
  EXPECT_EQ(dpxEventGetType(e), DPX_EVENT_NONE);
  EXPECT_EQ(dpxEventGetData(e), &data);
  dpxEventDelete(e);
  dpxEventDelete(nullptr);
  EXPECT_EQ(dpxEventGetType(nullptr), 0u);
  EXPECT_EQ(dpxEventGetData(nullptr), nullptr);

  memfault::failAt(1);
  e = reinterpret_cast<DpxEvent*>(0x1);
  EXPECT_EQ(dpxEventNew(&e, DPX_EVENT_SOCKET, nullptr), E_NOMEM);
  memfault::reset();
  EXPECT_EQ(e, nullptr);
}
