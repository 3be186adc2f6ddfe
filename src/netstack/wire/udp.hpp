// UDP headers: parsing with checksum verification, and emission of a whole
// datagram, fragmented to the MTU when it does not fit in one packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "netstack/wire/ip.hpp"

namespace corvane::netstack::wire {

inline constexpr size_t kUdpHeaderLen = 8;

struct UdpHeader {
    uint16_t src_port = 0, dst_port = 0;
    std::span<const uint8_t> payload;
};

// Parses a UDP datagram (the IP payload); a zero checksum is accepted on
// IPv4 only. nullopt: drop.
std::optional<UdpHeader> parse_udp(const IpPacket& ip, bool verify = true);

// Largest payload one UDP datagram can carry for the family.
inline size_t max_udp_payload(bool v6) { return v6 ? 65535 - kUdpHeaderLen : 65535 - 20 - kUdpHeaderLen; }

// Number of packets emit_udp produces for `payload_len` bytes at `mtu`.
size_t udp_packet_count(bool v6, size_t payload_len, size_t mtu);

// Emits the datagram as one packet or, when larger than `mtu`, as IPv4
// fragments / IPv6 packets with a fragment header. `alloc(n)` returns a
// buffer of at least n bytes for each packet and `done(buf, len)` takes it.
template <typename Alloc, typename Done>
void emit_udp(const Addr& src, const Addr& dst, uint16_t sport, uint16_t dport, std::span<const uint8_t> payload,
              size_t mtu, uint32_t ident, Alloc&& alloc, Done&& done);

// The 8-byte UDP header with its checksum over the whole payload.
void write_udp_header(uint8_t* out, const Addr& src, const Addr& dst, uint16_t sport, uint16_t dport,
                      std::span<const uint8_t> payload);

template <typename Alloc, typename Done>
void emit_udp(const Addr& src, const Addr& dst, uint16_t sport, uint16_t dport, std::span<const uint8_t> payload,
              size_t mtu, uint32_t ident, Alloc&& alloc, Done&& done) {
    uint8_t hdr[kUdpHeaderLen];
    write_udp_header(hdr, src, dst, sport, dport, payload);
    size_t l4 = kUdpHeaderLen + payload.size();
    size_t iphl = ip_header_len(src.v6);
    // The fragmentable part is the UDP header plus payload; copy piecewise.
    auto copy = [&](uint8_t* out, size_t from, size_t n) {
        size_t i = 0;
        while (i < n) {
            size_t pos = from + i;
            if (pos < kUdpHeaderLen) {
                out[i] = hdr[pos];
                ++i;
            } else {
                size_t m = n - i;
                std::memcpy(out + i, payload.data() + (pos - kUdpHeaderLen), m);
                i += m;
            }
        }
    };
    if (iphl + l4 <= mtu) {
        uint8_t* b = alloc(iphl + l4);
        write_ip_header(b, src, dst, kProtoUdp, l4, static_cast<uint16_t>(ident));
        copy(b + iphl, 0, l4);
        done(b, iphl + l4);
        return;
    }
    size_t per = src.v6 ? (mtu - iphl - kIpv6FragmentLen) & ~size_t{7} : (mtu - iphl) & ~size_t{7};
    for (size_t off = 0; off < l4; off += per) {
        size_t n = l4 - off < per ? l4 - off : per;
        bool more = off + n < l4;
        if (src.v6) {
            size_t len = iphl + kIpv6FragmentLen + n;
            uint8_t* b = alloc(len);
            write_ipv6_header(b, src, dst, 44, static_cast<uint16_t>(kIpv6FragmentLen + n));
            write_ipv6_fragment_header(b + iphl, kProtoUdp, static_cast<uint16_t>(off), more, ident);
            copy(b + iphl + kIpv6FragmentLen, off, n);
            done(b, len);
        } else {
            size_t len = iphl + n;
            uint8_t* b = alloc(len);
            write_ipv4_header(b, src, dst, kProtoUdp, static_cast<uint16_t>(len), static_cast<uint16_t>(ident),
                              static_cast<uint16_t>(off), more);
            copy(b + iphl, off, n);
            done(b, len);
        }
    }
}

}  // namespace corvane::netstack::wire
