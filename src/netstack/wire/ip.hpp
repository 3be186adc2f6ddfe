// IPv4 and IPv6 headers: parsing of received packets, emission of headers,
// and the admission rule for addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/addr.hpp"

namespace corvane::netstack::wire {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr size_t kIpv4HeaderLen = 20;
inline constexpr size_t kIpv6HeaderLen = 40;
inline constexpr size_t kIpv6FragmentLen = 8;

// An IP address in network byte order: IPv4 in the first four bytes.
struct Addr {
    std::array<uint8_t, 16> bytes{};
    bool v6 = false;

    size_t len() const { return v6 ? 16 : 4; }
    const uint8_t* data() const { return bytes.data(); }
    IpAddr to_ip() const;
    static Addr from_ip(const IpAddr& ip);
    friend bool operator==(const Addr& a, const Addr& b) { return a.v6 == b.v6 && a.bytes == b.bytes; }
};

// True for a specified unicast address: IPv4 not 0.0.0.0, not
// 255.255.255.255, not 224.0.0.0/4; IPv6 not :: and not ff00::/8.
bool is_specified_unicast(const Addr& a);

// A received IP packet, parsed. Spans point into the caller's buffer.
struct IpPacket {
    Addr src, dst;
    uint8_t protocol = 0;            // the upper-layer protocol after extension headers
    std::span<const uint8_t> payload;  // the upper-layer data (trimmed to the stated length)
    // Fragmentation fields (offset in bytes): IPv4's, or those of an IPv6
    // fragment header (32-bit identification; header_len then ends past it).
    uint32_t ident = 0;
    uint16_t frag_offset = 0;
    bool more_fragments = false;
    size_t header_len = 0;  // the IPv4 header length (with options)
    bool is_fragment() const { return frag_offset != 0 || more_fragments; }
};

// Parses an IPv4 or IPv6 packet. Checks version, lengths and the IPv4 header
// checksum; skips IPv6 hop-by-hop, routing and destination-options headers.
// An IPv6 fragment's protocol is its fragment header's next header and its
// payload what follows that header. nullopt: drop the packet.
std::optional<IpPacket> parse_ip(std::span<const uint8_t> packet);

// Writes an IPv4 header (20 bytes, DF clear) with its checksum.
void write_ipv4_header(uint8_t* out, const Addr& src, const Addr& dst, uint8_t protocol,
                       uint16_t total_len, uint16_t ident, uint16_t frag_offset, bool more_fragments,
                       uint8_t ttl = 64);
// Writes an IPv6 header (40 bytes); `payload_len` counts everything after it.
void write_ipv6_header(uint8_t* out, const Addr& src, const Addr& dst, uint8_t next_header,
                       uint16_t payload_len, uint8_t hop_limit = 64);
// Writes an IPv6 fragment header (8 bytes).
void write_ipv6_fragment_header(uint8_t* out, uint8_t next_header, uint16_t frag_offset,
                                bool more_fragments, uint32_t ident);

// Length of the IP header that write_ip_header writes for this family.
inline size_t ip_header_len(bool v6) { return v6 ? kIpv6HeaderLen : kIpv4HeaderLen; }
// Writes the header of an unfragmented packet carrying `l4_len` bytes.
inline void write_ip_header(uint8_t* out, const Addr& src, const Addr& dst, uint8_t protocol,
                            size_t l4_len, uint16_t ident) {
    if (src.v6)
        write_ipv6_header(out, src, dst, protocol, static_cast<uint16_t>(l4_len));
    else
        write_ipv4_header(out, src, dst, protocol, static_cast<uint16_t>(l4_len + kIpv4HeaderLen), ident, 0,
                          false);
}

}  // namespace corvane::netstack::wire
