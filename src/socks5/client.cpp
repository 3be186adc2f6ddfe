#include "socks5/client.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<tcp::socket> socks5_connect(SocketAddr proxy, SocketAddr target) {
    tcp::socket sock(co_await asio::this_coro::executor);

    if (auto [ec] = co_await sock.async_connect(proxy.tcp(), kTuple); ec)
        throw Error::from_code(ec).context(fmt::format("connect SOCKS5 {}", proxy));
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);

    static constexpr std::array<uint8_t, 3> kGreeting{0x05, 0x01, 0x00};
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(kGreeting), kTuple); ec)
        throw Error::from_code(ec).context("SOCKS5 greeting");

    std::array<uint8_t, 2> method{};
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(method), kTuple); ec)
        throw Error::from_code(ec).context("SOCKS5 greeting reply");
    if (method[0] != 0x05 || method[1] != 0x00)
        throw Error::format("SOCKS5 {}: server does not allow no-auth ([{}, {}])", proxy, unsigned{method[0]},
                            unsigned{method[1]});

    // 05 01 00, then ATYP, address and port: 10 bytes for IPv4, 22 for IPv6.
    // An IPv4-mapped IPv6 target stays an IPv6 address on the wire.
    std::vector<uint8_t> request{0x05, 0x01, 0x00};
    if (target.ip.is_v4()) {
        request.push_back(0x01);
        auto b = target.ip.to_v4().to_bytes();
        request.insert(request.end(), b.begin(), b.end());
    } else {
        request.push_back(0x04);
        auto b = target.ip.to_v6().to_bytes();
        request.insert(request.end(), b.begin(), b.end());
    }
    request.push_back(static_cast<uint8_t>(target.port >> 8));
    request.push_back(static_cast<uint8_t>(target.port));
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(request), kTuple); ec)
        throw Error::from_code(ec).context("SOCKS5 CONNECT request");

    // VER, REP, RSV, ATYP: only REP and ATYP matter.
    std::array<uint8_t, 4> reply{};
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(reply), kTuple); ec)
        throw Error::from_code(ec).context("SOCKS5 CONNECT reply");
    if (reply[1] != 0x00)
        throw Error::format("SOCKS5 {}: CONNECT {} failed with REP={}", proxy, target, unsigned{reply[1]});

    // The bound address is read to the last byte and discarded, so that the
    // stream is left exactly at the first relayed byte.
    size_t rest = 0;
    switch (reply[3]) {
        case 0x01: rest = 4 + 2; break;
        case 0x04: rest = 16 + 2; break;
        case 0x03: {
            std::array<uint8_t, 1> len{};
            if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(len), kTuple); ec) throw Error::from_code(ec);
            rest = size_t{len[0]} + 2;
            break;
        }
        default:
            throw Error::format("SOCKS5 {}: bad ATYP {}", proxy, unsigned{reply[3]});
    }
    std::array<uint8_t, 255 + 2> bound{};
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(bound.data(), rest), kTuple); ec)
        throw Error::from_code(ec);
    co_return sock;
}

}  // namespace corvane
