// Shared helpers of the socket, demultiplexer and scheduler tests.
#pragma once
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/address.h"
#include "runtime/buflist.h"
#include "runtime/error.h"
#include "runtime/socket.h"
#include "runtime/socketopt.h"

namespace iotest {

// Whether the test runs under a user-mode emulator (the device build under
// qemu-mips). The emulator passes a few socket option values through
// untranslated (SO_ERROR numbers) or not at all (IP_MULTICAST_IF); on the
// device the kernel itself answers.
inline bool underEmulator() {
#ifdef VX_TEST_UNDER_EMULATOR
  return true;
#else
  return false;
#endif
}

// A fresh error context on no stream.
inline ErrorContext freshCtx() { return ErrorContext{nullptr, E_OK, nullptr, 0, nullptr}; }

// Asserts the whole account an error context holds.
#define EXPECT_CTX(ctx, st, fn, oserr, osfn)                         \
  do {                                                               \
    EXPECT_EQ((ctx).status, (Status)(st)) << errorStr((ctx).status); \
    EXPECT_STREQ((ctx).function, (fn));                              \
    EXPECT_EQ((ctx).osError, (oserr));                               \
    EXPECT_STREQ((ctx).osFunction, (osfn));                          \
  } while (0)

inline Address loopback(uint16_t port) {
  Address a;
  addressReset(&a, SOCK_DOMAIN_INET);
  addressSetAddrStr(&a, ADDRESS_LOCALHOST_STR);
  addressSetPortUInt16(&a, port);
  return a;
}

inline uint16_t localPort(Socket* s) {
  Address a;
  EXPECT_EQ(socketGetLocalAddress(s, &a), E_OK);
  return addressGetPortUInt16(&a);
}

// A socket bound to 127.0.0.1 on a port the OS picks.
inline Socket* boundSocket(uint32_t type) {
  Socket* s = nullptr;
  EXPECT_EQ(socketNew(&s, SOCK_DOMAIN_INET, type, SOCK_PROTO_DEFAULT), E_OK);
  Address a = loopback(0);
  EXPECT_EQ(socketBind(s, &a), E_OK);
  return s;
}

inline Socket* listener() {
  Socket* s = boundSocket(SOCK_TYPE_STREAM);
  EXPECT_EQ(socketListen(s, 16), E_OK);
  return s;
}

// Sockets a test makes, deleted in TearDown, newest first. A fixture that
// also holds a demultiplexer or scheduler deletes it before calling this
// TearDown, so nothing refers to a deleted socket; a failing ASSERT leaves
// no descriptor open.
struct SocketTest : testing::Test {
  std::vector<Socket*> sockets;
  void TearDown() override {
    while (!sockets.empty()) {
      socketDelete(sockets.back());
      sockets.pop_back();
    }
  }
  // Takes s (null ignored); returns it.
  Socket* own(Socket* s) {
    if (s) sockets.push_back(s);
    return s;
  }
  // Gives s up to the test, which deletes it or hands it on.
  Socket* disown(Socket* s) {
    std::erase(sockets, s);
    return s;
  }
  // Deletes s now.
  void drop(Socket* s) { socketDelete(disown(s)); }
  // socketNew and socketPair (default protocol), owned on success.
  Status newSocket(Socket** s, uint32_t domain, uint32_t type) {
    Status st = socketNew(s, domain, type, SOCK_PROTO_DEFAULT);
    own(*s);
    return st;
  }
  Status newPair(Socket** a, Socket** b, uint32_t type = SOCK_TYPE_STREAM) {
    Status st = socketPair(a, b, type, SOCK_PROTO_DEFAULT);
    own(*a);
    own(*b);
    return st;
  }
  Socket* bound(uint32_t type) { return own(boundSocket(type)); }
  Socket* listening() { return own(listener()); }
};

// A connected loopback TCP pair: client (blocking) and the accepted server side.
struct TcpPair {
  Socket* lst = nullptr;
  Socket* client = nullptr;
  Socket* server = nullptr;
  TcpPair() {
    lst = listener();
    EXPECT_EQ(socketNew(&client, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM, SOCK_PROTO_DEFAULT), E_OK);
    Address a = loopback(localPort(lst));
    EXPECT_EQ(socketConnect(client, &a), E_OK);
    EXPECT_EQ(socketAccept(lst, &server, nullptr), E_OK);
  }
  ~TcpPair() {
    socketDelete(server);
    socketDelete(client);
    socketDelete(lst);
  }
  TcpPair(const TcpPair&) = delete;
};

// A connected UDP pair on loopback.
struct UdpPair {
  Socket* a = nullptr;
  Socket* b = nullptr;
  UdpPair() {
    a = boundSocket(SOCK_TYPE_DGRAM);
    b = boundSocket(SOCK_TYPE_DGRAM);
    Address pa = loopback(localPort(a));
    Address pb = loopback(localPort(b));
    EXPECT_EQ(socketConnect(a, &pb), E_OK);
    EXPECT_EQ(socketConnect(b, &pa), E_OK);
  }
  ~UdpPair() {
    socketDelete(a);
    socketDelete(b);
  }
  UdpPair(const UdpPair&) = delete;
};

// Bytes waiting to be read on a descriptor.
inline int pendingBytes(const Socket* s) {
  int n = -1;
  ioctl(s->descriptor, FIONREAD, &n);
  return n;
}

// Reads up to n bytes (blocking until n or the peer's end) from a descriptor.
inline std::string readAll(const Socket* s, size_t n) {
  std::string out;
  std::vector<char> buf(65536);
  while (out.size() < n) {
    ssize_t r = recv(s->descriptor, buf.data(), std::min(buf.size(), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf.data(), static_cast<size_t>(r));
  }
  return out;
}

inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// A buffer list laid over test memory with a chosen block structure, so the
// run walk of gather/scatter I/O is checked independently of how appends
// build lists. blockPages = pages per block; tail = bytes of a last partial
// page (a block of its own).
struct ManualList {
  BufList list{};
  std::vector<BufListPiece> pieces;
  std::string bytes;
  explicit ManualList(const std::vector<uint32_t>& blockPages, uint32_t tail = 0, unsigned seed = 1) {
    uint32_t total = tail;
    for (uint32_t k : blockPages) total += k * 512;
    bytes = pattern(total, seed);
    uint8_t* base = reinterpret_cast<uint8_t*>(bytes.data());
    uint32_t off = 0;
    for (uint32_t k : blockPages) {
      for (uint32_t j = 0; j < k; ++j) pieces.push_back(BufListPiece{0, base + off + 512 * j, (k - j) * 512});
      off += k * 512;
    }
    if (tail) pieces.push_back(BufListPiece{0, base + off, tail});
    list.pieces = pieces.data();
    list.pieceCount = static_cast<uint32_t>(pieces.size());
    list.pieceCapacity = list.pieceCount;
    list.totalLength = total;
  }
  ManualList(const ManualList&) = delete;
  BufListPos at(uint32_t pos) { return BufListPos{&list, pos}; }
};

}  // namespace iotest
