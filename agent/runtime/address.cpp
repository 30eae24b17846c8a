/*
 * Keeps IPv4 socket addresses in the form the OS socket calls take. addressNew allocates an
 * address and resets it; setters turn host-order values into network order, and getters turn them
 * back. An address reset for any domain other than inet stays empty, and every accessor treats it,
 * or null, as absent.
 */
#include "runtime/address.h"

#include <arpa/inet.h>

#include "runtime/memop.h"

const char* const ADDRESS_ANY_STR = "any";
const char* const ADDRESS_NONE_STR = "none";
const char* const ADDRESS_LOCALHOST_STR = "lhost";

namespace {
// SOCK_DOMAIN_INET of the socket layer.
constexpr uint32_t kDomainInet = 2;

// Null counts as not IPv4, which is what makes every setter and getter ignore a null address.
bool isIp4(const Address* a) { return a && a->domain == kDomainInet; }
}  // namespace

Status addressNew(Address** out, uint32_t domain, ErrorContext* ctx) {
  ErrorScope es(ctx, "addressNew");
  if (!out) return es.ret(E_FAULT);
  *out = nullptr;
  auto* a = static_cast<Address*>(memAlloc(sizeof(Address)));
  if (!a) return es.ret(E_NOMEM);
  addressReset(a, domain);
  *out = a;
  return es.ret(E_OK);
}

void addressDelete(Address* address) { memFree(address); }

void addressReset(Address* address, uint32_t domain) {
  if (!address) return;
  // Clears the whole sockaddr_in first so its padding bytes stay zero before the IPv4 fields are
  // set; INADDR_NONE means no address yet, which addressIsValid rejects.
  memSet(&address->osAddr, 0, sizeof(address->osAddr));
  if (domain == kDomainInet) {
    address->domain = kDomainInet;
    address->length = sizeof(sockaddr_in);
    address->osAddr.sin_family = AF_INET;
    address->osAddr.sin_port = 0;
    address->osAddr.sin_addr.s_addr = htonl(INADDR_NONE);
  } else {
    address->domain = 0;
    address->length = 0;
  }
}

void addressCopy(Address* destination, const Address* source) {
  if (!destination || !source) return;
  addressReset(destination, source->domain);
  // Copies at most sizeof(sockaddr_in) bytes, so a source with a larger length cannot overrun the
  // destination; a non-IPv4 source copies 0 bytes after the reset.
  uint32_t n = source->length <= sizeof(sockaddr_in) ? source->length : sizeof(sockaddr_in);
  memCopy(&destination->osAddr, &source->osAddr, n);
}

uint32_t addressGetDomain(const Address* address) { return address ? address->domain : 0; }

bool addressIsValid(const Address* address) {
  return isIp4(address) && address->osAddr.sin_addr.s_addr != htonl(INADDR_NONE);
}

void addressSetAddrStr(Address* address, const char* text) {
  if (!isIp4(address)) return;
  in_addr_t v;
  if (text == ADDRESS_ANY_STR)
    v = htonl(INADDR_ANY);
  else if (text == ADDRESS_NONE_STR)
    v = htonl(INADDR_NONE);
  else if (text == ADDRESS_LOCALHOST_STR)
    v = htonl(INADDR_LOOPBACK);
  else if (!text)
    v = htonl(INADDR_NONE);
  else
    v = inet_addr(text);  // INADDR_NONE when it does not parse
  address->osAddr.sin_addr.s_addr = v;
}

void addressIp4SetAddrUInt32(Address* address, uint32_t hostOrder) {
  if (isIp4(address)) address->osAddr.sin_addr.s_addr = htonl(hostOrder);
}

void addressSetPortUInt16(Address* address, uint16_t hostOrder) {
  if (isIp4(address)) address->osAddr.sin_port = htons(hostOrder);
}

const char* addressGetAddrStr(const Address* address) {
  if (!isIp4(address)) return "";
  return inet_ntoa(address->osAddr.sin_addr);
}

uint32_t addressIp4GetAddrUInt32(const Address* address) {
  return isIp4(address) ? ntohl(address->osAddr.sin_addr.s_addr) : 0;
}

uint16_t addressGetPortUInt16(const Address* address) { return isIp4(address) ? ntohs(address->osAddr.sin_port) : 0; }
