// The agent's own socket enumerations, their translation to and from the OS
// values (always through the symbolic OS constants, whose numbers differ
// between processor families) and the socket event bits.
#pragma once
#include <cstdint>

// Domains.
inline constexpr uint32_t SOCK_DOMAIN_UNIX = 1;
inline constexpr uint32_t SOCK_DOMAIN_INET = 2;
inline constexpr uint32_t SOCK_DOMAIN_INET6 = 3;

// Types.
inline constexpr uint32_t SOCK_TYPE_STREAM = 1;
inline constexpr uint32_t SOCK_TYPE_DGRAM = 2;

// Protocols: 1 to 3 are valid and all select the OS default protocol (0).
inline constexpr uint32_t SOCK_PROTO_DEFAULT = 1;

// Shutdown directions.
inline constexpr uint32_t SOCK_SHUT_RECV = 1;
inline constexpr uint32_t SOCK_SHUT_SEND = 2;
inline constexpr uint32_t SOCK_SHUT_BOTH = 3;

// Socket event bits: what a flow waits for on a socket and what the
// demultiplexer reports.
inline constexpr uint32_t SOCK_EV_ACCEPT = 0x1;
inline constexpr uint32_t SOCK_EV_CONNECT = 0x2;
inline constexpr uint32_t SOCK_EV_READ = 0x4;
inline constexpr uint32_t SOCK_EV_WRITE = 0x8;
inline constexpr uint32_t SOCK_EV_EXCEPT = 0x80000000u;

// Most I/O vector entries one gather send builds.
inline constexpr uint32_t SOCK_MAX_IOV = 1024;

// Enumeration <-> OS value. Unknown values: domain to OS 65535, from OS 0;
// type to OS 0, from OS 0; protocol from OS: 0 gives SOCK_PROTO_DEFAULT,
// anything else 0; shutdown to OS: anything but SEND/BOTH gives SHUT_RD,
// from OS unknown gives 0.
int socketCommDomainToOs(uint32_t domain);
uint32_t socketCommDomainFromOs(int osDomain);
int socketTypeToOs(uint32_t type);
uint32_t socketTypeFromOs(int osType);
int socketProtocolToOs(uint32_t protocol);
uint32_t socketProtocolFromOs(int osProtocol);
int shutdownTypeToOs(uint32_t direction);
uint32_t shutdownTypeFromOs(int osDirection);
