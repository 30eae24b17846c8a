// IPv4 socket address values. Keyword texts are recognised by pointer
// identity: pass the constants themselves, a built "any" text is parsed as
// a dotted-decimal address (and does not parse).
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "runtime/error.h"

extern const char* const ADDRESS_ANY_STR;        // "any": 0.0.0.0
extern const char* const ADDRESS_NONE_STR;       // "none": 255.255.255.255
extern const char* const ADDRESS_LOCALHOST_STR;  // "lhost": 127.0.0.1

struct Address {
  uint32_t domain;     // SOCK_DOMAIN_INET (2) or 0 (no address)
  sockaddr_in osAddr;  // network byte order, zero padding
  uint32_t length;     // 16 for IPv4, 0 when there is no address
};

// Allocates and resets an address for domain. E_FAULT for a null output,
// E_NOMEM on allocation failure (*out stays null).
Status addressNew(Address** out, uint32_t domain, ErrorContext* ctx = nullptr);
void addressDelete(Address* address);  // null ignored

// IPv4 (domain 2): length 16, AF_INET, port 0, address 255.255.255.255;
// any other domain: domain 0, length 0.
void addressReset(Address* address, uint32_t domain);
void addressCopy(Address* destination, const Address* source);
uint32_t addressGetDomain(const Address* address);
bool addressIsValid(const Address* address);  // IPv4 and not 255.255.255.255

// Setters act on IPv4 addresses only; values are in host order.
void addressSetAddrStr(Address* address, const char* text);
void addressIp4SetAddrUInt32(Address* address, uint32_t hostOrder);
void addressSetPortUInt16(Address* address, uint16_t hostOrder);

// Dotted-decimal text (static buffer, overwritten by the next call); "" for
// a non-IPv4 address.
const char* addressGetAddrStr(const Address* address);
uint32_t addressIp4GetAddrUInt32(const Address* address);  // host order; 0 non-IPv4
uint16_t addressGetPortUInt16(const Address* address);     // host order; 0 null/non-IPv4
