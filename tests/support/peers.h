// The far ends a test opens itself, in plain POSIX on loopback: an owning
// descriptor, and TCP and UDP sockets for the agent, the engine or a
// controller to talk to. Every descriptor is held in an Fd, so a failing
// ASSERT leaves none open.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace peers {

// A descriptor closed with the object (-1: none).
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes it now (frees its port, or ends its connection).
  void reset();
};

// A listening TCP socket on 127.0.0.1, the port out; non-blocking unless
// told otherwise. Here and below, an Fd of -1 when the OS refused.
Fd tcpListen(uint16_t* port, bool nonblocking = true);
// A UDP socket bound to 127.0.0.1, the port out; non-blocking.
Fd udpBound(uint16_t* port);
// An unbound UDP socket (blocking).
Fd udpSocket();
// Non-blocking accept on a listener; -1 inside when nothing is pending.
Fd tcpAcceptNb(int listener);
// Blocking TCP connect to 127.0.0.1:port.
Fd tcpConnect(uint16_t port);
// One datagram to 127.0.0.1:port.
void udpSendTo(int fd, uint16_t port, std::span<const uint8_t> bytes);
// Bytes read until none are waiting (non-blocking), appended to out;
// returns false when the peer closed.
bool readAvailable(int fd, std::vector<uint8_t>* out);
// The port a socket is bound to.
uint16_t localPort(int fd);
// A free loopback port nobody listens on (bound then closed).
uint16_t unusedPort();

}  // namespace peers
