#include "runtime/endian.h"

// The conversions are constexpr in the header; these checks pin the wire
// order on every build target.
static_assert(endianHtoN16(0x1234) == (std::endian::native == std::endian::big ? 0x1234 : 0x3412));
static_assert(endianNtoH32(endianHtoN32(0x01020304u)) == 0x01020304u);
static_assert(endianNtoH64(endianHtoN64(0x0102030405060708ull)) == 0x0102030405060708ull);
