#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "socks5/client.hpp"
#include "ssh/timeout.hpp"
#include "tunnel/forward.hpp"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> tcp_accept_loop(std::shared_ptr<netstack::TcpListener> listener,
                                      std::shared_ptr<const TcpTarget> target, ShutdownToken token) {
    auto ex = co_await asio::this_coro::executor;
    // The accept is not raced against the token: in this Asio, cancelling a
    // wait on a channel (which the stack's accept is) from another thread
    // corrupts memory. A connection accepted after the token was cancelled
    // is dropped instead of forwarded.
    while (!token.cancelled()) {
        auto conn = co_await listener->accept();
        if (!conn || token.cancelled()) break;
        auto endpoint = target->get();
        if (!endpoint) {
            // The SSH side is being rebuilt: refused at once, not left hanging.
            log::debug(log::kMain, "TCP {} -> {}: tunnel is down; refused", conn->source, conn->destination);
            conn->stream->abort();
            continue;
        }
        asio::co_spawn(ex, tcp_connection(std::move(*conn), *endpoint), asio::detached);
    }
}

namespace {

// Each direction starts with an 8 KiB buffer, which is all an idle or
// interactive connection ever holds. A direction that keeps filling its
// buffer is a bulk transfer: its buffer grows, up to 256 KiB, so that each
// system call moves more and the relay stops being the bottleneck.
constexpr size_t kRelayBuffer = 8192;
constexpr size_t kRelayBufferMax = 256 * 1024;

class RelayBuffer {
public:
    RelayBuffer() : buf_(kRelayBuffer) {}
    asio::mutable_buffer space() { return asio::buffer(buf_); }
    const uint8_t* data() const { return buf_.data(); }
    // Called with the size of each read: full reads in a row grow the buffer.
    void filled(size_t n) {
        if (n < buf_.size()) {
            full_reads_ = 0;
            return;
        }
        if (++full_reads_ >= 2 && buf_.size() < kRelayBufferMax) {
            buf_.resize(buf_.size() * 2);
            full_reads_ = 0;
        }
    }

private:
    std::vector<uint8_t> buf_;
    unsigned full_reads_ = 0;
};

// Application -> proxy. At the application's end of stream the proxy's write
// half is shut down; the other direction goes on.
asio::awaitable<void> app_to_proxy(netstack::TcpStream& app, tcp::socket& proxy) {
    RelayBuffer buf;
    for (;;) {
        size_t n = co_await app.read_some(buf.space());
        if (n == 0) {
            boost::system::error_code ec;
            proxy.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        co_await asio::async_write(proxy, asio::buffer(buf.data(), n), asio::use_awaitable);
        buf.filled(n);
    }
}

// Proxy -> application, the same way round.
asio::awaitable<void> proxy_to_app(tcp::socket& proxy, netstack::TcpStream& app) {
    RelayBuffer buf;
    for (;;) {
        auto [ec, n] = co_await proxy.async_read_some(buf.space(), asio::as_tuple(asio::use_awaitable));
        if (n > 0) co_await app.write_all(asio::buffer(buf.data(), n));
        if (ec == asio::error::eof) {
            app.shutdown_write();
            co_return;
        }
        if (ec) throw boost::system::system_error(ec);
        buf.filled(n);
    }
}

}  // namespace

asio::awaitable<void> tcp_connection(netstack::TcpAccepted conn, SocketAddr endpoint) {
    auto& app = *conn.stream;
    std::optional<tcp::socket> proxy;
    try {
        // (A plain `connect || timer` would wait out the timer after a
        // failed connect: with_timeout rethrows the failure at once.)
        proxy = co_await ssh::with_timeout(socks5_connect(endpoint, conn.destination), 10s);
        if (!proxy) throw Error::format("SOCKS5 connect to {} via {} timed out", conn.destination, endpoint);
    } catch (...) {
        log::warn(log::kMain, "TCP {} -> {}: {}", conn.source, conn.destination, Error::current().one_line());
        proxy.reset();
    }
    // (Not inside the handler: g++ 12 mishandles co_return there.)
    if (!proxy) {
        app.close();
        co_return;
    }

    try {
        co_await (app_to_proxy(app, *proxy) && proxy_to_app(*proxy, app));
    } catch (...) {
        log::debug(log::kMain, "TCP {} -> {}: {}", conn.source, conn.destination, Error::current().one_line());
    }
    boost::system::error_code ec;
    proxy->close(ec);
    app.close();
}

}  // namespace corvane
