// Host <-> network (big-endian) byte order for every integer on the wire.
#pragma once
#include <bit>
#include <cstdint>

// On big-endian hosts the value is already in wire order; otherwise the bytes are reversed, e.g.
// 0x1234 becomes 0x3412.
constexpr uint16_t endianHtoN16(uint16_t v) {
  if constexpr (std::endian::native == std::endian::big)
    return v;
  else
    return __builtin_bswap16(v);
}
constexpr uint32_t endianHtoN32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::big)
    return v;
  else
    return __builtin_bswap32(v);
}
constexpr uint64_t endianHtoN64(uint64_t v) {
  if constexpr (std::endian::native == std::endian::big)
    return v;
  else
    return __builtin_bswap64(v);
}
// Swapping is its own inverse, so network-to-host reuses host-to-network and a round trip returns
// the input.
constexpr uint16_t endianNtoH16(uint16_t v) { return endianHtoN16(v); }
constexpr uint32_t endianNtoH32(uint32_t v) { return endianHtoN32(v); }
constexpr uint64_t endianNtoH64(uint64_t v) { return endianHtoN64(v); }
