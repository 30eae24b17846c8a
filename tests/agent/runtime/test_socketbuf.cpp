// Gather sends and scatter receives over buffer lists built by the list's
// own appends: referenced and copied blocks, datagrams received straight
// into the list's pages or (bytes the list shares) through a temporary
// block, and allocation failures on those paths.
#include <cerrno>

#include "iohelp.h"
#include "memfault.h"

using namespace iotest;

namespace {

struct BufIoFixture : SocketTest {
  BufList* list = nullptr;
  void SetUp() override { ASSERT_EQ(bufListNew(&list), E_OK); }
  void TearDown() override {
    bufListDelete(list);
    SocketTest::TearDown();
  }
  std::string read(uint32_t pos, uint32_t n) {
    std::string out(n, '\0');
    out.resize(bufListReadPos(BufListPos{list, pos}, out.data(), n));
    return out;
  }
};

}  // namespace

TEST_F(BufIoFixture, GatherSendOfAppendedBlocks) {
  TcpPair p;
  // A referenced block of 5 pages with a copied tail, a copied block, and
  // a tail page: several runs of different lengths.
  std::string ref = pattern(2800, 1);
  std::string copy = pattern(1100, 2);
  ASSERT_EQ(bufListAppendRefMem(list, ref.data(), static_cast<uint32_t>(ref.size())), E_OK);
  ASSERT_EQ(bufListAppendCopyMem(list, copy.data(), static_cast<uint32_t>(copy.size())), E_OK);
  std::string all = ref + copy;
  BufListPos cur{list, 0};
  ASSERT_EQ(socketSendBufTo(p.client, nullptr, &cur), E_OK);
  EXPECT_EQ(cur.pos, all.size());
  EXPECT_EQ(readAll(p.server, all.size()), all);
}

TEST_F(BufIoFixture, VectorLimitWithAppendedPages) {
  TcpPair p;
  std::string page = pattern(512, 4);
  // Each 512-byte copy append makes a block of its own: 1025 runs.
  for (int i = 0; i < 1025; ++i) ASSERT_EQ(bufListAppendCopyMem(list, page.data(), 512), E_OK);
  BufListPos cur{list, 0};
  ErrorContext ctx = freshCtx();
  EXPECT_EQ(socketSendBuf(p.client, &cur, &ctx), E_INVAL);
  EXPECT_CTX(ctx, E_INVAL, "socketSendBuf", 0, nullptr);
  EXPECT_EQ(cur.pos, 0u);
  cur.pos = 100;  // 1025 runs still: the first one starts inside a page
  EXPECT_EQ(socketSendBuf(p.client, &cur), E_INVAL);
  cur.pos = 512;
  ASSERT_EQ(socketSendBuf(p.client, &cur), E_OK);
  EXPECT_EQ(readAll(p.server, 1024 * 512).size(), 1024u * 512);
}

TEST_F(BufIoFixture, DatagramReceiveIntoAList) {
  UdpPair u;
  ASSERT_EQ(bufListAppendEmpty(list, 1500), E_OK);
  std::string d = pattern(1200, 6);
  uint32_t n = 0;
  ASSERT_EQ(socketSend(u.a, d.data(), 1200, &n), E_OK);
  BufListPos cur{list, 200};
  uint32_t total = 0;
  Address from;
  addressReset(&from, 0);
  ASSERT_EQ(socketRecvBufFrom(u.b, &cur, &total, &from), E_OK);
  EXPECT_EQ(total, 1200u);
  EXPECT_EQ(cur.pos, 1400u);
  EXPECT_EQ(read(200, 1200), d);
  EXPECT_EQ(addressGetPortUInt16(&from), localPort(u.a));

  // One datagram per call, truncated to the room left.
  ASSERT_EQ(socketSend(u.a, d.data(), 300, &n), E_OK);
  ASSERT_EQ(socketSend(u.a, d.data() + 300, 50, &n), E_OK);
  ASSERT_EQ(socketRecvBuf(u.b, &cur, &total), E_OK);
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(cur.pos, 1500u);
  EXPECT_EQ(read(1400, 100), d.substr(0, 100));
  cur.pos = 0;
  ASSERT_EQ(socketRecvBuf(u.b, &cur, &total), E_OK);
  EXPECT_EQ(total, 50u);
  EXPECT_EQ(read(0, 50), d.substr(300, 50));

  // Nothing waiting on a non-blocking socket: E_AGAIN, total 0. Neither
  // this nor a receive allocates: the datagram goes straight into the pages.
  ASSERT_EQ(socketSetNonblocking(u.b, 1), E_OK);
  ErrorContext ctx = freshCtx();
  memfault::failFrom(1);
  EXPECT_EQ(socketRecvBuf(u.b, &cur, &total, &ctx), E_AGAIN);
  EXPECT_CTX(ctx, E_AGAIN, "socketRecv", EAGAIN, "recv");
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(cur.pos, 50u);
  ctx = freshCtx();
  EXPECT_EQ(socketRecvBufFrom(u.b, &cur, &total, &from, &ctx), E_AGAIN);
  EXPECT_CTX(ctx, E_AGAIN, "socketRecvFrom", EAGAIN, "recvfrom");
  ASSERT_EQ(socketSend(u.a, d.data(), 700, &n), E_OK);
  for (int i = 0; i < 100 && pendingBytes(u.b) <= 0; ++i) usleep(1000);
  cur.pos = 0;
  EXPECT_EQ(socketRecvBufFrom(u.b, &cur, &total, &from), E_OK);
  EXPECT_EQ(memfault::calls(), 0u);
  memfault::reset();
  EXPECT_EQ(total, 700u);
  EXPECT_EQ(read(0, 700), d.substr(0, 700));
  EXPECT_EQ(addressGetPortUInt16(&from), localPort(u.a));
}

TEST_F(BufIoFixture, DatagramReceiveIntoSharedBytesCopiesFirst) {
  UdpPair u;
  ASSERT_EQ(socketSetNonblocking(u.b, 1), E_OK);
  // Pages referenced from outside memory: never written in place.
  std::string outside = pattern(1536, 3);
  const std::string before = outside;
  ASSERT_EQ(bufListAppendRefMem(list, outside.data(), 1536), E_OK);
  std::string d = pattern(1000, 7);
  uint32_t n = 0, total = 0;
  BufListPos cur{list, 100};
  ASSERT_EQ(socketSend(u.a, d.data(), 1000, &n), E_OK);
  for (int i = 0; i < 100 && pendingBytes(u.b) <= 0; ++i) usleep(1000);
  ASSERT_EQ(socketRecvBuf(u.b, &cur, &total), E_OK);
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(read(100, 1000), d);
  EXPECT_EQ(outside, before);

  // The temporary block cannot be had: E_NOMEM, the datagram stays queued.
  bufListCleanup(list);
  ASSERT_EQ(bufListAppendRefMem(list, outside.data(), 1536), E_OK);
  ASSERT_EQ(socketSend(u.a, "z", 1, &n), E_OK);
  for (int i = 0; i < 100 && pendingBytes(u.b) <= 0; ++i) usleep(1000);
  cur.pos = 0;
  memfault::failAt(1);
  ErrorContext ctx = freshCtx();
  EXPECT_EQ(socketRecvBuf(u.b, &cur, &total, &ctx), E_NOMEM);
  memfault::reset();
  EXPECT_CTX(ctx, E_NOMEM, "socketRecvBuf", 0, nullptr);
  EXPECT_EQ(total, 0u);
  ASSERT_EQ(socketRecvBuf(u.b, &cur, &total), E_OK);
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(read(0, 1), "z");
  EXPECT_EQ(outside, before);
}

TEST_F(BufIoFixture, DatagramFallbackSendCopiesOnce) {
  UdpPair u;
  std::string ref = pattern(1700, 8);
  ASSERT_EQ(bufListAppendRefMem(list, ref.data(), 1700), E_OK);
  BufListPos cur{list, 10};
  ASSERT_EQ(socketSendBufTo_fallback(u.a, nullptr, &cur), E_OK);
  EXPECT_EQ(cur.pos, 1700u);
  std::vector<char> buf(4096);
  ssize_t r = recv(u.b->descriptor, buf.data(), buf.size(), 0);
  EXPECT_EQ(std::string(buf.data(), r), ref.substr(10));

  // With a destination, from an unconnected socket.
  Socket* free = bound(SOCK_TYPE_DGRAM);
  Socket* sink = bound(SOCK_TYPE_DGRAM);
  Address to = loopback(localPort(sink));
  cur.pos = 0;
  ASSERT_EQ(socketSendBufTo_fallback(free, &to, &cur), E_OK);
  r = recv(sink->descriptor, buf.data(), buf.size(), 0);
  EXPECT_EQ(std::string(buf.data(), r), ref);

  cur.pos = 0;
  memfault::failAt(1);
  ErrorContext ctx = freshCtx();
  EXPECT_EQ(socketSendBufTo_fallback(free, &to, &cur, &ctx), E_NOMEM);
  memfault::reset();
  EXPECT_CTX(ctx, E_NOMEM, "socketSendBufTo_fallback", 0, nullptr);
  EXPECT_EQ(cur.pos, 0u);
}

TEST_F(BufIoFixture, StreamReceiveIntoAnEmptyAppendedList) {
  TcpPair p;
  ASSERT_EQ(bufListAppendEmpty(list, 2000), E_OK);  // one 3-page block and a tail
  std::string d = pattern(2000, 11);
  uint32_t n = 0;
  ASSERT_EQ(socketSend(p.client, d.data(), 2000, &n), E_OK);
  ASSERT_EQ(socketShutdown(p.client, SOCK_SHUT_SEND), E_OK);
  BufListPos cur{list, 0};
  uint32_t total = 0;
  ASSERT_EQ(socketRecvBuf(p.server, &cur, &total), E_OK);
  EXPECT_EQ(total, 2000u);
  EXPECT_EQ(read(0, 2000), d);
}
