#include "udpgw/frame.hpp"

namespace corvane::udpgw {

std::vector<uint8_t> encode_frame(uint8_t type, uint16_t flow_id, const std::optional<SocketAddr>& addr,
                                  std::span<const uint8_t> payload) {
    const bool data = carries_address(type);
    if (data && !addr) throw Error("DATA frame requires an address");
    size_t header = 3;
    if (data) header += addr->is_v4() ? 1 + 4 + 2 : 1 + 16 + 2;
    const size_t body = header + payload.size();
    if (body > kMaxFrameBody) throw Error::format("UDP frame is too large ({} bytes)", body);

    std::vector<uint8_t> out;
    out.reserve(2 + body);
    out.push_back(static_cast<uint8_t>(body >> 8));
    out.push_back(static_cast<uint8_t>(body));
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(flow_id >> 8));
    out.push_back(static_cast<uint8_t>(flow_id));
    if (data) {
        if (addr->is_v4()) {
            out.push_back(kAtypIpv4);
            auto b = addr->ip.to_v4().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        } else {
            out.push_back(kAtypIpv6);
            auto b = addr->ip.to_v6().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        }
        out.push_back(static_cast<uint8_t>(addr->port >> 8));
        out.push_back(static_cast<uint8_t>(addr->port));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

UdpFrame decode_frame_body(std::vector<uint8_t> body) {
    if (body.size() < 3) throw Error("short UDP frame");
    UdpFrame f;
    f.type = body[0];
    f.flow_id = static_cast<uint16_t>((body[1] << 8) | body[2]);
    if (!carries_address(f.type)) return f;
    if (body.size() == 3) throw Error("short DATA frame");

    size_t start = 0;
    const uint8_t atyp = body[3];
    if (atyp == kAtypIpv6) {
        if (body.size() < 20) throw Error("short IPv6 address in UDP frame");
        if (body.size() < 22) throw Error("short DATA frame port");
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(body.begin() + 4, body.begin() + 20, b.begin());
        f.addr = SocketAddr(boost::asio::ip::address_v6(b), static_cast<uint16_t>((body[20] << 8) | body[21]));
        start = 22;
    } else if (atyp == kAtypIpv4) {
        if (body.size() < 8) throw Error("short IPv4 address in UDP frame");
        if (body.size() < 10) throw Error("short DATA frame port");
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(body.begin() + 4, body.begin() + 8, b.begin());
        f.addr = SocketAddr(boost::asio::ip::address_v4(b), static_cast<uint16_t>((body[8] << 8) | body[9]));
        start = 10;
    } else {
        throw Error::format("unsupported UDP ATYP {} (domain names are not used by the client)", unsigned{atyp});
    }
    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(start));
    f.payload = std::move(body);
    return f;
}

}  // namespace corvane::udpgw
