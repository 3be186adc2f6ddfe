// TCP headers: parsing with checksum verification, and emission.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netstack/wire/ip.hpp"

namespace corvane::netstack::wire {

namespace tcp_flags {
inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
}

inline constexpr size_t kTcpHeaderLen = 20;

struct TcpHeader {
    uint16_t src_port = 0, dst_port = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    // Options (only read on SYN segments by the connection).
    uint16_t mss = 0;        // 0: absent
    int8_t wscale = -1;      // -1: absent
    bool sack_permitted = false;
    std::span<const uint8_t> payload;
};

// Parses a TCP segment (the IP payload) and verifies its checksum against
// the pseudo header of `ip`. nullopt: drop.
// `verify` false: the checksum is known good (the device said so).
std::optional<TcpHeader> parse_tcp(const IpPacket& ip, bool verify = true);

// Emits a whole IP packet carrying a TCP segment into `out` (room for the
// headers, 8 bytes of options and the payload) and returns its length.
// The payload is given in up to two pieces (a ring buffer's two halves).
// With `partial_checksum` the checksum field holds only the pseudo-header
// sum, for a device that completes it (checksum offload).
size_t emit_tcp(uint8_t* out, const Addr& src, const Addr& dst, const TcpHeader& h,
                std::span<const uint8_t> data1, std::span<const uint8_t> data2, uint16_t ident,
                bool partial_checksum = false);

}  // namespace corvane::netstack::wire
