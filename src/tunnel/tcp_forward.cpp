#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"
#include "core/relay_buffer.hpp"
#include "core/log.hpp"
#include "socks5/client.hpp"
#include "socks5/end_notice.hpp"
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
    if (opening_ < max_) {
        ++opening_;
        co_return true;
    }
    auto w = std::make_shared<Waiter>(ex_);
    w->timer.expires_after(limit);
    waiters_.push_back(w);
    auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled by leave(): the slot was handed over. Expired: leave() skips
    // a timer it can no longer cancel.
    if (ec != asio::error::operation_aborted) std::erase(waiters_, w);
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

std::shared_ptr<OpenGate> Admission::host(const IpAddr& destination) {
    auto& g = hosts_[destination];
    if (!g) g = std::make_shared<OpenGate>(ex_, per_host_);
    return g;
}

void Admission::forget_if_idle(const IpAddr& destination) {
    auto it = hosts_.find(destination);
    if (it != hosts_.end() && it->second->idle()) hosts_.erase(it);
}

struct Carrier::Waiter {
    asio::steady_timer timer;
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
};

Carrier::Handle Carrier::add(const std::shared_ptr<netstack::TcpStream>& stream) {
    streams_.push_back(stream);
    if (loads_) loads_->count[index_].fetch_add(1, std::memory_order_relaxed);
    return std::prev(streams_.end());
}

void Carrier::lose() {
    if (lost_) return;
    lost_ = true;
    // Copied first: an aborted stream's task may end and remove itself.
    std::vector<std::shared_ptr<netstack::TcpStream>> all;
    for (auto& w : streams_)
        if (auto s = w.lock()) all.push_back(std::move(s));
    log::debug(log::kMain, "an SSH connection is lost: its {} TCP connections are reset", all.size());
    for (auto& s : all) s->abort();
    for (auto& w : waiters_) w->timer.cancel();
    waiters_.clear();
}

uint64_t Carrier::expect_end() {
    // One sequence for every lane and carrier: a late notice of a carrier
    // replaced meets no number of its successor.
    static std::atomic<uint64_t> sequence{0};
    const uint64_t connection = (sequence.fetch_add(1, std::memory_order_relaxed) << kEndNoticeLaneBits) | lane_;
    ends_.emplace(connection, Expected{});
    return connection;
}

void Carrier::forget_end(uint64_t connection) { ends_.erase(connection); }

void Carrier::end_notice(uint64_t connection, uint64_t bytes) {
    auto it = ends_.find(connection);
    if (it == ends_.end()) return;
    it->second.bytes = bytes;
    if (it->second.waiter) it->second.waiter->timer.cancel();
}

// Reset (true), FIN (false), or not known yet.
std::optional<bool> Carrier::end_verdict(std::optional<uint64_t> connection, uint64_t received) const {
    if (lost_) return true;
    if (!connection) return std::nullopt;
    auto it = ends_.find(*connection);
    if (it == ends_.end() || !it->second.bytes) return std::nullopt;
    if (*it->second.bytes != received) {
        log::debug(log::kMain, "the helper relayed {} bytes of a stream of which {} came: reset",
                   *it->second.bytes, received);
        return true;
    }
    return false;
}

asio::awaitable<bool> Carrier::end_lost(std::optional<uint64_t> connection, uint64_t received,
                                        std::chrono::steady_clock::duration settle) {
    if (auto v = end_verdict(connection, received)) co_return *v;
    if (!watching_) co_return false;
    auto w = std::make_shared<Waiter>(ex_);
    w->timer.expires_after(settle);
    waiters_.push_back(w);
    if (connection)
        if (auto it = ends_.find(*connection); it != ends_.end()) it->second.waiter = w;
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(waiters_, w);
    // (Looked up again: the table may have grown meanwhile.)
    if (connection)
        if (auto it = ends_.find(*connection); it != ends_.end()) it->second.waiter.reset();
    if (auto v = end_verdict(connection, received)) co_return *v;
    co_return false;  // the carrier outlived the settle time: the remote end's FIN
}

asio::awaitable<bool> Carrier::lost_within(std::chrono::steady_clock::duration settle) {
    return end_lost(std::nullopt, 0, settle);
}

void Carrier::watch(std::vector<int> pidfds) {
    watching_ = watching_ || !pidfds.empty();
    for (int fd : pidfds) {
        auto d = std::make_shared<asio::posix::stream_descriptor>(ex_, fd);
        d->async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this(), d](const boost::system::error_code&) { self->lose(); });
    }
}

std::vector<int> open_pidfds(const std::vector<int>& pids) {
    std::vector<int> fds;
    for (int pid : pids) {
        if (pid <= 0) continue;
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

EndpointPool::EndpointPool(std::vector<SocksEndpoint> endpoints, std::vector<std::vector<int>> pidfds,
                           asio::any_io_executor ex, size_t opening, std::shared_ptr<EndpointLoads> loads,
                           size_t lane)
    : ex_(std::move(ex)), opening_(opening), loads_(std::move(loads)), lane_(lane), endpoints_(std::move(endpoints)) {
    if (!loads_ || loads_->count.size() < endpoints_.size()) loads_ = std::make_shared<EndpointLoads>(endpoints_.size());
    for (size_t i = 0; i < endpoints_.size(); ++i) {
        gates_.push_back(std::make_shared<OpenGate>(ex_, opening_));
        carriers_.push_back(std::make_shared<Carrier>(ex_, loads_, i, lane_));
        if (i < pidfds.size()) carriers_.back()->watch(std::move(pidfds[i]));
    }
}

std::optional<size_t> EndpointPool::pick() const {
    std::optional<size_t> best;
    for (size_t i = 0; i < carriers_.size(); ++i) {
        if (carriers_[i]->lost()) continue;
        if (!best || loads_->count[i].load(std::memory_order_relaxed) <
                         loads_->count[*best].load(std::memory_order_relaxed))
            best = i;
    }
    return best;
}

void EndpointPool::replace(size_t index, SocksEndpoint endpoint, std::vector<int> pidfds) {
    carriers_[index]->lose();
    endpoints_[index] = std::move(endpoint);
    gates_[index] = std::make_shared<OpenGate>(ex_, opening_);
    carriers_[index] = std::make_shared<Carrier>(ex_, loads_, index, lane_);
    carriers_[index]->watch(std::move(pidfds));
}

namespace {

// One connection's way out, fixed when it is accepted.
struct Route {
    SocksEndpoint endpoint;
    std::shared_ptr<OpenGate> gate;
    std::shared_ptr<Carrier> carrier;
    std::shared_ptr<Admission> admission;
    // Where another endpoint is found when this one's SSH connection turns
    // out to be lost while the connection is being opened.
    std::shared_ptr<EndpointPool> pool;
};

Route route_through(const std::shared_ptr<EndpointPool>& pool, size_t index, std::shared_ptr<Admission> admission) {
    return Route{pool->at(index), pool->gate(index), pool->carrier(index), std::move(admission), pool};
}

asio::awaitable<void> tcp_connection(netstack::TcpAccepted conn, Route route);

}  // namespace

asio::awaitable<void> tcp_accept_loop(std::shared_ptr<netstack::TcpListener> listener,
                                      std::shared_ptr<TcpTarget> target, ShutdownToken token, size_t per_host) {
    auto ex = co_await asio::this_coro::executor;
    auto admission = std::make_shared<Admission>(ex, per_host);
    for (;;) {
        // The stack lives on this executor, so its accept may lose the race
        // against the token: a connection not taken stays queued.
        auto next = co_await (listener->accept() || token.wait());
        if (next.index() == 1) break;
        auto& conn = std::get<0>(next);
        if (!conn) break;
        target->accepted.fetch_add(1, std::memory_order_relaxed);
        const auto& endpoints = target->get();
        std::optional<size_t> index;
        if (endpoints) index = endpoints->pick();
        if (!index) {
            // The transport is being rebuilt: refused at once, not left hanging.
            log::debug(log::kMain, "TCP {} -> {}: tunnel is down; refused", conn->source, conn->destination);
            conn->stream->abort();
            continue;
        }
        asio::co_spawn(ex, tcp_connection(std::move(*conn), route_through(endpoints, *index, admission)),
                       asio::detached);
    }
}

namespace {

// A proxy of the user's own: the whole SOCKS5 exchange.
constexpr auto kExternalProxyLimit = 10s;
// The helper's first answer comes once ssh has opened the channel. In a
// burst of new connections the master opens channels one after another
// (a few hundred a second), so this wait is bounded generously on its own;
// the limit for a stalled connect counts from the answer. The same bound
// holds for the wait for a place in a destination's gate.
constexpr auto kChannelOpenLimit = 120s;
constexpr auto kConnectLimit = 10s;
// How long an end of stream from the proxy is held before it goes to the
// application as FIN, unless the helper's end notice settles it first: when
// the SSH connection or the helper dies, ssh ends each forwarded stream the
// way a normal close does, and the process's end is seen a little later
// (the helper's through the master: 2 to 3 ms measured on a local link, and
// the two travel together over a slow one).
constexpr auto kEndSettle = 100ms;

Error timed_out(const netstack::TcpAccepted& conn, const SocketAddr& proxy) {
    return Error::format("SOCKS5 connect to {} via {} timed out", conn.destination, proxy);
}

// A connection's number with its carrier, for the end notice; forgotten
// when dropped. Empty for an endpoint that announces no ends.
class ExpectedEnd {
public:
    ExpectedEnd() = default;
    explicit ExpectedEnd(std::shared_ptr<Carrier> c) : c_(std::move(c)), id_(c_->expect_end()) {}
    ExpectedEnd(ExpectedEnd&& o) noexcept : c_(std::move(o.c_)), id_(o.id_) {}
    ExpectedEnd& operator=(ExpectedEnd&& o) noexcept {
        if (this != &o) {
            if (c_) c_->forget_end(id_);
            c_ = std::move(o.c_);
            id_ = o.id_;
        }
        return *this;
    }
    ~ExpectedEnd() {
        if (c_) c_->forget_end(id_);
    }
    std::optional<uint64_t> id() const { return c_ ? std::optional<uint64_t>(id_) : std::nullopt; }

private:
    std::shared_ptr<Carrier> c_;
    uint64_t id_ = 0;
};

// The proxy's stream, open to the destination.
struct Opened {
    tcp::socket proxy;
    ExpectedEnd end;
};

// A slot of a gate, given back when dropped or by release().
class Slot {
public:
    explicit Slot(OpenGate& g) : g_(&g) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release() {
        if (g_) std::exchange(g_, nullptr)->leave();
    }

private:
    OpenGate* g_;
};

// Our helper, in one flight; the endpoint's gate is held until the first
// answer (the channel is open), the connect is answered within its own limit.
// The connection is numbered for the end notice when the helper sends them.
asio::awaitable<Opened> open_via_helper(netstack::TcpAccepted& conn, const Route& route) {
    const SocksEndpoint& endpoint = route.endpoint;
    if (!co_await route.gate->enter(kChannelOpenLimit)) throw timed_out(conn, endpoint.addr);
    Slot slot(*route.gate);
    ExpectedEnd end = endpoint.end_notices ? ExpectedEnd(route.carrier) : ExpectedEnd();
    SocksCredentials credentials = *endpoint.credentials;
    if (auto id = end.id()) credentials.username = socks5::session_user_for(*id);
    auto sent = co_await with_timeout(
        socks5_send_flight(endpoint.addr, conn.destination, credentials, asio::const_buffer()), kConnectLimit);
    if (!sent) throw timed_out(conn, endpoint.addr);
    tcp::socket proxy = std::move(*sent);
    auto answered = co_await with_timeout(
        proxy.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)), kChannelOpenLimit);
    if (!answered) throw timed_out(conn, endpoint.addr);
    slot.release();
    if (!co_await with_timeout(socks5_finish_flight(proxy, endpoint.addr, conn.destination), kConnectLimit))
        throw timed_out(conn, endpoint.addr);
    co_return Opened{std::move(proxy), std::move(end)};
}

asio::awaitable<Opened> open_via_proxy(netstack::TcpAccepted& conn, const Route& route) {
    if (!co_await route.gate->enter(kChannelOpenLimit)) throw timed_out(conn, route.endpoint.addr);
    Slot slot(*route.gate);
    // (A plain `connect || timer` would wait out the timer after a failed
    // connect: with_timeout rethrows the failure at once.)
    auto proxy = co_await with_timeout(socks5_connect(route.endpoint.addr, conn.destination), kExternalProxyLimit);
    if (!proxy) throw timed_out(conn, route.endpoint.addr);
    co_return Opened{std::move(*proxy), ExpectedEnd()};
}

// Holds a place in the destination's gate for the whole exchange.
asio::awaitable<Opened> open_proxy(netstack::TcpAccepted& conn, const Route& route) {
    auto host = route.admission->host(conn.destination.ip);
    struct Forget {
        Admission& a;
        IpAddr ip;
        ~Forget() { a.forget_if_idle(ip); }
    } forget{*route.admission, conn.destination.ip};
    if (!co_await host->enter(kChannelOpenLimit)) throw timed_out(conn, route.endpoint.addr);
    Slot slot(*host);
    if (route.endpoint.credentials) co_return co_await open_via_helper(conn, route);
    co_return co_await open_via_proxy(conn, route);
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

// Proxy -> application, the same way round; the proxy's end of stream goes
// on as FIN only when it is the destination's: its notice came with every
// byte, or the carrier outlives it.
asio::awaitable<void> proxy_to_app(tcp::socket& proxy, netstack::TcpStream& app, Carrier& carrier,
                                   std::optional<uint64_t> end) {
    RelayBuffer buf;
    uint64_t received = 0;
    for (;;) {
        auto [wec] = co_await proxy.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec) throw Error::from_code(wec);
        auto [ec, n] = co_await proxy.async_read_some(buf.space(), asio::as_tuple(asio::use_awaitable));
        if (n > 0) co_await app.write_all(asio::buffer(buf.data(), n));
        received += n;
        if (ec == asio::error::eof) {
            if (co_await carrier.end_lost(end, received, kEndSettle))
                throw Error("the connection carrying it was lost");
            app.shutdown_write();
            co_return;
        }
        if (ec) throw Error::from_code(ec);
        buf.consumed(n);
    }
}

// The proxy connection for `conn`. When the endpoint's SSH connection dies
// while it is opened (its forward refuses or ends before the process's end
// is seen), the exchange is tried once more through another endpoint: the
// application's handshake is still held, so it sees nothing of it.
asio::awaitable<std::optional<Opened>> open_carried(netstack::TcpAccepted& conn, Route& route) {
    for (int attempt = 0;; ++attempt) {
        std::optional<Error> failure;
        try {
            if (route.carrier->lost()) throw Error("the connection carrying it was lost");
            co_return co_await open_proxy(conn, route);
        } catch (...) {
            failure = Error::current();
        }
        std::optional<size_t> other;
        if (attempt == 0 && route.pool && co_await route.carrier->lost_within(kEndSettle)) other = route.pool->pick();
        if (!other) {
            log::warn(log::kMain, "TCP {} -> {}: {}", conn.source, conn.destination, failure->one_line());
            co_return std::nullopt;
        }
        log::debug(log::kMain, "TCP {} -> {}: {}; trying another SSH connection", conn.source, conn.destination,
                   failure->one_line());
        route = route_through(route.pool, *other, route.admission);
    }
}

asio::awaitable<void> tcp_connection(netstack::TcpAccepted conn, Route route) {
    auto& app = *conn.stream;
    std::optional<Opened> opened = co_await open_carried(conn, route);
    if (!opened || route.carrier->lost()) {
        // Refused as the destination would have: the handshake is still held.
        app.abort();
        co_return;
    }
    // From here on the connection rides on its carrier: reset with it.
    struct Carried {
        Carrier& c;
        Carrier::Handle h;
        ~Carried() { c.remove(h); }
    } carried{*route.carrier, route.carrier->add(conn.stream)};
    app.establish();

    tcp::socket& proxy = opened->proxy;
    bool failed = false;
    try {
        co_await (app_to_proxy(app, proxy) && proxy_to_app(proxy, app, *route.carrier, opened->end.id()));
    } catch (...) {
        log::debug(log::kMain, "TCP {} -> {}: {}", conn.source, conn.destination, Error::current().one_line());
        failed = true;
    }
    boost::system::error_code ec;
    proxy.close(ec);
    // FIN only after both ends closed normally; a relay that failed (the
    // proxy stream reset, the carrier lost, the application gone) ends with RST.
    if (failed) app.abort();
    else app.close();
}

}  // namespace

}  // namespace corvane
