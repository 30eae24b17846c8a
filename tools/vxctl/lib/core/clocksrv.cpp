#include "clocksrv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/lmclksync.h"

namespace ctl {

namespace {
// Datagrams answered by one serve() at the most: a flood cannot hold the
// caller's loop.
constexpr int SERVE_MAX = 256;
}  // namespace

Bytes clockReply(const TimeValue& echoed, uint64_t serverTime) {
  Bytes out(LM_CLKSYNC_REPLY_SIZE);
  lmClkSyncBuildReply(out.data(), &echoed, serverTime);
  return out;
}

bool ClockServer::open(uint16_t port, const std::string& address, bool sharePort, std::string* why) {
  close();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one);
  if (sharePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    if (why) *why = "not an IPv4 address: " + address;
    ::close(fd);
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    if (why) *why = "UDP port " + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void ClockServer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The agent pairs the reply's time with the middle of its round trip. A
// reply built a while after its request came in (the controller was busy)
// therefore carries the controller's time of the middle of that wait, so
// the pair stays right whatever the wait; the time read now when the
// kernel's receive time is not known.
uint64_t replyTime(const ClockRequest& r) {
  uint64_t now = ctlClockNow();
  return r.received && r.received <= now ? r.received + (now - r.received) / 2 : now;
}

std::optional<Bytes> ClockServer::answer(const ClockRequest& r) {
  if (r.status != E_OK) return std::nullopt;
  return clockReply(r.agentTime, replyTime(r));
}

void ClockServer::serve() {
  for (int k = 0; k < SERVE_MAX && fd_ >= 0; ++k) {
    uint8_t d[LM_CLKSYNC_MAX_DATAGRAM];
    sockaddr_in from{};
    iovec iov{d, sizeof d};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timeval))];
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &mh, 0);
    if (n < 0) return;
    socklen_t fl = mh.msg_namelen;
    ClockRequest r;
    r.arrival = monoNow();
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
        timeval tv;
        std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
        r.received = uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
      }
    r.from = ntohl(from.sin_addr.s_addr);
    r.bytes.assign(d, d + n);
    r.status = lmClkSyncParseRequest(d, uint32_t(n), &r.agentTime);
    if (std::optional<Bytes> reply = answer(r))
      sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    if (r.status != E_OK) continue;
    ClockStats& s = stats_[r.from];
    s.requests++;
    s.offsetUs = int64_t(timeValueToMicro(&r.agentTime)) - int64_t(ctlClockNow());
    s.lastSeen = r.arrival;
  }
}

ClockStats ClockServer::stats(uint32_t ip) const {
  auto it = stats_.find(ip);
  return it == stats_.end() ? ClockStats{} : it->second;
}

}  // namespace ctl
