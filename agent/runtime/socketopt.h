// Socket options and modes. "on" arguments count as on when > 0. Every OS
// failure names the OS call: "setsockopt", "getsockopt" or "ioctl".
#pragma once
#include <cstdint>

#include "runtime/error.h"
#include "runtime/socket.h"

// SO_ERROR: the raw OS error number of the socket (0 when none).
Status socketGetPendingError(Socket* sock, int32_t* osError, ErrorContext* ctx = nullptr);

// ioctl FIONBIO; on success the nonblocking field takes the value given.
Status socketSetNonblocking(Socket* sock, int32_t on, ErrorContext* ctx = nullptr);
Status socketGetNonBlocking(Socket* sock, uint32_t* on, ErrorContext* ctx = nullptr);

// SO_REUSEADDR. Reading it back is not provided (always E_NOIMPL).
Status socketSetReuseAddress(Socket* sock, int32_t on, ErrorContext* ctx = nullptr);
Status socketGetReuseAddress(Socket* sock, uint32_t* on, ErrorContext* ctx = nullptr);

// SO_LINGER with linger time 0 (abortive close) when on. Reading a linger
// time other than 0 while lingering: E_BUG.
Status socketSetHardDisconnect(Socket* sock, int32_t on, ErrorContext* ctx = nullptr);
Status socketGetHardDisconnect(Socket* sock, uint32_t* on, ErrorContext* ctx = nullptr);

// SO_SNDBUF / SO_RCVBUF, the value passed unchanged.
Status socketSetSendBufSize(Socket* sock, uint32_t bytes, ErrorContext* ctx = nullptr);
Status socketSetRecvBufSize(Socket* sock, uint32_t bytes, ErrorContext* ctx = nullptr);

// TCP_NODELAY; TCP_MAXSEG (value unchanged).
Status socketSetTcpNoDelay(Socket* sock, int32_t on, ErrorContext* ctx = nullptr);
Status socketSetTcpMaxSeg(Socket* sock, uint32_t bytes, ErrorContext* ctx = nullptr);

// SO_NO_CHECK: enabling the checksum (on > 0) clears the no-check option.
Status socketSetUdpChecksum(Socket* sock, int32_t on, ErrorContext* ctx = nullptr);

// IP_TOS, the value unchanged.
Status socketSetQosTos(Socket* sock, uint32_t tos, ErrorContext* ctx = nullptr);

// IPv4 multicast. Sockets of another domain: E_NOTSUPPORTED; addresses of
// another domain: E_INVAL. Note the order: interface first, then group.
Status socketMcastJoin(Socket* sock, const Address* interfaceAddress, const Address* group,
                       ErrorContext* ctx = nullptr);
Status socketMcastDrop(Socket* sock, const Address* interfaceAddress, const Address* group,
                       ErrorContext* ctx = nullptr);
Status socketMcastSetInterface(Socket* sock, const Address* interfaceAddress, ErrorContext* ctx = nullptr);
// IP_MULTICAST_TTL with a one-byte option.
Status socketMCastSetTtl(Socket* sock, uint8_t ttl, ErrorContext* ctx = nullptr);
