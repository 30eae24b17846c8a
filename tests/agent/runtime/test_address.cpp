// Address values, byte order and the single-thread mutex layer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "memfault.h"
#include "runtime/address.h"
#include "runtime/endian.h"
#include "runtime/thmutex.h"

namespace {
// The domain value these tests pass to create an IPv4 address, as the AF_INET family checked in
// NewIp4IsResetToNone shows.
constexpr uint32_t kInet = 2;

// Creates a fresh IPv4 address for each test. addrBytes and portBytes expose the raw sockaddr_in
// fields, so the tests can check the byte order as stored.
struct AddressFixture : testing::Test {
  Address* a = nullptr;
  void SetUp() override { ASSERT_EQ(addressNew(&a, kInet), E_OK); }
  void TearDown() override { addressDelete(a); }
  const uint8_t* addrBytes() const { return reinterpret_cast<const uint8_t*>(&a->osAddr.sin_addr); }
  const uint8_t* portBytes() const { return reinterpret_cast<const uint8_t*>(&a->osAddr.sin_port); }
};
}  // namespace

// After reset, length is the size of sockaddr_in, the port is 0 and the address is all ones, which
// counts as invalid. sin_zero is cleared.
TEST_F(AddressFixture, NewIp4IsResetToNone) {
  EXPECT_EQ(addressGetDomain(a), kInet);
  EXPECT_EQ(a->length, 16u);
  EXPECT_EQ(a->osAddr.sin_family, AF_INET);
  EXPECT_EQ(addressGetPortUInt16(a), 0);
  EXPECT_EQ(addressIp4GetAddrUInt32(a), 0xFFFFFFFFu);
  EXPECT_FALSE(addressIsValid(a));
  const uint8_t zero[8] = {};
  EXPECT_EQ(std::memcmp(a->osAddr.sin_zero, zero, 8), 0);
}

TEST_F(AddressFixture, DottedTextIsStoredInNetworkOrder) {
  addressSetAddrStr(a, "10.1.2.3");
  EXPECT_EQ(addressIp4GetAddrUInt32(a), 0x0A010203u);
  const uint8_t want[4] = {10, 1, 2, 3};
  EXPECT_EQ(std::memcmp(addrBytes(), want, 4), 0);
  EXPECT_STREQ(addressGetAddrStr(a), "10.1.2.3");
  EXPECT_TRUE(addressIsValid(a));

  addressSetPortUInt16(a, 51234);  // 0xC822
  // The port is stored in network order, so the high byte 0xC8 comes first in memory.
  EXPECT_EQ(portBytes()[0], 0xC8);
  EXPECT_EQ(portBytes()[1], 0x22);
  EXPECT_EQ(addressGetPortUInt16(a), 51234);

  addressIp4SetAddrUInt32(a, 0xC0A80001u);
  EXPECT_STREQ(addressGetAddrStr(a), "192.168.0.1");
  EXPECT_EQ(addrBytes()[0], 192);
}

TEST_F(AddressFixture, KeywordsAreRecognisedByIdentity) {
  struct Row {
    const char* text;
    uint32_t want;
    bool valid;
  };
  const char builtAny[] = "any";
  const char builtLhost[] = "lhost";
  const Row rows[] = {
      {ADDRESS_ANY_STR, 0x00000000u, true},
      {ADDRESS_LOCALHOST_STR, 0x7F000001u, true},
      {ADDRESS_NONE_STR, 0xFFFFFFFFu, false},
      {builtAny, 0xFFFFFFFFu, false},  // same characters, not the constant: does not parse
      {builtLhost, 0xFFFFFFFFu, false},
      {"not an address", 0xFFFFFFFFu, false},
      {"0.0.0.0", 0x00000000u, true},
      {"255.255.255.255", 0xFFFFFFFFu, false},
      {nullptr, 0xFFFFFFFFu, false},
  };
  for (const Row& r : rows) {
    // A distinct value is set first, so each row shows the setter overwrote it, even when parsing
    // failed.
    addressIp4SetAddrUInt32(a, 0x01020304u);
    addressSetAddrStr(a, r.text);
    EXPECT_EQ(addressIp4GetAddrUInt32(a), r.want) << (r.text ? r.text : "(null)");
    EXPECT_EQ(addressIsValid(a), r.valid) << (r.text ? r.text : "(null)");
  }
  EXPECT_STREQ(ADDRESS_ANY_STR, "any");
  EXPECT_STREQ(ADDRESS_NONE_STR, "none");
  EXPECT_STREQ(ADDRESS_LOCALHOST_STR, "lhost");
}

// An address with domain 0 ignores every setter and reads as zeros and "". Domain 3 is reset to
// domain 0. The getters and addressDelete accept null.
TEST(Address, NoDomainIgnoresSetters) {
  Address* a = nullptr;
  ASSERT_EQ(addressNew(&a, 0), E_OK);
  EXPECT_EQ(a->length, 0u);
  EXPECT_EQ(addressGetDomain(a), 0u);
  addressSetPortUInt16(a, 80);
  addressSetAddrStr(a, "10.0.0.1");
  addressIp4SetAddrUInt32(a, 5);
  EXPECT_EQ(addressGetPortUInt16(a), 0);
  EXPECT_EQ(addressIp4GetAddrUInt32(a), 0u);
  EXPECT_STREQ(addressGetAddrStr(a), "");
  EXPECT_FALSE(addressIsValid(a));
  addressDelete(a);

  // Any domain other than IPv4 resets to no address.
  ASSERT_EQ(addressNew(&a, 3), E_OK);
  EXPECT_EQ(addressGetDomain(a), 0u);
  EXPECT_EQ(a->length, 0u);
  addressDelete(a);

  EXPECT_EQ(addressGetPortUInt16(nullptr), 0);
  EXPECT_EQ(addressGetDomain(nullptr), 0u);
  EXPECT_FALSE(addressIsValid(nullptr));
  addressDelete(nullptr);
}

TEST_F(AddressFixture, CopyAndReset) {
  addressSetAddrStr(a, "172.16.5.4");
  addressSetPortUInt16(a, 9876);
  Address* b = nullptr;
  ASSERT_EQ(addressNew(&b, 0), E_OK);
  addressCopy(b, a);
  EXPECT_EQ(addressGetDomain(b), kInet);
  EXPECT_EQ(b->length, 16u);
  EXPECT_STREQ(addressGetAddrStr(b), "172.16.5.4");
  EXPECT_EQ(addressGetPortUInt16(b), 9876);

  Address* none = nullptr;
  ASSERT_EQ(addressNew(&none, 0), E_OK);
  // The copy takes the source's domain and length, so copying a domain-0 address clears b.
  addressCopy(b, none);  // copying "no address" leaves no address
  EXPECT_EQ(addressGetDomain(b), 0u);
  EXPECT_EQ(b->length, 0u);

  addressReset(a, kInet);
  EXPECT_EQ(addressGetPortUInt16(a), 0);
  EXPECT_EQ(addressIp4GetAddrUInt32(a), 0xFFFFFFFFu);
  addressDelete(b);
  addressDelete(none);
}

// failAt(1) fails addressNew's first allocation. The output, preset non-null, is cleared, and the
// context records the failing function's name.
TEST(Address, NewFailures) {
  EXPECT_EQ(addressNew(nullptr, kInet), E_FAULT);
  Address* a = reinterpret_cast<Address*>(1);
  ErrorContext ctx{nullptr, E_OK, nullptr, 0, nullptr};
  memfault::failAt(1);
  EXPECT_EQ(addressNew(&a, kInet, &ctx), E_NOMEM);
  memfault::reset();
  EXPECT_EQ(a, nullptr);
  EXPECT_STREQ(ctx.function, "addressNew");
}

// Each converted value lies in memory most significant byte first, converting back gives the
// original value, and the results agree with htons and htonl.
TEST(Endian, WireOrderIsMostSignificantFirst) {
  uint16_t v16 = endianHtoN16(0x1234);
  uint32_t v32 = endianHtoN32(0x01020304u);
  uint64_t v64 = endianHtoN64(0x0102030405060708ull);
  uint8_t b[8];
  std::memcpy(b, &v16, 2);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  std::memcpy(b, &v32, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i], i + 1);
  std::memcpy(b, &v64, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], i + 1);
  EXPECT_EQ(endianNtoH16(v16), 0x1234);
  EXPECT_EQ(endianNtoH32(v32), 0x01020304u);
  EXPECT_EQ(endianNtoH64(v64), 0x0102030405060708ull);
  // Agrees with the C library's own conversions.
  EXPECT_EQ(endianHtoN16(0xBEEF), htons(0xBEEF));
  EXPECT_EQ(endianHtoN32(0xDEADBEEFu), htonl(0xDEADBEEFu));
}

// In this single-thread layer, thMutexNew returns a null handle and E_OK. Lock, unlock and delete
// each return E_OK and clear an earlier error left in the context, with a null context accepted
// too. A null output pointer gives E_FAULT and names thMutexNew.
TEST(ThMutex, SingleThreadLayer) {
  ErrorContext ctx{nullptr, E_INVAL, "earlier", 0, nullptr};
  ThMutex* m = reinterpret_cast<ThMutex*>(1);
  EXPECT_EQ(thMutexNew(&m, &ctx), E_OK);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(ctx.status, E_OK);
  EXPECT_EQ(thMutexNew(nullptr, &ctx), E_FAULT);
  EXPECT_STREQ(ctx.function, "thMutexNew");
  using Op = Status (*)(ThMutex*, ErrorContext*);
  for (Op op : {Op(thMutexLockSafe), Op(thMutexUnlockSafe), Op(thMutexDelete)}) {
    ctx.status = E_INVAL;
    ctx.function = "earlier";
    EXPECT_EQ(op(m, &ctx), E_OK);
    EXPECT_EQ(ctx.status, E_OK);
    EXPECT_EQ(ctx.function, nullptr);
    EXPECT_EQ(op(m, nullptr), E_OK);
  }
}
