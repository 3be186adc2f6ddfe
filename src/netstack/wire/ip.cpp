#include "netstack/wire/ip.hpp"

#include <cstring>

#include "netstack/limits.hpp"
#include "netstack/wire/checksum.hpp"

namespace corvane::netstack::wire {

IpAddr Addr::to_ip() const {
    if (v6) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), bytes.data(), 16);
        return boost::asio::ip::address_v6(b);
    }
    return boost::asio::ip::address_v4(load32(bytes.data()));
}

Addr Addr::from_ip(const IpAddr& ip) {
    Addr a;
    if (ip.is_v6()) {
        a.v6 = true;
        auto b = ip.to_v6().to_bytes();
        std::memcpy(a.bytes.data(), b.data(), 16);
    } else {
        store32(a.bytes.data(), ip.to_v4().to_uint());
    }
    return a;
}

bool is_specified_unicast(const Addr& a) {
    if (!a.v6) {
        uint32_t v = load32(a.bytes.data());
        return v != 0 && v != 0xffffffffu && (v >> 28) != 0xe;
    }
    if (a.bytes[0] == 0xff) return false;
    for (uint8_t b : a.bytes)
        if (b) return true;
    return false;
}

static std::optional<IpPacket> parse_v4(std::span<const uint8_t> p) {
    if (p.size() < kIpv4HeaderLen) return std::nullopt;
    size_t ihl = (p[0] & 0x0f) * 4u;
    size_t total = load16(&p[2]);
    if (ihl < kIpv4HeaderLen || total < ihl || total > p.size()) return std::nullopt;
    if (fold(sum_bytes(p.data(), ihl)) != 0xffff) return std::nullopt;
    IpPacket pkt;
    std::memcpy(pkt.src.bytes.data(), &p[12], 4);
    std::memcpy(pkt.dst.bytes.data(), &p[16], 4);
    pkt.protocol = p[9];
    pkt.ident = load16(&p[4]);
    uint16_t frag = load16(&p[6]);
    pkt.more_fragments = frag & 0x2000;
    pkt.frag_offset = static_cast<uint16_t>((frag & 0x1fff) * 8);
    pkt.header_len = ihl;
    pkt.payload = p.subspan(ihl, total - ihl);
    return pkt;
}

static std::optional<IpPacket> parse_v6(std::span<const uint8_t> p) {
    if (p.size() < kIpv6HeaderLen) return std::nullopt;
    size_t total = kIpv6HeaderLen + load16(&p[4]);
    if (total > p.size()) return std::nullopt;
    IpPacket pkt;
    pkt.src.v6 = pkt.dst.v6 = true;
    std::memcpy(pkt.src.bytes.data(), &p[8], 16);
    std::memcpy(pkt.dst.bytes.data(), &p[24], 16);
    uint8_t next = p[6];
    size_t off = kIpv6HeaderLen;
    for (int hops = 0; hops < limits::kMaxIpv6ExtensionHeaders; ++hops) {
        switch (next) {
        case 0:    // hop-by-hop options
        case 43:   // routing
        case 60: {  // destination options
            if (off + 8 > total) return std::nullopt;
            uint8_t nh = p[off];
            size_t len = (p[off + 1] + 1u) * 8;
            if (off + len > total) return std::nullopt;
            next = nh;
            off += len;
            continue;
        }
        case 44: {  // fragment: an atomic one (offset 0, no more) is the packet itself
            if (off + kIpv6FragmentLen > total) return std::nullopt;
            uint16_t f = load16(&p[off + 2]);
            next = p[off];
            pkt.frag_offset = static_cast<uint16_t>(f & 0xfff8);
            pkt.more_fragments = f & 1;
            pkt.ident = load32(&p[off + 4]);
            off += kIpv6FragmentLen;
            // The fragmentable part may begin with further headers; they
            // are read again in the reassembled packet.
            if (pkt.is_fragment()) {
                pkt.protocol = next;
                pkt.header_len = off;
                pkt.payload = p.subspan(off, total - off);
                return pkt;
            }
            continue;
        }
        default:
            pkt.protocol = next;
            pkt.header_len = off;
            pkt.payload = p.subspan(off, total - off);
            return pkt;
        }
    }
    return std::nullopt;
}

std::optional<IpPacket> parse_ip(std::span<const uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    switch (packet[0] >> 4) {
    case 4: return parse_v4(packet);
    case 6: return parse_v6(packet);
    default: return std::nullopt;
    }
}

void write_ipv4_header(uint8_t* o, const Addr& src, const Addr& dst, uint8_t protocol, uint16_t total_len,
                       uint16_t ident, uint16_t frag_offset, bool more_fragments, uint8_t ttl) {
    o[0] = 0x45;
    o[1] = 0;
    store16(o + 2, total_len);
    store16(o + 4, ident);
    store16(o + 6, static_cast<uint16_t>((more_fragments ? 0x2000 : 0) | (frag_offset / 8)));
    o[8] = ttl;
    o[9] = protocol;
    o[10] = o[11] = 0;
    std::memcpy(o + 12, src.bytes.data(), 4);
    std::memcpy(o + 16, dst.bytes.data(), 4);
    store16(o + 10, finish(sum_bytes(o, kIpv4HeaderLen)));
}

void write_ipv6_header(uint8_t* o, const Addr& src, const Addr& dst, uint8_t next_header, uint16_t payload_len,
                       uint8_t hop_limit) {
    o[0] = 0x60;
    o[1] = o[2] = o[3] = 0;
    store16(o + 4, payload_len);
    o[6] = next_header;
    o[7] = hop_limit;
    std::memcpy(o + 8, src.bytes.data(), 16);
    std::memcpy(o + 24, dst.bytes.data(), 16);
}

void write_ipv6_fragment_header(uint8_t* o, uint8_t next_header, uint16_t frag_offset, bool more_fragments,
                                uint32_t ident) {
    o[0] = next_header;
    o[1] = 0;
    store16(o + 2, static_cast<uint16_t>((frag_offset & 0xfff8) | (more_fragments ? 1 : 0)));
    store32(o + 4, ident);
}

}  // namespace corvane::netstack::wire
