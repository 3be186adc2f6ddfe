#include "netstack/wire/udp.hpp"

#include "netstack/wire/checksum.hpp"

namespace corvane::netstack::wire {

std::optional<UdpHeader> parse_udp(const IpPacket& ip, bool verify) {
    auto s = ip.payload;
    if (s.size() < kUdpHeaderLen) return std::nullopt;
    size_t len = load16(&s[4]);
    if (len < kUdpHeaderLen || len > s.size()) return std::nullopt;
    uint16_t sum = load16(&s[6]);
    if (verify && (sum != 0 || ip.src.v6)) {
        uint64_t acc = pseudo_sum(ip.src.data(), ip.dst.data(), ip.src.len(), kProtoUdp, static_cast<uint32_t>(len));
        if (fold(sum_bytes(s.data(), len, acc)) != 0xffff) return std::nullopt;
    }
    UdpHeader h;
    h.src_port = load16(&s[0]);
    h.dst_port = load16(&s[2]);
    h.payload = s.subspan(kUdpHeaderLen, len - kUdpHeaderLen);
    return h;
}

size_t udp_packet_count(bool v6, size_t payload_len, size_t mtu) {
    size_t l4 = kUdpHeaderLen + payload_len;
    size_t iphl = ip_header_len(v6);
    if (iphl + l4 <= mtu) return 1;
    size_t per = v6 ? (mtu - iphl - kIpv6FragmentLen) & ~size_t{7} : (mtu - iphl) & ~size_t{7};
    return (l4 + per - 1) / per;
}

void write_udp_header(uint8_t* o, const Addr& src, const Addr& dst, uint16_t sport, uint16_t dport,
                      std::span<const uint8_t> payload) {
    uint32_t len = static_cast<uint32_t>(kUdpHeaderLen + payload.size());
    store16(o, sport);
    store16(o + 2, dport);
    store16(o + 4, static_cast<uint16_t>(len));
    o[6] = o[7] = 0;
    uint64_t acc = pseudo_sum(src.data(), dst.data(), src.len(), kProtoUdp, len);
    acc = sum_bytes(o, kUdpHeaderLen, acc);
    acc = sum_bytes(payload.data(), payload.size(), acc);
    uint16_t sum = finish(acc);
    store16(o + 6, sum == 0 ? 0xffff : sum);
}

}  // namespace corvane::netstack::wire
