// The socket object: every socket of the agent. OS failures become status
// codes, and the error context names the wrapper operation, the OS call and
// the OS error number. Gather sends and scatter receives work on buffer
// lists; deleting a socket always closes it abortively (hard disconnect).
//
// Address arguments are address values (runtime/address.h): their OS part and
// length go to the OS, and a length of 0 is passed as "no address". Where
// the OS fills an address (local, remote, peer, sender), it is first reset
// for the socket's domain (IPv4: length 16; other domains: length 0, so
// those come back empty).
#pragma once
#include <cstdint>

#include "runtime/error.h"
#include "runtime/socketconsts.h"

struct Address;
struct BufListPos;

// Heap object, owned by its creator, freed only by socketDelete.
struct Socket {
  int32_t descriptor;    // OS descriptor, -1 when none is open
  uint32_t domain;       // SOCK_DOMAIN_*, 0 until created
  uint32_t type;         // SOCK_TYPE_*, 0 until created
  uint32_t protocol;     // SOCK_PROTO_DEFAULT (or 2, 3), 0 until created
  uint32_t listening;    // 1 after a successful socketListen
  uint32_t nonblocking;  // last value given to socketSetNonblocking
};

// An object with descriptor -1 and everything else 0. E_FAULT, E_NOMEM.
Status socketNewNoCreate(Socket** out, ErrorContext* ctx = nullptr);
// Opens the OS socket. Needs descriptor < 0, domain 1-3, type 1-2 and
// protocol 1-3 (else E_INVAL). OS function "socket".
Status socketCreate(Socket* sock, uint32_t domain, uint32_t type, uint32_t protocol, ErrorContext* ctx = nullptr);
// socketNewNoCreate + socketCreate; *out is null on any failure.
Status socketNew(Socket** out, uint32_t domain, uint32_t type, uint32_t protocol, ErrorContext* ctx = nullptr);
// Null ignored. Sets hard disconnect, closes, frees. Failures are recorded in
// the context (an earlier failure is not cleared by the steps that succeed).
void socketDelete(Socket* sock, ErrorContext* ctx = nullptr);
// Closes an open descriptor and sets it to -1; a failed close leaves it.
// Null socket: E_OK. OS function "close".
Status socketClose(Socket* sock, ErrorContext* ctx = nullptr);
// A connected AF_UNIX pair (domain SOCK_DOMAIN_UNIX). Both outputs are null
// on any failure. OS function "socketpair".
Status socketPair(Socket** outA, Socket** outB, uint32_t type, uint32_t protocol, ErrorContext* ctx = nullptr);

// Address length 0: E_INVAL. OS function "bind".
Status socketBind(Socket* sock, const Address* address, ErrorContext* ctx = nullptr);
// Address length 0: E_INVAL. EAGAIN is reported as ENOBUFS (E_NORESOURCES),
// EALREADY/EINPROGRESS as EAGAIN (E_AGAIN: wait for SOCK_EV_CONNECT).
// OS function "connect".
Status socketConnect(Socket* sock, const Address* address, ErrorContext* ctx = nullptr);
// Backlogs above 2147483646 are passed as 2147483647. OS function "listen".
Status socketListen(Socket* sock, uint32_t backlog, ErrorContext* ctx = nullptr);
// New connected socket with the listening socket's domain, type and
// protocol; the peer address is filled when given. OS function "accept".
Status socketAccept(Socket* listener, Socket** out, Address* peer, ErrorContext* ctx = nullptr);

uint32_t socketGetDomain(const Socket* sock);    // 0 for null
uint32_t socketGetType(const Socket* sock);      // 0 for null
uint32_t socketGetProtocol(const Socket* sock);  // 0 for null

// Local / peer address (into a scratch address when none is given). A length
// from the OS other than the prepared one: E_BUG. OS functions
// "getsockname" / "getpeername".
Status socketGetLocalAddress(Socket* sock, Address* address, ErrorContext* ctx = nullptr);
Status socketGetRemoteAddress(Socket* sock, Address* address, ErrorContext* ctx = nullptr);
bool socketIsBound(Socket* sock);
bool socketIsConnected(Socket* sock);
uint32_t socketIsListening(const Socket* sock);  // 0 for null

// One send with MSG_NOSIGNAL. *sent is 0 first. Length 0: E_FAULT; lengths
// above 2147483646 are sent as 2147483647. OS functions "send" / "sendto".
Status socketSend(Socket* sock, const void* data, uint32_t length, uint32_t* sent, ErrorContext* ctx = nullptr);
Status socketSendTo(Socket* sock, const Address* address, const void* data, uint32_t length, uint32_t* sent,
                    ErrorContext* ctx = nullptr);

// Gather send of the list from the cursor's position to its end, advancing
// the position by what the OS took: one writev (socketSendBuf) or sendmsg
// with MSG_NOSIGNAL (socketSendBufTo) per pass over at most SOCK_MAX_IOV
// runs (more: E_INVAL, nothing sent). Neither raises SIGPIPE on a broken
// connection (E_PIPE instead). Datagram sockets make exactly one call;
// stream sockets repeat until all is sent or the OS refuses (E_AGAIN when a
// non-blocking socket is full). Null list or nothing left: E_FAULT.
// socketSendBufTo takes a null address or one of length 0 as "no address".
Status socketSendBuf(Socket* sock, BufListPos* cursor, ErrorContext* ctx = nullptr);
Status socketSendBufTo(Socket* sock, const Address* address, BufListPos* cursor, ErrorContext* ctx = nullptr);
// The same result without gather I/O: stream sockets send run by run,
// datagram sockets copy the unsent part into one block and send it once.
Status socketSendBufTo_fallback(Socket* sock, const Address* address, BufListPos* cursor, ErrorContext* ctx = nullptr);

// One receive without flags; *received is 0 first, and 0 after success
// means the peer ended the stream. Length 0 is passed to the OS; lengths
// above 2147483646 are received as 2147483647. OS functions "recv" /
// "recvfrom". The sender address (when given) receives the scratch address
// whatever the outcome; a stream socket reports no sender, which leaves it
// in its reset form.
Status socketRecv(Socket* sock, void* buffer, uint32_t length, uint32_t* received, ErrorContext* ctx = nullptr);
Status socketRecvFrom(Socket* sock, void* buffer, uint32_t length, uint32_t* received, Address* sender,
                      ErrorContext* ctx = nullptr);

// Scatter receive into the list from the cursor's position to its end,
// advancing the position by what arrived. Stream: receive run by run until
// a failure, the peer's end (0 bytes, E_OK) or the list is full. Datagram:
// one datagram, straight into the list's pages when it owns them alone
// (nothing is allocated), else through a temporary block that
// bufListWritePos copies into the list. *total is set in every case. A
// cursor without a list or with no room after the position: E_INVAL.
Status socketRecvBuf(Socket* sock, BufListPos* cursor, uint32_t* total, ErrorContext* ctx = nullptr);
Status socketRecvBufFrom(Socket* sock, BufListPos* cursor, uint32_t* total, Address* sender,
                         ErrorContext* ctx = nullptr);

// Whether the peer of a connection has ended its side or the connection
// failed, without reading anything: data still waiting to be read does not
// hide the peer's end. *hungUp 0 or 1. E_FAULT; OS function "poll".
Status socketGetHangUp(Socket* sock, uint32_t* hungUp, ErrorContext* ctx = nullptr);

// Direction SOCK_SHUT_RECV/SEND/BOTH, others E_INVAL. OS function "shutdown".
Status socketShutdown(Socket* sock, uint32_t direction, ErrorContext* ctx = nullptr);
