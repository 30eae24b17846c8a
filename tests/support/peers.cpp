/*
 * Opens loopback sockets for tests, each held in an owning Fd; boundTo binds to port 0 so the OS
 * picks a free port, which is then read back with getsockname. Failures show up as an Fd holding
 * -1 rather than as errors, and the listen and non-blocking steps run only after a successful
 * bind.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace peers {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A socket bound to 127.0.0.1 on a port the OS picks; none when it cannot
// be made.
Fd boundTo(int type, uint16_t* port) {
  Fd f(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  // A failed bind closes the socket, so callers see -1 and a port of 0.
  if (f.fd >= 0 && bind(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) f.reset();
  if (port) *port = f.fd >= 0 ? localPort(f.fd) : 0;
  return f;
}

}  // namespace

void Fd::reset() {
  if (fd >= 0) close(fd);
  fd = -1;
}

Fd tcpListen(uint16_t* port, bool nonblocking) {
  Fd f = boundTo(SOCK_STREAM, port);
  if (f.fd >= 0 && listen(f.fd, 8) != 0) f.reset();
  if (f.fd >= 0 && nonblocking) nonblock(f.fd);
  return f;
}

Fd udpBound(uint16_t* port) {
  Fd f = boundTo(SOCK_DGRAM, port);
  if (f.fd >= 0) nonblock(f.fd);
  return f;
}

Fd udpSocket() { return Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

Fd tcpAcceptNb(int listener) {
  Fd f(accept(listener, nullptr, nullptr));
  if (f.fd >= 0) nonblock(f.fd);
  return f;
}

Fd tcpConnect(uint16_t port) {
  Fd f(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  connect(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return f;
}

void udpSendTo(int fd, uint16_t port, std::span<const uint8_t> bytes) {
  sockaddr_in a = loopback(port);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

bool readAvailable(int fd, std::vector<uint8_t>* out) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out->insert(out->end(), buf, buf + n);
      continue;
    }
    // A return of 0 means the peer shut down, so the result is false; a negative return ends the
    // loop with true.
    return n != 0;
  }
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The temporary Fd closes at the end of this expression, so the returned port is free and no
// longer bound.
uint16_t unusedPort() { return localPort(boundTo(SOCK_STREAM, nullptr).fd); }

}  // namespace peers
