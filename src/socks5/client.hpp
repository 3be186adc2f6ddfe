// SOCKS5 client (CONNECT to a numeric address only).
//
// Two ways to talk to a proxy:
//
//   - socks5_connect: step by step with no authentication, for a proxy of
//     the user's own (CORVANE_SOCKS):
//         tcp::socket s = co_await socks5_connect(proxy, target);
//         // the next byte read from s is the first byte from the target
//
//   - one flight, for our own helper, which reads exactly each message and
//     keeps what follows: greeting, username/password, CONNECT and the
//     application's first bytes leave in one write, so that a new
//     connection costs the proxy's round trip once instead of three times:
//         tcp::socket s = co_await socks5_send_flight(proxy, target, creds, first);
//         co_await s.async_wait(wait_read);      // the proxy answers
//         co_await socks5_finish_flight(s, proxy, target);
//
// No retries and no timeouts of their own: the caller bounds each call.
// Failures are thrown as Error with a context naming the step ("connect
// SOCKS5 {proxy}", "SOCKS5 greeting", "SOCKS5 greeting reply", "SOCKS5
// CONNECT request", "SOCKS5 CONNECT reply") over the I/O error, or a single
// message for a refusal by the proxy; the proxy connection is closed on
// every failure. Sockets are created on the calling coroutine's executor.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/addr.hpp"

namespace corvane {

namespace socks5 {
// The user name of the session's credentials (the password is the secret).
inline constexpr const char* kSessionUser = "corvane";
}  // namespace socks5

// The credentials of one session with our helper: drawn from the system's
// random source for each session, known only to the client process and the
// helper it starts.
struct SocksCredentials {
    std::string username;
    std::string password;
    // kSessionUser and a fresh random password (hex digits).
    static SocksCredentials generate();
};

// Where TCP forwarding sends each connection: our helper through the
// forward, with the session's credentials and spoken to in one flight; or a
// proxy of the user's own, without credentials and step by step.
struct SocksEndpoint {
    SocketAddr addr;
    std::optional<SocksCredentials> credentials;
    // The helper announces the genuine ends of its connections' streams
    // (socks5/end_notice.hpp) to whoever reads its standard output.
    bool end_notices = false;
};

boost::asio::awaitable<boost::asio::ip::tcp::socket> socks5_connect(SocketAddr proxy, SocketAddr target);

// Connects to the proxy and writes greeting (username/password only),
// credentials, CONNECT and `first_data` in one write.
boost::asio::awaitable<boost::asio::ip::tcp::socket> socks5_send_flight(SocketAddr proxy, SocketAddr target,
                                                                        const SocksCredentials& credentials,
                                                                        boost::asio::const_buffer first_data);
// Reads the three answers to a flight; the stream is left at the target's
// first byte.
boost::asio::awaitable<void> socks5_finish_flight(boost::asio::ip::tcp::socket& sock, SocketAddr proxy,
                                                  SocketAddr target);

}  // namespace corvane
