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
inline constexpr size_t kTcpEmittedOptionsLen = 8;  // MSS (4) and NOP + window scale (4)
inline constexpr uint8_t kMaxWindowScale = 14;      // RFC 7323

struct TcpHeader {
    uint16_t src_port = 0, dst_port = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    // Options (only read on SYN segments by the connection).
    std::optional<uint16_t> mss;
    std::optional<uint8_t> wscale;  // at most 14 (RFC 7323)
    bool sack_permitted = false;
    std::span<const uint8_t> payload;
};

// Parses a TCP segment (the IP payload) and verifies its checksum against
// the pseudo header of `ip`. nullopt: drop.
// `verify` false: the checksum is known good (the device said so).
std::optional<TcpHeader> parse_tcp(const IpPacket& ip, bool verify = true);

// The most emit_tcp writes for `payload` bytes: IP and TCP headers, 8 bytes
// of options, the payload.
inline size_t tcp_packet_size(bool v6, size_t payload) {
    return ip_header_len(v6) + kTcpHeaderLen + kTcpEmittedOptionsLen + payload;
}

// Emits a whole IP packet carrying a TCP segment into `out` and returns its
// length; throws Error when `out` is smaller than tcp_packet_size.
// The payload is given in up to two pieces (a ring buffer's two halves).
// With `partial_checksum` the checksum field holds only the pseudo-header
// sum, for a device that completes it (checksum offload).
size_t emit_tcp(std::span<uint8_t> out, const Addr& src, const Addr& dst, const TcpHeader& h,
                std::span<const uint8_t> data1, std::span<const uint8_t> data2, uint16_t ident,
                bool partial_checksum = false);

}  // namespace corvane::netstack::wire
