// Daemon command channel: one datagram out, one datagram back.
#include "QuorApiLio.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The header struct must match the 48-byte wire header exactly (twelve 32-bit words), because it
// is copied into and out of the datagram with memcpy.
static_assert(sizeof(QuorLioHeader) == QUOR_LIO_HEADER_SIZE);
static_assert(sizeof(sockaddr_un) == 110);

extern "C" int32_t QuorLio_Open(const char* iface) {
  if (iface == nullptr) return -1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  // An unbound datagram socket cannot be answered: the daemon would receive
  // no address to reply to. Binding only the family gives the socket an
  // abstract autobind name.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(sa_family_t)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  // The peer path is the prefix, a dot and the interface name: "/tmp/quor.sock" (14 characters)
  // plus "." plus a name of at most 15 characters is 30 characters, well inside sun_path.
  std::snprintf(peer.sun_path, sizeof peer.sun_path, "%s.%s", QUOR_SOCK_PREFIX, iface);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

extern "C" int32_t QuorLio_Close(void) { return 0; }

extern "C" int32_t QuorLio_SendCmd(QuorIf* handle, uint32_t command, const QuorLioRequest* request) {
  if (handle == nullptr || request == nullptr) return -1;
  // A non-zero in_len needs a real payload pointer; in_len 0 selects the immediate form, where
  // `in` may be anything.
  if (request->in_len != 0 && request->in == nullptr) return -1;

  alignas(4) unsigned char buf[QUOR_LIO_RECV_SIZE];
  QuorLioHeader hdr{};
  // Pre-increment, so a zero-initialised handle sends seq 1; the value is kept to match the reply.
  const uint32_t seq = ++handle->seq;
  hdr.magic = QUOR_LIO_MAGIC;
  hdr.version = QUOR_LIO_VERSION;
  hdr.command = command;
  hdr.seq = seq;
  // Both lengths are clamped to 8192, so the header plus payload (48 + 8192 = 8240) always fits
  // the 8448-byte buffer; longer input is cut without an error.
  hdr.in_len = request->in_len < QUOR_LIO_MAX_PAYLOAD ? request->in_len : QUOR_LIO_MAX_PAYLOAD;
  hdr.out_len = request->out_cap < QUOR_LIO_MAX_PAYLOAD ? request->out_cap : QUOR_LIO_MAX_PAYLOAD;
  if (hdr.in_len != 0) {
    std::memcpy(buf + QUOR_LIO_HEADER_SIZE, request->in, hdr.in_len);
  } else {
    // Immediate form: the pointer's own value is the payload. For example, QUOR_LIO_IMM(5) sends
    // the word 5 with in_len 4.
    const uint32_t imm = QUOR_LIO_IMM_VALUE(request->in);
    std::memcpy(buf + QUOR_LIO_HEADER_SIZE, &imm, sizeof imm);
    hdr.in_len = sizeof imm;
  }
  // The header goes in last, after the immediate branch has set in_len to 4.
  std::memcpy(buf, &hdr, sizeof hdr);

  // The sequence number has already advanced even when this returns -1.
  if (handle->sock < 0) return -1;
  ssize_t n;
  do {
    n = ::send(handle->sock, buf, QUOR_LIO_HEADER_SIZE + hdr.in_len, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    std::printf("QuorLio_SendCmd(cmd=0x%08x) - send returned an error\n", command);
    return -1;
  }
  do {
    n = ::recv(handle->sock, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // A reply shorter than the header cannot be checked and counts as a local failure.
  if (n < static_cast<ssize_t>(QUOR_LIO_HEADER_SIZE)) return -1;

  QuorLioHeader rep;
  std::memcpy(&rep, buf, sizeof rep);
  const size_t payload = static_cast<size_t>(n) - QUOR_LIO_HEADER_SIZE;
  // A reply with a different seq, for example one left over from an earlier request, gives -1
  // rather than being skipped. The declared out_len must equal the bytes actually received.
  if (rep.magic != QUOR_LIO_MAGIC || rep.out_len != payload || rep.seq != seq) return -1;

  // Reply bytes beyond out_cap are dropped; the status is still returned.
  const size_t copy = request->out_cap < payload ? request->out_cap : payload;
  if (copy != 0 && request->out != nullptr) std::memcpy(request->out, buf + QUOR_LIO_HEADER_SIZE, copy);
  return static_cast<int32_t>(rep.status);
}
