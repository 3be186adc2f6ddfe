// SOCKS5 client (no authentication, CONNECT to a numeric address only).
//
//     tcp::socket s = co_await socks5_connect(proxy, target);
//     // the next byte read from s is the first byte from the target
//
// One proxy connection per call, no retries and no timeout of its own: the
// caller bounds the whole call. Failures are thrown as Error with a context
// naming the step ("connect SOCKS5 {proxy}", "SOCKS5 greeting", "SOCKS5
// greeting reply", "SOCKS5 CONNECT request", "SOCKS5 CONNECT reply") over
// the I/O error, or a single message for a refusal by the proxy; the proxy
// connection is closed on every failure. The socket is created on the
// calling coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/addr.hpp"

namespace corvane {

boost::asio::awaitable<boost::asio::ip::tcp::socket> socks5_connect(SocketAddr proxy, SocketAddr target);

}  // namespace corvane
