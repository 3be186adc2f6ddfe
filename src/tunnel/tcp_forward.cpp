#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"
#include "core/relay_buffer.hpp"
#include "core/log.hpp"
#include "socks5/client.hpp"
#include "core/timeout.hpp"
#include "tunnel/forward.hpp"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

struct OpenGate::Waiter {
    asio::steady_timer timer;
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
};

asio::awaitable<bool> OpenGate::enter(std::chrono::steady_clock::duration limit) {
    if (opening_ < kMaxOpening) {
        ++opening_;
        co_return true;
    }
    auto w = std::make_shared<Waiter>(ex_);
    w->timer.expires_after(limit);
    waiters_.push_back(w);
    auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled by leave(): the slot was handed over. Expired: leave() skips
    // a timer it can no longer cancel.
    co_return ec == asio::error::operation_aborted;
}

void OpenGate::leave() {
    while (!waiters_.empty()) {
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        if (w->timer.cancel() > 0) return;  // the slot goes to that waiter
    }
    --opening_;
}

EndpointPool::EndpointPool(std::vector<SocksEndpoint> endpoints, asio::any_io_executor ex)
    : endpoints_(std::move(endpoints)), active_(endpoints_.size(), 0) {
    for (size_t i = 0; i < endpoints_.size(); ++i) gates_.push_back(std::make_shared<OpenGate>(ex));
}

size_t EndpointPool::acquire() {
    size_t best = 0;
    for (size_t i = 1; i < active_.size(); ++i)
        if (active_[i] < active_[best]) best = i;
    ++active_[best];
    return best;
}

void EndpointPool::release(size_t index) { --active_[index]; }

namespace {

asio::awaitable<void> counted_connection(netstack::TcpAccepted conn, std::shared_ptr<EndpointPool> endpoints) {
    const size_t index = endpoints->acquire();
    co_await tcp_connection(std::move(conn), endpoints->at(index), endpoints->gate(index));  // never throws
    endpoints->release(index);
}

}  // namespace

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
        auto endpoints = target->get();
        if (!endpoints) {
            // The SSH side is being rebuilt: refused at once, not left hanging.
            log::debug(log::kMain, "TCP {} -> {}: tunnel is down; refused", conn->source, conn->destination);
            conn->stream->abort();
            continue;
        }
        asio::co_spawn(ex, counted_connection(std::move(*conn), std::move(endpoints)), asio::detached);
    }
}

namespace {

// A proxy of the user's own: the whole SOCKS5 exchange.
constexpr auto kExternalProxyLimit = 10s;
// How long a new connection waits for the application's first bytes, so
// that they travel with the SOCKS5 request. A client that speaks first has
// its request ready when the handshake completes; one whose server speaks
// first (SSH, SMTP) loses only this much.
constexpr auto kFirstDataWait = 5ms;
constexpr size_t kFirstDataMax = 16 * 1024;
// The helper's first answer comes once ssh has opened the channel. In a
// burst of new connections the master opens channels one after another
// (a few hundred a second), so this wait is bounded generously on its own;
// the limit for a stalled connect counts from the answer.
constexpr auto kChannelOpenLimit = 120s;
constexpr auto kConnectLimit = 10s;

Error timed_out(const netstack::TcpAccepted& conn, const SocketAddr& proxy) {
    return Error::format("SOCKS5 connect to {} via {} timed out", conn.destination, proxy);
}

// The application's first bytes if they come within kFirstDataWait (empty
// otherwise, or at its end of stream).
asio::awaitable<std::vector<uint8_t>> first_bytes(netstack::TcpStream& app) {
    std::vector<uint8_t> first;
    if (!co_await with_timeout(app.wait_readable(), kFirstDataWait)) co_return first;
    first.resize(kFirstDataMax);
    first.resize(co_await app.read_some(asio::buffer(first)));
    co_return first;
}

// Our helper, in one flight with the application's first bytes.
asio::awaitable<tcp::socket> open_via_helper(netstack::TcpAccepted& conn, const SocksEndpoint& endpoint) {
    const std::vector<uint8_t> first = co_await first_bytes(*conn.stream);
    auto sent = co_await with_timeout(
        socks5_send_flight(endpoint.addr, conn.destination, *endpoint.credentials, asio::buffer(first)),
        kConnectLimit);
    if (!sent) throw timed_out(conn, endpoint.addr);
    tcp::socket proxy = std::move(*sent);
    auto answered = co_await with_timeout(
        proxy.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)), kChannelOpenLimit);
    if (!answered) throw timed_out(conn, endpoint.addr);
    if (!co_await with_timeout(socks5_finish_flight(proxy, endpoint.addr, conn.destination), kConnectLimit))
        throw timed_out(conn, endpoint.addr);
    co_return proxy;
}

asio::awaitable<tcp::socket> open_proxy_now(netstack::TcpAccepted& conn, const SocksEndpoint& endpoint) {
    if (endpoint.credentials) co_return co_await open_via_helper(conn, endpoint);
    // (A plain `connect || timer` would wait out the timer after a failed
    // connect: with_timeout rethrows the failure at once.)
    auto proxy = co_await with_timeout(socks5_connect(endpoint.addr, conn.destination), kExternalProxyLimit);
    if (!proxy) throw timed_out(conn, endpoint.addr);
    co_return std::move(*proxy);
}

// Holds one of the endpoint's opening slots for the whole exchange.
asio::awaitable<tcp::socket> open_proxy(netstack::TcpAccepted& conn, const SocksEndpoint& endpoint, OpenGate& gate) {
    if (!co_await gate.enter(kChannelOpenLimit)) throw timed_out(conn, endpoint.addr);
    struct Leave {
        OpenGate& g;
        ~Leave() { g.leave(); }
    } leave{gate};
    co_return co_await open_proxy_now(conn, endpoint);
}

// Application -> proxy. At the application's end of stream the proxy's write
// half is shut down; the other direction goes on.
asio::awaitable<void> app_to_proxy(netstack::TcpStream& app, tcp::socket& proxy) {
    RelayBuffer buf;
    for (;;) {
        co_await app.wait_readable();
        size_t n = co_await app.read_some(buf.space());
        if (n == 0) {
            boost::system::error_code ec;
            proxy.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        co_await asio::async_write(proxy, asio::buffer(buf.data(), n), asio::use_awaitable);
        buf.consumed(n);
    }
}

// Proxy -> application, the same way round.
asio::awaitable<void> proxy_to_app(tcp::socket& proxy, netstack::TcpStream& app) {
    RelayBuffer buf;
    for (;;) {
        auto [wec] = co_await proxy.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec) throw Error::from_code(wec);
        auto [ec, n] = co_await proxy.async_read_some(buf.space(), asio::as_tuple(asio::use_awaitable));
        if (n > 0) co_await app.write_all(asio::buffer(buf.data(), n));
        if (ec == asio::error::eof) {
            app.shutdown_write();
            co_return;
        }
        if (ec) throw Error::from_code(ec);
        buf.consumed(n);
    }
}

}  // namespace

asio::awaitable<void> tcp_connection(netstack::TcpAccepted conn, SocksEndpoint endpoint,
                                     std::shared_ptr<OpenGate> gate) {
    auto& app = *conn.stream;
    std::optional<tcp::socket> proxy;
    try {
        proxy.emplace(co_await open_proxy(conn, endpoint, *gate));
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
