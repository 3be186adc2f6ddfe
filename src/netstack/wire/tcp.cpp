#include "netstack/wire/tcp.hpp"

#include <algorithm>
#include <cstring>

#include "core/error.hpp"

#include "netstack/wire/checksum.hpp"

namespace corvane::netstack::wire {

std::optional<TcpHeader> parse_tcp(const IpPacket& ip, bool verify) {
    auto s = ip.payload;
    if (s.size() < kTcpHeaderLen) return std::nullopt;
    size_t off = (s[12] >> 4) * 4u;
    if (off < kTcpHeaderLen || off > s.size()) return std::nullopt;
    if (verify) {
        uint64_t acc = pseudo_sum(ip.src.data(), ip.dst.data(), ip.src.len(), kProtoTcp,
                                  static_cast<uint32_t>(s.size()));
        if (fold(sum_bytes(s.data(), s.size(), acc)) != 0xffff) return std::nullopt;
    }
    TcpHeader h;
    h.src_port = load16(&s[0]);
    h.dst_port = load16(&s[2]);
    h.seq = load32(&s[4]);
    h.ack = load32(&s[8]);
    h.flags = s[13];
    h.window = load16(&s[14]);
    // Options: only on SYN segments do we care about them.
    if (h.flags & tcp_flags::kSyn) {
        size_t i = kTcpHeaderLen;
        while (i < off) {
            uint8_t kind = s[i];
            if (kind == 0) break;
            if (kind == 1) {
                ++i;
                continue;
            }
            if (i + 1 >= off) break;
            uint8_t len = s[i + 1];
            if (len < 2 || i + len > off) break;
            if (kind == 2 && len == 4) h.mss = load16(&s[i + 2]);
            if (kind == 3 && len == 3) h.wscale = std::min<uint8_t>(s[i + 2], kMaxWindowScale);
            if (kind == 4 && len == 2) h.sack_permitted = true;
            i += len;
        }
    }
    h.payload = s.subspan(off);
    return h;
}

size_t emit_tcp(std::span<uint8_t> buf, const Addr& src, const Addr& dst, const TcpHeader& h,
                std::span<const uint8_t> d1, std::span<const uint8_t> d2, uint16_t ident, bool partial) {
    if (buf.size() < tcp_packet_size(src.v6, d1.size() + d2.size()))
        throw Error::format("TCP packet buffer of {} bytes is too small for {} bytes of payload", buf.size(),
                            d1.size() + d2.size());
    uint8_t* out = buf.data();
    size_t iphl = ip_header_len(src.v6);
    uint8_t* t = out + iphl;
    size_t opt = 0;
    uint8_t* o = t + kTcpHeaderLen;
    if (h.mss) {
        o[0] = 2;
        o[1] = 4;
        store16(o + 2, *h.mss);
        opt += 4;
    }
    if (h.wscale) {
        o[opt] = 1;  // NOP to keep the options 32-bit aligned
        o[opt + 1] = 3;
        o[opt + 2] = 3;
        o[opt + 3] = *h.wscale;
        opt += 4;
    }
    size_t hl = kTcpHeaderLen + opt;
    size_t len = hl + d1.size() + d2.size();
    store16(t, h.src_port);
    store16(t + 2, h.dst_port);
    store32(t + 4, h.seq);
    store32(t + 8, h.ack);
    t[12] = static_cast<uint8_t>((hl / 4) << 4);
    t[13] = h.flags;
    store16(t + 14, h.window);
    t[16] = t[17] = 0;
    t[18] = t[19] = 0;
    if (!d1.empty()) std::memcpy(t + hl, d1.data(), d1.size());
    if (!d2.empty()) std::memcpy(t + hl + d1.size(), d2.data(), d2.size());
    uint64_t acc = pseudo_sum(src.data(), dst.data(), src.len(), kProtoTcp, static_cast<uint32_t>(len));
    if (partial)
        store16(t + 16, fold(acc));
    else
        store16(t + 16, finish(sum_bytes(t, len, acc)));
    write_ip_header(out, src, dst, kProtoTcp, len, ident);
    return iphl + len;
}

}  // namespace corvane::netstack::wire
