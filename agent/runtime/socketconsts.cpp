/*
 * Translates the agent's socket enumerations to OS socket constants and back, one pair of switch
 * functions per kind: domain, type, protocol and shutdown direction.
 */
#include "runtime/socketconsts.h"

#include <sys/socket.h>

int socketCommDomainToOs(uint32_t domain) {
  switch (domain) {
    case SOCK_DOMAIN_UNIX: return AF_UNIX;
    case SOCK_DOMAIN_INET: return AF_INET;
    case SOCK_DOMAIN_INET6: return AF_INET6;
    // Unknown agent domains give 65535, while unknown OS domains map back to 0.
    default: return 65535;
  }
}

uint32_t socketCommDomainFromOs(int osDomain) {
  switch (osDomain) {
    case AF_UNIX: return SOCK_DOMAIN_UNIX;
    case AF_INET: return SOCK_DOMAIN_INET;
    case AF_INET6: return SOCK_DOMAIN_INET6;
    default: return 0;
  }
}

int socketTypeToOs(uint32_t type) {
  switch (type) {
    case SOCK_TYPE_STREAM: return SOCK_STREAM;
    case SOCK_TYPE_DGRAM: return SOCK_DGRAM;
    default: return 0;
  }
}

uint32_t socketTypeFromOs(int osType) {
  switch (osType) {
    case SOCK_STREAM: return SOCK_TYPE_STREAM;
    case SOCK_DGRAM: return SOCK_TYPE_DGRAM;
    default: return 0;
  }
}

// Every agent protocol maps to 0, the OS default protocol.
int socketProtocolToOs(uint32_t) { return 0; }

// Only OS protocol 0 maps back, to SOCK_PROTO_DEFAULT; any other protocol gives 0.
uint32_t socketProtocolFromOs(int osProtocol) { return osProtocol == 0 ? SOCK_PROTO_DEFAULT : 0; }

int shutdownTypeToOs(uint32_t direction) {
  switch (direction) {
    case SOCK_SHUT_SEND: return SHUT_WR;
    case SOCK_SHUT_BOTH: return SHUT_RDWR;
    // SOCK_SHUT_RECV and any unknown direction both give SHUT_RD.
    default: return SHUT_RD;
  }
}

uint32_t shutdownTypeFromOs(int osDirection) {
  switch (osDirection) {
    case SHUT_RD: return SOCK_SHUT_RECV;
    case SHUT_WR: return SOCK_SHUT_SEND;
    case SHUT_RDWR: return SOCK_SHUT_BOTH;
    default: return 0;
  }
}
