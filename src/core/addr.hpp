// IP addresses, socket addresses and networks with their text forms.
//
// Text forms: 10.1.2.3, 2001:db8::1; 10.1.2.3:443, [2001:db8::1]:443;
// 10.0.0.0/8, fd00::/64. Host names are never accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

namespace corvane {

using IpAddr = boost::asio::ip::address;

// The reasons a parse fails with, as they appear in configuration errors.
inline constexpr std::string_view kBadIpReason = "invalid IP address syntax";
inline constexpr std::string_view kBadSocketAddrReason = "invalid socket address syntax";

struct SocketAddr {
    IpAddr ip;
    uint16_t port = 0;

    SocketAddr() = default;
    SocketAddr(IpAddr a, uint16_t p) : ip(std::move(a)), port(p) {}
    explicit SocketAddr(const boost::asio::ip::tcp::endpoint& e) : ip(e.address()), port(e.port()) {}
    explicit SocketAddr(const boost::asio::ip::udp::endpoint& e) : ip(e.address()), port(e.port()) {}

    boost::asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
    boost::asio::ip::udp::endpoint udp() const { return {ip, port}; }
    bool is_v4() const { return ip.is_v4(); }
    std::string to_string() const;  // "1.2.3.4:80", "[::1]:80"

    friend bool operator==(const SocketAddr& a, const SocketAddr& b) {
        return a.port == b.port && a.ip == b.ip;
    }
    friend bool operator<(const SocketAddr& a, const SocketAddr& b) {
        if (a.ip != b.ip) return a.ip < b.ip;
        return a.port < b.port;
    }
};

// An address with a prefix length; host bits are kept as written.
struct IpNet {
    IpAddr addr;
    uint8_t prefix = 0;
    bool is_v4() const { return addr.is_v4(); }
    std::string to_string() const;  // "10.7.0.1/24"
    // The network with host bits cleared ("10.7.0.0/24").
    IpNet network() const;
    bool contains(const IpAddr& a) const;
    // The dotted netmask of an IPv4 prefix ("255.255.255.0").
    static boost::asio::ip::address_v4 v4_netmask(uint8_t prefix);
    friend bool operator==(const IpNet& a, const IpNet& b) { return a.prefix == b.prefix && a.addr == b.addr; }
};

// Strict parsers; nullopt on any syntax error.
std::optional<IpAddr> parse_ip_addr(std::string_view text);
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
std::optional<IpNet> parse_ip_net(std::string_view text);

// Text form of an address (IPv6 without brackets).
std::string ip_to_string(const IpAddr& a);

bool is_loopback(const IpAddr& a);  // 127.0.0.0/8 or exactly ::1
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) turned into IPv4; others unchanged.
IpAddr unmap_v4(const IpAddr& a);

// At most this many DNS servers: the resolver file's consumers (glibc's
// MAXNS) read no more nameserver lines than that (the settings and the
// resolver file both).
inline constexpr size_t kMaxDnsServers = 3;

}  // namespace corvane

template <>
struct fmt::formatter<corvane::SocketAddr> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const corvane::SocketAddr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<corvane::IpNet> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const corvane::IpNet& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<corvane::IpAddr> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const corvane::IpAddr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(corvane::ip_to_string(a), ctx);
    }
};
