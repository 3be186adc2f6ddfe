#include "socks5/client.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"
#include "socks5/read.hpp"
#include "socks5/wire.hpp"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 128 bits: far beyond guessing through a connection per try.
constexpr size_t kSecretBytes = 16;

asio::awaitable<tcp::socket> connect_proxy(const SocketAddr& proxy) {
    tcp::socket sock(co_await asio::this_coro::executor);
    if (auto [ec] = co_await sock.async_connect(proxy.tcp(), kTuple); ec)
        throw Error::from_code(ec).context(fmt::format("connect SOCKS5 {}", proxy));
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    co_return sock;
}

// RFC 1928's reply codes in words.
const char* socks5_reply_words(uint8_t rep) {
    switch (rep) {
        case 1: return "general failure of the proxy";
        case 2: return "connection not allowed by the proxy's rules";
        case 3: return "network unreachable from the proxy";
        case 4: return "host unreachable from the proxy";
        case 5: return "connection refused by the destination";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unknown reply code";
    }
}

// VER REP RSV ATYP first (REP decides), then the bound address, read to its
// last byte and discarded so that the stream is left at the first relayed
// byte.
asio::awaitable<void> read_connect_reply(tcp::socket& sock, const SocketAddr& proxy, const SocketAddr& target) {
    constexpr size_t kHeader = 4;
    socks5::Bytes buf(kHeader);
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(buf), kTuple); ec)
        throw Error::from_code(ec).context("SOCKS5 CONNECT reply");
    if (buf[1] != 0)
        throw Error::format("SOCKS5 {}: CONNECT {} failed with REP={} ({})", proxy, target, unsigned{buf[1]},
                            socks5_reply_words(buf[1]));
    for (;;) {
        socks5::Parse<socks5::Reply> r;
        try {
            r = socks5::parse_reply(buf);
        } catch (const Error& e) {
            throw Error::format("SOCKS5 {}: {}", proxy, e.message());
        }
        if (r.complete()) co_return;
        const size_t have = buf.size();
        buf.resize(r.bytes);
        if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(buf.data() + have, r.bytes - have), kTuple); ec)
            throw Error::from_code(ec);
    }
}

}  // namespace

SocksCredentials SocksCredentials::generate() {
    std::array<uint8_t, kSecretBytes> raw{};
    size_t got = 0;
    while (got < raw.size()) {
        ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error::from_errno(errno).context("getrandom");
        got += static_cast<size_t>(n);
    }
    SocksCredentials c{socks5::kSessionUser, {}};
    for (uint8_t b : raw) c.password += fmt::format("{:02x}", b);
    return c;
}

asio::awaitable<tcp::socket> socks5_connect(SocketAddr proxy, SocketAddr target) {
    tcp::socket sock = co_await connect_proxy(proxy);

    const auto greeting = socks5::encode_greeting({socks5::kMethodNoAuth});
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(greeting), kTuple); ec)
        throw Error::from_code(ec).context("SOCKS5 greeting");
    auto method = co_await socks5::read_message(sock, socks5::parse_pair,
                                                [](size_t) { return "SOCKS5 greeting reply"; });
    if (method.version != socks5::kVersion || method.value != socks5::kMethodNoAuth)
        throw Error::format("SOCKS5 {}: server does not allow no-auth ([{}, {}])", proxy, unsigned{method.version},
                            unsigned{method.value});

    const auto request = socks5::encode_connect(target);
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(request), kTuple); ec)
        throw Error::from_code(ec).context("SOCKS5 CONNECT request");
    co_await read_connect_reply(sock, proxy, target);
    co_return sock;
}

asio::awaitable<tcp::socket> socks5_send_flight(SocketAddr proxy, SocketAddr target,
                                                const SocksCredentials& credentials, asio::const_buffer first_data) {
    tcp::socket sock = co_await connect_proxy(proxy);
    socks5::Bytes flight = socks5::encode_greeting({socks5::kMethodUserPassword});
    socks5::append(flight, socks5::encode_user_password(credentials.username, credentials.password));
    socks5::append(flight, socks5::encode_connect(target));
    socks5::append(flight, socks5::ByteView(static_cast<const uint8_t*>(first_data.data()), first_data.size()));
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(flight), kTuple); ec)
        throw Error::from_code(ec).context("SOCKS5 greeting");
    co_return sock;
}

// The answers to a whole flight (method choice, authentication status,
// CONNECT reply), read in as few reads as they arrived in: each read asks
// only for bytes that are certainly still part of the answers, never for
// the relayed bytes after the reply.
asio::awaitable<void> socks5_finish_flight(tcp::socket& sock, SocketAddr proxy, SocketAddr target) {
    constexpr size_t kPairs = 4;                // method choice and status, two bytes each
    constexpr size_t kShortestReply = 4 + 3;    // a name of no bytes, and the port
    std::array<uint8_t, kPairs + 4 + 1 + 255 + 2> buf{};
    size_t have = 0, known = kPairs + kShortestReply;  // `known`: bytes certainly due
    auto fill = [&](size_t n) -> asio::awaitable<boost::system::error_code> {
        while (have < n) {
            auto [ec, got] = co_await sock.async_read_some(asio::buffer(buf.data() + have, known - have), kTuple);
            if (ec) co_return ec;
            have += got;
        }
        co_return boost::system::error_code{};
    };
    if (auto ec = co_await fill(2)) throw Error::from_code(ec).context("SOCKS5 greeting reply");
    if (buf[0] != socks5::kVersion || buf[1] != socks5::kMethodUserPassword)
        throw Error::format("SOCKS5 {}: server does not allow username/password ([{}, {}])", proxy, unsigned{buf[0]},
                            unsigned{buf[1]});
    if (auto ec = co_await fill(kPairs)) throw Error::from_code(ec).context("SOCKS5 authentication reply");
    if (buf[3] != socks5::kAuthSuccess) throw Error::format("SOCKS5 {}: authentication failed", proxy);
    // VER REP RSV ATYP first (REP decides), then the bound address, read to
    // its last byte and discarded.
    if (auto ec = co_await fill(kPairs + 4)) throw Error::from_code(ec).context("SOCKS5 CONNECT reply");
    if (buf[kPairs + 1] != 0)
        throw Error::format("SOCKS5 {}: CONNECT {} failed with REP={} ({})", proxy, target, unsigned{buf[kPairs + 1]},
                            socks5_reply_words(buf[kPairs + 1]));
    for (;;) {
        socks5::Parse<socks5::Reply> r;
        try {
            r = socks5::parse_reply(socks5::ByteView(buf.data() + kPairs, have - kPairs));
        } catch (const Error& e) {
            throw Error::format("SOCKS5 {}: {}", proxy, e.message());
        }
        if (r.complete()) co_return;
        known = kPairs + r.bytes;
        if (auto ec = co_await fill(known)) throw Error::from_code(ec);
    }
}

}  // namespace corvane
