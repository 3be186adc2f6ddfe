#include "core/addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace corvane {

namespace ip = boost::asio::ip;

std::string ip_to_string(const IpAddr& a) { return a.to_string(); }

std::string SocketAddr::to_string() const {
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
    return fmt::format("{}:{}", ip.to_string(), port);
}

std::string IpNet::to_string() const { return fmt::format("{}/{}", addr.to_string(), prefix); }

IpNet IpNet::network() const {
    if (addr.is_v4()) {
        uint32_t v = addr.to_v4().to_uint();
        uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        return {ip::address_v4(v & mask), prefix};
    }
    auto bytes = addr.to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) {
        int bits = prefix - i * 8;
        if (bits >= 8) continue;
        bytes[i] &= bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    }
    return {ip::address_v6(bytes), prefix};
}

bool IpNet::contains(const IpAddr& a) const {
    if (a.is_v4() != addr.is_v4()) return false;
    return IpNet{a, prefix}.network() == network();
}

ip::address_v4 IpNet::v4_netmask(uint8_t prefix) {
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - (prefix > 32 ? 32 : prefix));
    return ip::address_v4(mask);
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    // inet_pton reads a C string: a NUL inside would end the text early and
    // "1.2.3.4\0x" would pass as 1.2.3.4.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string s(text);
    if (s.find(':') == std::string::npos) {
        in_addr v4{};
        // inet_pton takes exactly four decimal parts and refuses leading zeros.
        if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
        return IpAddr(ip::address_v4(ntohl(v4.s_addr)));
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), v6.s6_addr, 16);
    return IpAddr(ip::address_v6(b));
}

static std::optional<uint16_t> parse_port(std::string_view t) {
    if (t.empty() || t.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        auto a = parse_ip_addr(text.substr(1, close - 1));
        if (!a || !a->is_v6()) return std::nullopt;
        auto p = parse_port(text.substr(close + 2));
        if (!p) return std::nullopt;
        return SocketAddr(*a, *p);
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    auto a = parse_ip_addr(host);
    if (!a || !a->is_v4()) return std::nullopt;
    auto p = parse_port(text.substr(colon + 1));
    if (!p) return std::nullopt;
    return SocketAddr(*a, *p);
}

std::optional<IpNet> parse_ip_net(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto a = parse_ip_addr(text.substr(0, slash));
    if (!a) return std::nullopt;
    auto pt = text.substr(slash + 1);
    if (pt.empty() || pt.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : pt) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > (a->is_v4() ? 32u : 128u)) return std::nullopt;
    return IpNet{*a, static_cast<uint8_t>(v)};
}

bool is_loopback(const IpAddr& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
    return a.to_v6() == ip::address_v6::loopback();
}

IpAddr unmap_v4(const IpAddr& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

}  // namespace corvane
