/*
 * Sets and reads options of a Socket through setsockopt, getsockopt or ioctl on its descriptor,
 * each reporting through an ErrorScope named after the public function. Most setters go through
 * setIntOption with an int value, on/off arguments first passing through onOff. Multicast join and
 * drop share membership, which checks that the socket and both addresses are IPv4 before filling
 * an ip_mreq. Getters that read a value zero their output before checking arguments, so a failure
 * leaves 0 wherever the output pointer is valid.
 */
#include "runtime/socketopt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "runtime/address.h"

namespace {

// The caller builds the ErrorScope, so the account carries the public function's name rather than
// this helper's.
Status setIntOption(Socket* sock, int level, int name, int value, const ErrorScope& es) {
  // A null socket gives E_FAULT before any OS call.
  if (!sock) return es.ret(E_FAULT);
  if (setsockopt(sock->descriptor, level, name, &value, sizeof value) != 0) return es.os("setsockopt");
  return es.ret(E_OK);
}

// Only positive values count as on: 0 and -1 both give 0.
inline int onOff(int32_t on) { return on > 0 ? 1 : 0; }

// Checks run in order: null socket E_FAULT, non-IPv4 socket E_NOTSUPPORTED, null address E_FAULT,
// non-IPv4 address E_INVAL; so a null address on an IPv6 socket reports E_NOTSUPPORTED.
Status membership(Socket* sock, const Address* iface, const Address* group, int name, const ErrorScope& es) {
  if (!sock) return es.ret(E_FAULT);
  if (sock->domain != SOCK_DOMAIN_INET) return es.ret(E_NOTSUPPORTED);
  if (!iface || !group) return es.ret(E_FAULT);
  if (iface->domain != SOCK_DOMAIN_INET || group->domain != SOCK_DOMAIN_INET) return es.ret(E_INVAL);
  // Zero-initialised so that no field apart from the two addresses holds stray bytes.
  ip_mreq req{};
  // Only the IPv4 address of each osAddr is used; any port in it is ignored.
  req.imr_multiaddr = group->osAddr.sin_addr;
  req.imr_interface = iface->osAddr.sin_addr;
  if (setsockopt(sock->descriptor, IPPROTO_IP, name, &req, sizeof req) != 0) return es.os("setsockopt");
  return es.ret(E_OK);
}

}  // namespace

Status socketGetPendingError(Socket* sock, int32_t* osError, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketGetPendingError");
  // Cleared before the null checks, so a failing call still leaves 0 in a valid output.
  if (osError) *osError = 0;
  if (!sock || !osError) return es.ret(E_FAULT);
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(sock->descriptor, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return es.os("getsockopt");
  *osError = value;
  return es.ret(E_OK);
}

Status socketSetNonblocking(Socket* sock, int32_t on, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketSetNonblocking");
  if (!sock) return es.ret(E_FAULT);
  int value = onOff(on);
  // FIONBIO takes an int flag by pointer; the field below changes only after the ioctl succeeds,
  // so a failure leaves the recorded mode as it was.
  if (ioctl(sock->descriptor, FIONBIO, &value) != 0) return es.os("ioctl");
  sock->nonblocking = static_cast<uint32_t>(on);
  return es.ret(E_OK);
}

Status socketGetNonBlocking(Socket* sock, uint32_t* on, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketGetNonBlocking");
  if (on) *on = 0;
  if (!sock || !on) return es.ret(E_FAULT);
  *on = sock->nonblocking;
  return es.ret(E_OK);
}

Status socketSetReuseAddress(Socket* sock, int32_t on, ErrorContext* ctx) {
  return setIntOption(sock, SOL_SOCKET, SO_REUSEADDR, onOff(on), ErrorScope(ctx, "socketSetReuseAddress"));
}

// Arguments are ignored: the result is E_NOIMPL even for a null socket.
Status socketGetReuseAddress(Socket*, uint32_t*, ErrorContext* ctx) {
  return errorExit(ctx, E_NOIMPL, "socketGetReuseAddress");
}

Status socketSetHardDisconnect(Socket* sock, int32_t on, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketSetHardDisconnect");
  if (!sock) return es.ret(E_FAULT);
  linger l{};
  l.l_onoff = onOff(on);
  // A linger time of 0 makes close abortive when lingering is on; when it is off the time has no
  // effect.
  l.l_linger = 0;
  if (setsockopt(sock->descriptor, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return es.os("setsockopt");
  return es.ret(E_OK);
}

Status socketGetHardDisconnect(Socket* sock, uint32_t* on, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketGetHardDisconnect");
  if (on) *on = 0;
  if (!sock || !on) return es.ret(E_FAULT);
  linger l{};
  socklen_t len = sizeof l;
  if (getsockopt(sock->descriptor, SOL_SOCKET, SO_LINGER, &l, &len) != 0) return es.os("getsockopt");
  // socketSetHardDisconnect never sets a nonzero time, so lingering with one is reported as E_BUG
  // and *on stays 0.
  if (l.l_onoff > 0 && l.l_linger != 0) return es.ret(E_BUG);
  *on = l.l_onoff > 0 ? 1 : 0;
  return es.ret(E_OK);
}

Status socketSetSendBufSize(Socket* sock, uint32_t bytes, ErrorContext* ctx) {
  return setIntOption(sock, SOL_SOCKET, SO_SNDBUF, static_cast<int>(bytes), ErrorScope(ctx, "socketSetSendBufSize"));
}

Status socketSetRecvBufSize(Socket* sock, uint32_t bytes, ErrorContext* ctx) {
  return setIntOption(sock, SOL_SOCKET, SO_RCVBUF, static_cast<int>(bytes), ErrorScope(ctx, "socketSetRecvBufSize"));
}

Status socketSetTcpNoDelay(Socket* sock, int32_t on, ErrorContext* ctx) {
  return setIntOption(sock, IPPROTO_TCP, TCP_NODELAY, onOff(on), ErrorScope(ctx, "socketSetTcpNoDelay"));
}

Status socketSetTcpMaxSeg(Socket* sock, uint32_t bytes, ErrorContext* ctx) {
  return setIntOption(sock, IPPROTO_TCP, TCP_MAXSEG, static_cast<int>(bytes), ErrorScope(ctx, "socketSetTcpMaxSeg"));
}

Status socketSetUdpChecksum(Socket* sock, int32_t on, ErrorContext* ctx) {
  // Inverted: on == 0 sets SO_NO_CHECK to 1, turning checksums off; any other on, negative
  // included, clears it.
  return setIntOption(sock, SOL_SOCKET, SO_NO_CHECK, on == 0 ? 1 : 0, ErrorScope(ctx, "socketSetUdpChecksum"));
}

Status socketSetQosTos(Socket* sock, uint32_t tos, ErrorContext* ctx) {
  return setIntOption(sock, IPPROTO_IP, IP_TOS, static_cast<int>(tos), ErrorScope(ctx, "socketSetQosTos"));
}

Status socketMcastJoin(Socket* sock, const Address* interfaceAddress, const Address* group, ErrorContext* ctx) {
  // Join and drop differ only in the option name passed to membership.
  return membership(sock, interfaceAddress, group, IP_ADD_MEMBERSHIP, ErrorScope(ctx, "socketMcastJoin"));
}

Status socketMcastDrop(Socket* sock, const Address* interfaceAddress, const Address* group, ErrorContext* ctx) {
  return membership(sock, interfaceAddress, group, IP_DROP_MEMBERSHIP, ErrorScope(ctx, "socketMcastDrop"));
}

Status socketMcastSetInterface(Socket* sock, const Address* interfaceAddress, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketMcastSetInterface");
  if (!sock) return es.ret(E_FAULT);
  // The socket's domain is checked before the address pointer, so a non-IPv4 socket gives
  // E_NOTSUPPORTED even with a null address.
  if (sock->domain != SOCK_DOMAIN_INET) return es.ret(E_NOTSUPPORTED);
  if (!interfaceAddress) return es.ret(E_FAULT);
  if (interfaceAddress->domain != SOCK_DOMAIN_INET) return es.ret(E_INVAL);
  in_addr a = interfaceAddress->osAddr.sin_addr;
  if (setsockopt(sock->descriptor, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) return es.os("setsockopt");
  return es.ret(E_OK);
}

Status socketMCastSetTtl(Socket* sock, uint8_t ttl, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketMCastSetTtl");
  if (!sock) return es.ret(E_FAULT);
  if (sock->domain != SOCK_DOMAIN_INET) return es.ret(E_NOTSUPPORTED);
  // The TTL goes to the OS as a single byte of length 1, not as an int.
  if (setsockopt(sock->descriptor, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, 1) != 0) return es.os("setsockopt");
  return es.ret(E_OK);
}
