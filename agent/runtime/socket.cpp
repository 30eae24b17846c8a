/*
 * Wraps the OS socket calls for the agent's Socket objects, turning each failure into a status
 * that the error scope records with the wrapper's name, the OS call and errno. A Socket starts in
 * socketNewNoCreate with descriptor -1 and gets a descriptor from socketCreate, socketPair or
 * socketAccept. socketDelete sets a hard disconnect, closes and frees it. Buffer-list I/O goes
 * through runAt, which maps a list position to one contiguous run of a piece. gatherSend builds
 * one iovec array per sendmsg pass, while scatterRecv receives run by run on streams or once per
 * datagram, into the list's own pages or through a temporary block.
 */
#include "runtime/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/address.h"
#include "runtime/buflist.h"
#include "runtime/memop.h"
#include "runtime/socketopt.h"

namespace {

// Upper bound for lengths and the listen backlog handed to the OS; a uint32_t above it would turn
// negative in a 32-bit signed int.
constexpr uint32_t kMaxIoLength = 2147483647u;  // the OS length types are signed

// Lengths from 2147483647 up are passed as 2147483647, so 4000000000 becomes 2147483647; smaller
// lengths pass unchanged.
inline size_t clampLength(uint32_t length) { return length > kMaxIoLength - 1 ? kMaxIoLength : length; }

inline sockaddr* osAddr(Address* a) { return reinterpret_cast<sockaddr*>(&a->osAddr); }
// A null address or one of length 0 yields a null pointer, which the callers pass to the OS as "no
// address".
inline const sockaddr* osAddr(const Address* a) {
  return a && a->length ? reinterpret_cast<const sockaddr*>(&a->osAddr) : nullptr;
}
inline socklen_t osLength(const Address* a) { return a ? a->length : 0; }

// Copies a failure account from a scratch context by the exit rule, without
// clearing an account the caller's context already holds.
void recordFailure(ErrorContext* ctx, const ErrorContext& local) {
  // A successful step leaves ctx alone, and a failure with the status ctx already holds is not
  // copied, so the first account of that status keeps its function names.
  if (!ctx || local.status == E_OK || ctx->status == local.status) return;
  ctx->status = local.status;
  ctx->function = local.function;
  ctx->osError = local.osError;
  ctx->osFunction = local.osFunction;
}

inline bool validDomain(uint32_t d) { return d >= SOCK_DOMAIN_UNIX && d <= SOCK_DOMAIN_INET6; }
inline bool validType(uint32_t t) { return t == SOCK_TYPE_STREAM || t == SOCK_TYPE_DGRAM; }
inline bool validProtocol(uint32_t p) { return p >= 1 && p <= 3; }

// The contiguous run of list bytes that starts at position p (p < total):
// from p's offset in its piece to the piece's end. Null when the piece
// table does not cover p (a damaged list).
uint8_t* runAt(const BufList* list, uint32_t p, uint32_t* runLength) {
  // Each piece fills one page slot: the high bits select the piece and the low bits the offset
  // within it, so with pages of P bytes position P+10 is offset 10 of piece 1.
  uint32_t index = p >> BUFLIST_PAGE_SHIFT;
  uint32_t offset = p & BUFLIST_PAGE_MASK;
  if (index >= list->pieceCount) return nullptr;
  const BufListPiece& piece = list->pieces[index];
  if (piece.length <= offset || !piece.data) return nullptr;
  uint32_t run = piece.length - offset;
  // The run is cut at totalLength, so bytes of the last piece past the list's end are neither sent
  // nor overwritten.
  uint32_t left = list->totalLength - p;
  *runLength = run < left ? run : left;
  return piece.data + offset;
}

// Gather send: socketSendBuf ("writev", no address) or socketSendBufTo
// ("sendmsg", with the destination address).
Status gatherSend(Socket* sock, const Address* address, BufListPos* cursor, bool withMsg, const ErrorScope& es) {
  if (!sock || !cursor) return es.ret(E_FAULT);
  BufList* list = cursor->list;
  if (!list || cursor->pos >= list->totalLength) return es.ret(E_FAULT);

  // One pass collects every run from the cursor to the end; when the OS takes only part, a stream
  // pass starts again from the advanced position.
  iovec iov[SOCK_MAX_IOV];
  Status st = E_OK;
  while (st == E_OK && cursor->pos < list->totalLength) {
    uint32_t count = 0;
    for (uint32_t p = cursor->pos; p < list->totalLength;) {
      // Checked before the next run is added, so exactly SOCK_MAX_IOV runs still pass, and a
      // longer list is refused rather than split across calls.
      if (count == SOCK_MAX_IOV) return es.ret(E_INVAL);
      uint32_t run = 0;
      uint8_t* data = runAt(list, p, &run);
      // runAt failing for a position below totalLength means the piece table does not cover the
      // list.
      if (!data) return es.ret(E_BUG);
      iov[count].iov_base = data;
      iov[count].iov_len = run;
      ++count;
      p += run;
    }
    // socketSendBuf's writev is made as a sendmsg without address: on a
    // socket the two are the same call, but only sendmsg can refuse to raise
    // SIGPIPE when the peer has gone (which would end the agent).
    msghdr msg{};
    msg.msg_name = withMsg ? const_cast<sockaddr*>(osAddr(address)) : nullptr;
    msg.msg_namelen = msg.msg_name ? osLength(address) : 0;
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = sendmsg(sock->descriptor, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      // The OS function recorded is writev for socketSendBuf even though sendmsg was called, as
      // the header describes it.
      st = es.os(withMsg ? "sendmsg" : "writev");
      break;
    }
    // n never exceeds the bytes offered, which fit in uint32_t because the list's length does.
    cursor->pos += static_cast<uint32_t>(n);
    // A datagram goes out whole in one call; a stream send that takes 0 bytes would otherwise
    // repeat the same pass without end.
    if (sock->type == SOCK_TYPE_DGRAM || n == 0) break;
  }
  return es.ret(st);
}

// One receive (recvmsg) into the vector: socketRecv ("recv") or, with the
// sender, socketRecvFrom ("recvfrom"), whose names the error context takes.
// The sender (when given) receives the scratch address whatever the outcome.
Status recvVector(Socket* sock, iovec* iov, uint32_t count, uint32_t* received, bool withFrom, Address* sender,
                  ErrorContext* ctx) {
  // The scope is named after the public wrapper, so socketRecv and socketRecvFrom both report
  // through this one function.
  ErrorScope es(ctx, withFrom ? "socketRecvFrom" : "socketRecv");
  Address scratch;
  uint32_t prepared = 0;
  msghdr msg{};
  if (withFrom) {
    // Resetting prepares the scratch for the socket's domain; a prepared length of 0 passes no
    // name buffer to recvmsg.
    addressReset(&scratch, sock->domain);
    prepared = scratch.length;
    msg.msg_name = prepared ? osAddr(&scratch) : nullptr;
    msg.msg_namelen = prepared;
  }
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n = recvmsg(sock->descriptor, &msg, 0);
  Status st;
  if (n < 0) {
    // es.os reads errno here, before addressCopy below can change it.
    st = es.os(withFrom ? "recvfrom" : "recv");
  } else {
    *received = static_cast<uint32_t>(n);
    // A connected stream reports no sender (length 0): the scratch address
    // keeps its reset form. Any other length than the prepared one is a bug.
    st = (withFrom && msg.msg_namelen != prepared && msg.msg_namelen != 0) ? es.ret(E_BUG) : es.ret(E_OK);
  }
  // Copied after the status is fixed and on failure too, so the caller's sender holds either the
  // reset form or what the OS wrote.
  if (withFrom && sender) addressCopy(sender, &scratch);
  return st;
}

// Runs a datagram is received into directly; a list needing more goes
// through a temporary block.
constexpr uint32_t kDatagramRuns = 64;

// The runs of the list from the cursor to its end as a vector, when the
// list owns them alone (bytes shared with other holders are copied first,
// which bufListWritePos does) and they are at most kDatagramRuns. 0 else.
uint32_t datagramVector(const BufListPos* cursor, iovec* iov) {
  // Any run whose buffer is shared, or more than kDatagramRuns runs, makes the whole vector
  // unusable, because the datagram must arrive in a single recvmsg call.
  const BufList* list = cursor->list;
  uint32_t count = 0;
  for (uint32_t p = cursor->pos; p < list->totalLength;) {
    uint32_t run = 0;
    uint8_t* data = runAt(list, p, &run);
    if (!data || count == kDatagramRuns ||
        !bufIsPrivate(&list->bufs[list->pieces[p >> BUFLIST_PAGE_SHIFT].bufferIndex]))
      return 0;
    iov[count].iov_base = data;
    iov[count].iov_len = run;
    ++count;
    p += run;
  }
  return count;
}

// Common scatter receive of socketRecvBuf / socketRecvBufFrom.
Status scatterRecv(Socket* sock, BufListPos* cursor, uint32_t* total, bool withFrom, Address* sender,
                   const ErrorScope& es) {
  // Cleared before the checks so that every return leaves *total defined.
  if (total) *total = 0;
  if (!sock || !cursor || !total) return es.ret(E_FAULT);
  BufList* list = cursor->list;
  // A full list, with the position at totalLength, is refused here as E_INVAL.
  if (!list || cursor->pos >= list->totalLength) return es.ret(E_INVAL);

  ErrorContext* ctx = es.ctx;
  Status st = E_OK;
  if (sock->type == SOCK_TYPE_STREAM) {
    while (cursor->pos < list->totalLength) {
      uint32_t run = 0;
      uint8_t* data = runAt(list, cursor->pos, &run);
      if (!data) {
        st = es.ret(E_BUG);
        break;
      }
      uint32_t got = 0;
      // Each run is a separate receive; the loop stops at the first failing receive, and the
      // position and *total keep what earlier runs received.
      st = withFrom ? socketRecvFrom(sock, data, run, &got, sender, ctx) : socketRecv(sock, data, run, &got, ctx);
      if (st != E_OK) break;
      cursor->pos += got;
      *total += got;
      if (got == 0) break;  // the peer ended the stream
    }
  } else if (sock->type == SOCK_TYPE_DGRAM) {
    // Straight into the list's own pages: nothing to allocate or copy.
    iovec iov[kDatagramRuns];
    if (uint32_t count = datagramVector(cursor, iov)) {
      uint32_t got = 0;
      st = recvVector(sock, iov, count, &got, withFrom, sender, ctx);
      if (st == E_OK) {
        cursor->pos += got;
        *total = got;
      }
      // A failure is returned as recvVector recorded it under socketRecv or socketRecvFrom.
      return st == E_OK ? es.ret(E_OK) : st;
    }
    // The block is only as large as the room left, so the OS cuts a longer datagram to that size.
    uint32_t room = list->totalLength - cursor->pos;
    void* block = memAlloc(room);
    if (!block) return es.ret(E_NOMEM);
    uint32_t got = 0;
    st = withFrom ? socketRecvFrom(sock, block, room, &got, sender, ctx) : socketRecv(sock, block, room, &got, ctx);
    if (st == E_OK && got > 0) {
      // bufListWritePos copies shared bytes before writing and may write fewer than got when that
      // copy cannot be made.
      uint32_t written = bufListWritePos(*cursor, block, got);
      cursor->pos += written;
      *total = written;
      if (written < got) st = E_NOMEM;  // the list could not take a private copy
    }
    memFree(block);
  } else {
    st = E_INVAL;
  }
  return es.ret(st);
}

}  // namespace

Status socketNewNoCreate(Socket** out, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketNewNoCreate");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  Socket* s = static_cast<Socket*>(memAlloc(sizeof(Socket)));
  if (!s) return es.ret(E_NOMEM);
  *s = Socket{-1, 0, 0, 0, 0, 0};
  *out = s;
  return es.ret(E_OK);
}

Status socketCreate(Socket* sock, uint32_t domain, uint32_t type, uint32_t protocol, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketCreate");
  if (!sock) return es.ret(E_FAULT);
  // A socket that already holds a descriptor is refused, so an open descriptor is never replaced.
  if (sock->descriptor >= 0 || !validDomain(domain) || !validType(type) || !validProtocol(protocol))
    return es.ret(E_INVAL);
  int fd = socket(socketCommDomainToOs(domain), socketTypeToOs(type), socketProtocolToOs(protocol));
  if (fd < 0) return es.os("socket");
  // The fields are set only after socket succeeds, so a failure leaves the object as
  // socketNewNoCreate made it.
  sock->descriptor = fd;
  sock->domain = domain;
  sock->type = type;
  sock->protocol = protocol;
  return es.ret(E_OK);
}

Status socketNew(Socket** out, uint32_t domain, uint32_t type, uint32_t protocol, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  Socket* s = nullptr;
  Status st = socketNewNoCreate(&s, ctx);
  if (st == E_OK) st = socketCreate(s, domain, type, protocol, ctx);
  if (st != E_OK) {
    // s is null when the allocation failed and has descriptor -1 when socketCreate failed, so this
    // only frees memory.
    socketDelete(s);
    return es.ret(st);
  }
  *out = s;
  return es.ret(E_OK);
}

void socketDelete(Socket* sock, ErrorContext* ctx) {
  if (!sock) return;
  if (sock->descriptor >= 0) {
    // A scratch context isolates each step, so the close still runs after a failing hard
    // disconnect, and both outcomes reach ctx through recordFailure.
    ErrorContext local{};
    local.status = E_OK;
    socketSetHardDisconnect(sock, 1, &local);
    recordFailure(ctx, local);
    // Cleared so that the close is judged on its own result alone.
    errorClear(&local);
    socketClose(sock, &local);
    recordFailure(ctx, local);
  }
  memFree(sock);
}

Status socketClose(Socket* sock, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketClose");
  if (!sock || sock->descriptor < 0) return es.ret(E_OK);
  if (close(sock->descriptor) != 0) return es.os("close");
  sock->descriptor = -1;
  return es.ret(E_OK);
}

Status socketPair(Socket** outA, Socket** outB, uint32_t type, uint32_t protocol, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketPair");
  if (!outA || !outB) return es.ret(E_FAULT);
  *outA = nullptr;
  *outB = nullptr;
  if (!validType(type) || !validProtocol(protocol)) return es.ret(E_INVAL);
  Socket* a = nullptr;
  Socket* b = nullptr;
  Status st = socketNewNoCreate(&a, ctx);
  if (st == E_OK) st = socketNewNoCreate(&b, ctx);
  if (st == E_OK) {
    int fds[2];
    // The pair is always AF_UNIX; both objects are allocated first, so a failing socketpair leaves
    // nothing to close.
    if (socketpair(AF_UNIX, socketTypeToOs(type), socketProtocolToOs(protocol), fds) != 0) {
      st = es.os("socketpair");
    } else {
      for (int i = 0; i < 2; ++i) {
        Socket* s = i == 0 ? a : b;
        s->descriptor = fds[i];
        s->domain = SOCK_DOMAIN_UNIX;
        s->type = type;
        s->protocol = protocol;
      }
    }
  }
  // On every failure path the objects carry descriptor -1 or are null, so deleting them only frees
  // memory.
  if (st != E_OK) {
    socketDelete(a);
    socketDelete(b);
    return es.ret(st);
  }
  *outA = a;
  *outB = b;
  return es.ret(E_OK);
}

Status socketBind(Socket* sock, const Address* address, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketBind");
  if (!sock || !address) return es.ret(E_FAULT);
  if (address->length == 0) return es.ret(E_INVAL);
  if (bind(sock->descriptor, osAddr(address), osLength(address)) != 0) return es.os("bind");
  return es.ret(E_OK);
}

Status socketConnect(Socket* sock, const Address* address, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketConnect");
  if (!sock || !address) return es.ret(E_FAULT);
  if (address->length == 0) return es.ret(E_INVAL);
  if (connect(sock->descriptor, osAddr(address), osLength(address)) != 0) {
    // errno is copied at once and remapped before es.os turns it into a status; EINPROGRESS on a
    // non-blocking connect, for example, becomes EAGAIN.
    int e = errno;
    if (e == EAGAIN)
      e = ENOBUFS;  // no local resources for the connection
    else if (e == EALREADY || e == EINPROGRESS)
      e = EAGAIN;  // under way: wait for SOCK_EV_CONNECT
    return es.os("connect", e);
  }
  return es.ret(E_OK);
}

Status socketListen(Socket* sock, uint32_t backlog, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketListen");
  if (!sock) return es.ret(E_FAULT);
  // A backlog of 3000000000 becomes 2147483647 instead of a negative int.
  int b = backlog > kMaxIoLength - 1 ? static_cast<int>(kMaxIoLength) : static_cast<int>(backlog);
  if (listen(sock->descriptor, b) != 0) return es.os("listen");
  sock->listening = 1;
  return es.ret(E_OK);
}

Status socketAccept(Socket* listener, Socket** out, Address* peer, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketAccept");
  if (!listener || !out) return es.ret(E_FAULT);
  *out = nullptr;
  // The peer is reset before anything can fail, so it never keeps a stale address.
  if (peer) addressReset(peer, listener->domain);
  Socket* s = nullptr;
  Status st = socketNewNoCreate(&s, ctx);
  if (st != E_OK) return es.ret(st);
  // A prepared length of 0, from a domain without an address form or from no peer, passes no
  // buffer to accept.
  uint32_t prepared = peer ? peer->length : 0;
  socklen_t len = prepared;
  s->descriptor = accept(listener->descriptor, prepared ? osAddr(peer) : nullptr, peer ? &len : nullptr);
  if (s->descriptor < 0) {
    // The status is taken before socketDelete, whose calls could change errno; with descriptor -1
    // the delete only frees memory.
    st = es.os("accept");
    s->descriptor = -1;
    socketDelete(s);
    return st;
  }
  // A peer length other than the prepared one deletes the new connection, closing it abortively,
  // and reports E_BUG.
  if (peer && len != prepared) {
    socketDelete(s);
    return es.ret(E_BUG);
  }
  // The accepted socket takes the listener's domain, type and protocol; its listening and
  // nonblocking fields stay 0.
  s->domain = listener->domain;
  s->type = listener->type;
  s->protocol = listener->protocol;
  *out = s;
  return es.ret(E_OK);
}

uint32_t socketGetDomain(const Socket* sock) { return sock ? sock->domain : 0; }
uint32_t socketGetType(const Socket* sock) { return sock ? sock->type : 0; }
uint32_t socketGetProtocol(const Socket* sock) { return sock ? sock->protocol : 0; }
uint32_t socketIsListening(const Socket* sock) { return sock ? sock->listening : 0; }

namespace {
// getsockname / getpeername into a prepared address. A domain without an
// address form (prepared length 0) leaves the address empty.
Status queryAddress(Socket* sock, Address* address, bool remote, const ErrorScope& es) {
  if (!sock) return es.ret(E_FAULT);
  Address scratch;
  // Without a caller's address the scratch is filled instead, which lets socketIsBound and
  // socketIsConnected test only whether the query succeeds.
  Address* a = address ? address : &scratch;
  addressReset(a, sock->domain);
  uint32_t prepared = a->length;
  socklen_t len = prepared;
  sockaddr* sa = prepared ? osAddr(a) : nullptr;
  int r = remote ? getpeername(sock->descriptor, sa, &len) : getsockname(sock->descriptor, sa, &len);
  if (r != 0) return es.os(remote ? "getpeername" : "getsockname");
  // Only a prepared length is checked, since with length 0 the OS was given no buffer.
  if (prepared && len != prepared) return es.ret(E_BUG);
  return es.ret(E_OK);
}
}  // namespace

Status socketGetLocalAddress(Socket* sock, Address* address, ErrorContext* ctx) {
  return queryAddress(sock, address, false, ErrorScope(ctx, "socketGetLocalAddress"));
}

Status socketGetRemoteAddress(Socket* sock, Address* address, ErrorContext* ctx) {
  return queryAddress(sock, address, true, ErrorScope(ctx, "socketGetRemoteAddress"));
}

// No context is passed, so a failing query shows only as false.
bool socketIsBound(Socket* sock) { return socketGetLocalAddress(sock, nullptr, nullptr) == E_OK; }
bool socketIsConnected(Socket* sock) { return socketGetRemoteAddress(sock, nullptr, nullptr) == E_OK; }

Status socketSend(Socket* sock, const void* data, uint32_t length, uint32_t* sent, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketSend");
  if (sent) *sent = 0;
  // A length of 0 counts as a bad argument, not as an empty send.
  if (!sock || !data || !sent || length == 0) return es.ret(E_FAULT);
  ssize_t n = send(sock->descriptor, data, clampLength(length), MSG_NOSIGNAL);
  if (n < 0) return es.os("send");
  *sent = static_cast<uint32_t>(n);
  return es.ret(E_OK);
}

Status socketSendTo(Socket* sock, const Address* address, const void* data, uint32_t length, uint32_t* sent,
                    ErrorContext* ctx) {
  ErrorScope es(ctx, "socketSendTo");
  if (sent) *sent = 0;
  if (!sock || !address || !data || !sent || length == 0) return es.ret(E_FAULT);
  ssize_t n = sendto(sock->descriptor, data, clampLength(length), MSG_NOSIGNAL, osAddr(address),
                     address->length ? osLength(address) : 0);
  if (n < 0) return es.os("sendto");
  *sent = static_cast<uint32_t>(n);
  return es.ret(E_OK);
}

Status socketSendBuf(Socket* sock, BufListPos* cursor, ErrorContext* ctx) {
  return gatherSend(sock, nullptr, cursor, false, ErrorScope(ctx, "socketSendBuf"));
}

Status socketSendBufTo(Socket* sock, const Address* address, BufListPos* cursor, ErrorContext* ctx) {
  return gatherSend(sock, address, cursor, true, ErrorScope(ctx, "socketSendBufTo"));
}

// Stream sockets send one contiguous run per call and stop when a call fails or the OS takes 0
// bytes.
Status socketSendBufTo_fallback(Socket* sock, const Address* address, BufListPos* cursor, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketSendBufTo_fallback");
  if (!sock || !cursor) return es.ret(E_FAULT);
  BufList* list = cursor->list;
  if (!list || cursor->pos >= list->totalLength) return es.ret(E_FAULT);

  Status st = E_OK;
  if (sock->type == SOCK_TYPE_STREAM) {
    while (cursor->pos < list->totalLength) {
      uint32_t run = 0;
      uint8_t* data = runAt(list, cursor->pos, &run);
      if (!data) return es.ret(E_BUG);
      uint32_t sent = 0;
      st = address ? socketSendTo(sock, address, data, run, &sent, ctx) : socketSend(sock, data, run, &sent, ctx);
      if (st != E_OK || sent == 0) break;
      cursor->pos += sent;
    }
  } else if (sock->type == SOCK_TYPE_DGRAM) {
    uint32_t unsent = list->totalLength - cursor->pos;
    void* block = memAlloc(unsent);
    if (!block) return es.ret(E_NOMEM);
    // bufListReadPos may copy fewer than unsent bytes; only what it copied is sent.
    uint32_t copied = bufListReadPos(*cursor, block, unsent);
    uint32_t sent = 0;
    st = address ? socketSendTo(sock, address, block, copied, &sent, ctx) : socketSend(sock, block, copied, &sent, ctx);
    if (st == E_OK) cursor->pos += sent;
    memFree(block);
  } else {
    return es.ret(E_INVAL);
  }
  // A successful return that still leaves bytes unsent, such as 0 bytes taken on a stream or a
  // short datagram send, is reported as E_BUG.
  if (st == E_OK && cursor->pos < list->totalLength) st = E_BUG;
  return es.ret(st);
}

Status socketRecv(Socket* sock, void* buffer, uint32_t length, uint32_t* received, ErrorContext* ctx) {
  if (received) *received = 0;
  // The argument checks report through errorExit because the error scope is only opened inside
  // recvVector.
  if (!sock || !buffer || !received) return errorExit(ctx, E_FAULT, "socketRecv");
  iovec iov{buffer, clampLength(length)};
  return recvVector(sock, &iov, 1, received, false, nullptr, ctx);
}

Status socketRecvFrom(Socket* sock, void* buffer, uint32_t length, uint32_t* received, Address* sender,
                      ErrorContext* ctx) {
  if (received) *received = 0;
  if (!sock || !buffer || !received) return errorExit(ctx, E_FAULT, "socketRecvFrom");
  iovec iov{buffer, clampLength(length)};
  return recvVector(sock, &iov, 1, received, true, sender, ctx);
}

Status socketRecvBuf(Socket* sock, BufListPos* cursor, uint32_t* total, ErrorContext* ctx) {
  return scatterRecv(sock, cursor, total, false, nullptr, ErrorScope(ctx, "socketRecvBuf"));
}

Status socketRecvBufFrom(Socket* sock, BufListPos* cursor, uint32_t* total, Address* sender, ErrorContext* ctx) {
  return scatterRecv(sock, cursor, total, true, sender, ErrorScope(ctx, "socketRecvBufFrom"));
}

Status socketGetHangUp(Socket* sock, uint32_t* hungUp, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketGetHangUp");
  if (hungUp) *hungUp = 0;
  if (!sock || !hungUp) return es.ret(E_FAULT);
  // Timeout 0 makes poll only probe. POLLRDHUP is requested, and POLLHUP, POLLERR and POLLNVAL are
  // reported without being asked, so an invalid descriptor also counts as hung up.
  pollfd p{sock->descriptor, POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return es.os("poll");
  *hungUp = (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) ? 1 : 0;
  return es.ret(E_OK);
}

Status socketShutdown(Socket* sock, uint32_t direction, ErrorContext* ctx) {
  ErrorScope es(ctx, "socketShutdown");
  if (!sock) return es.ret(E_FAULT);
  // Values outside SOCK_SHUT_RECV to SOCK_SHUT_BOTH are refused before shutdownTypeToOs maps them.
  if (direction < SOCK_SHUT_RECV || direction > SOCK_SHUT_BOTH) return es.ret(E_INVAL);
  if (shutdown(sock->descriptor, shutdownTypeToOs(direction)) != 0) return es.os("shutdown");
  return es.ret(E_OK);
}
