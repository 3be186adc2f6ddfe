// The Internet checksum (RFC 1071) and the pseudo-header sums of TCP and UDP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::netstack::wire {

// Adds `len` bytes to a running 64-bit one's-complement accumulator. Bytes
// are taken as big-endian 16-bit words; an odd final byte is padded with zero.
uint64_t sum_bytes(const uint8_t* data, size_t len, uint64_t acc = 0);

// Folds an accumulator to 16 bits (not inverted).
inline uint16_t fold(uint64_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(acc);
}

// The checksum field value for data whose accumulated sum is `acc`.
inline uint16_t finish(uint64_t acc) { return static_cast<uint16_t>(~fold(acc)); }

// Sum of the pseudo header: addresses (4 or 16 bytes each), protocol, length.
inline uint64_t pseudo_sum(const uint8_t* src, const uint8_t* dst, size_t addr_len, uint8_t proto,
                           uint32_t l4_len) {
    uint64_t acc = sum_bytes(src, addr_len);
    acc = sum_bytes(dst, addr_len, acc);
    return acc + proto + (l4_len >> 16) + (l4_len & 0xffff);
}

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace corvane::netstack::wire
