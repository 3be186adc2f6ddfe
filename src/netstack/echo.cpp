#include "netstack/echo.hpp"

#include <cstring>

#include "netstack/interface.hpp"
#include "netstack/wire/checksum.hpp"

namespace corvane::netstack::wire {

namespace {

// ICMPv6 checksums cover a pseudo header, ICMP ones only the message.
uint64_t icmp_sum_start(bool v6, const Addr& src, const Addr& dst, size_t len) {
    return v6 ? pseudo_sum(src.data(), dst.data(), 16, kProtoIcmpV6, static_cast<uint32_t>(len)) : 0;
}

}  // namespace

std::optional<EchoRequest> parse_echo_request(const IpPacket& ip) {
    const bool v6 = ip.src.v6;
    if (ip.protocol != (v6 ? kProtoIcmpV6 : kProtoIcmp)) return std::nullopt;
    const auto& m = ip.payload;
    if (m.size() < kEchoHeaderLen) return std::nullopt;
    if (m[0] != (v6 ? kIcmpV6EchoRequest : kIcmpEchoRequest) || m[1] != 0) return std::nullopt;
    if (fold(sum_bytes(m.data(), m.size(), icmp_sum_start(v6, ip.src, ip.dst, m.size()))) != 0xffff)
        return std::nullopt;
    return EchoRequest{load16(m.data() + 4), m.subspan(6)};
}

void write_echo_reply(uint8_t* out, const Addr& src, const Addr& dst, uint16_t ident,
                      std::span<const uint8_t> seq_and_data, uint16_t ip_ident) {
    const bool v6 = src.v6;
    const size_t icmp_len = kEchoHeaderLen - 2 + seq_and_data.size();
    write_ip_header(out, src, dst, v6 ? kProtoIcmpV6 : kProtoIcmp, icmp_len, ip_ident);
    uint8_t* m = out + ip_header_len(v6);
    m[0] = v6 ? kIcmpV6EchoReply : kIcmpEchoReply;
    m[1] = 0;
    store16(m + 2, 0);
    store16(m + 4, ident);
    std::memcpy(m + 6, seq_and_data.data(), seq_and_data.size());
    store16(m + 2, finish(sum_bytes(m, icmp_len, icmp_sum_start(v6, src, dst, icmp_len))));
}

}  // namespace corvane::netstack::wire

namespace corvane::netstack::detail {

bool Interface::echo_input(const wire::IpPacket& ip) {
    if (!udp_enabled_) return true;  // echo travels with UDP, through the gateway
    auto req = wire::parse_echo_request(ip);
    if (!req) return true;
    if (udp_queue_.size() >= limits::kUdpQueue) return false;
    Datagram d;
    d.kind = DatagramKind::echo;
    d.payload.assign(req->seq_and_data.begin(), req->seq_and_data.end());
    d.source = SocketAddr(ip.src.to_ip(), req->ident);
    d.destination = SocketAddr(ip.dst.to_ip(), 0);
    udp_queue_.push_back(std::move(d));
    udp_recv_event_.signal();
    return true;
}

bool Interface::emit_echo_reply(const wire::Addr& src, const wire::Addr& dst, uint16_t ident,
                           std::span<const uint8_t> seq_and_data) {
    const size_t len = wire::echo_reply_len(src.v6, seq_and_data.size());
    // A reply the TUN's MTU cannot carry (a request that fit it gets one
    // that fits) is dropped, as if lost.
    if (len > settings_.mtu) return true;
    if (out_room() == 0) return false;
    Packet p = alloc_packet(len);
    wire::write_echo_reply(p.data.get() + head_, src, dst, ident, seq_and_data, static_cast<uint16_t>(ident_++));
    p.len = static_cast<uint32_t>(head_ + len);
    out_.push_back(std::move(p));
    out_event.signal();
    return true;
}

}  // namespace corvane::netstack::detail
