#include "netstack/wire/checksum.hpp"

namespace corvane::netstack::wire {

uint64_t sum_bytes(const uint8_t* p, size_t len, uint64_t acc) {
    // Sums 32-bit big-endian words into 64 bits; carries are folded at the end.
    while (len >= 32) {
        for (int i = 0; i < 8; ++i) {
            uint32_t w;
            std::memcpy(&w, p + 4 * i, 4);
            acc += __builtin_bswap32(w);
        }
        p += 32;
        len -= 32;
    }
    while (len >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        acc += __builtin_bswap32(w);
        p += 4;
        len -= 4;
    }
    if (len >= 2) {
        acc += uint32_t{p[0]} << 8 | p[1];
        p += 2;
        len -= 2;
    }
    if (len) acc += uint32_t{p[0]} << 8;
    // Reduce to the 16-bit form the callers keep adding to.
    acc = (acc & 0xffffffff) + (acc >> 32);
    acc = (acc & 0xffff) + (acc >> 16);
    return acc;
}

}  // namespace corvane::netstack::wire
