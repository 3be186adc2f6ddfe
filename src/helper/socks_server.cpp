// helper socks: a SOCKS5 server (no authentication, CONNECT only) on a
// loopback address of the server, one coroutine per client connection.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "commands.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "helper/common.hpp"

namespace corvane::helper {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr size_t kRelayBuffer = 8192;
// How long the accept loop waits after running out of descriptors or memory.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// (Compared as conditions: the codes come in the system category.)
bool is_resource_shortage(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::not_enough_memory || ec == errc::no_buffer_space;
}

// Reply codes.
constexpr uint8_t kRepSucceeded = 0x00;
constexpr uint8_t kRepGeneralFailure = 0x01;
constexpr uint8_t kRepHostUnreachable = 0x04;
constexpr uint8_t kRepConnectionRefused = 0x05;
constexpr uint8_t kRepTtlExpired = 0x06;
constexpr uint8_t kRepCommandNotSupported = 0x07;
constexpr uint8_t kRepAddressTypeNotSupported = 0x08;

// Host-name lookups block in getaddrinfo, so they run on threads of their
// own, never on the I/O threads; several at once, so that one slow name
// does not hold up the others.
asio::thread_pool& resolver_pool() {
    static auto* pool = new asio::thread_pool(8);  // lives until the process ends
    return *pool;
}

// Reads exactly `n` bytes; end of stream before that is an error.
asio::awaitable<void> read_exact(tcp::socket& s, void* p, size_t n) {
    co_await asio::async_read(s, asio::buffer(p, n), asio::use_awaitable);
}

// The 10-byte reply; the bound address is never reported (0.0.0.0:0).
asio::awaitable<void> send_reply(tcp::socket& s, uint8_t rep) {
    const std::array<uint8_t, 10> reply{0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), kTuple);
    if (ec) throw code_error(ec).context("write SOCKS reply");
}

// The system resolver, called on the resolver pool. An empty result is
// returned as such (the caller answers it with its own reply code).
std::vector<IpAddr> blocking_resolve(const std::string& name) {
    if (name.find('\0') != std::string::npos) throw Error("host name contains a NUL byte");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) throw Error::from_errno(errno);
        throw Error(::gai_strerror(rc));
    }
    std::vector<IpAddr> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            out.emplace_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
        } else if (p->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), b.begin());
            out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
        }
    }
    ::freeaddrinfo(res);
    return out;
}

// Runs blocking_resolve on the resolver pool and completes on the caller's
// executor with (exception, addresses).
template <typename Token>
auto async_resolve_on_pool(std::string name, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, std::vector<IpAddr>)>(
        [](auto handler, std::string name) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(resolver_pool(), [handler = std::move(handler), work = std::move(work),
                                         name = std::move(name)]() mutable {
                std::exception_ptr error;
                std::vector<IpAddr> addrs;
                try {
                    addrs = blocking_resolve(name);
                } catch (...) {
                    error = std::current_exception();
                }
                auto ex = work.get_executor();
                asio::post(ex, [handler = std::move(handler), error, addrs = std::move(addrs)]() mutable {
                    std::move(handler)(error, std::move(addrs));
                });
            });
        },
        token, std::move(name));
}

asio::awaitable<std::vector<IpAddr>> resolve(std::string name) {
    if (auto literal = parse_ip_addr(name)) co_return std::vector<IpAddr>{*literal};
    co_return co_await async_resolve_on_pool(std::move(name), asio::use_awaitable);
}

// Copies `from` to `to` until `from` ends, then half-closes `to`.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::vector<uint8_t> buf(kRelayBuffer);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
        if (ec == asio::error::eof) {
            boost::system::error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (ec) throw code_error(ec);
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
}

// One SOCKS5 exchange followed by the relay; throws on every failure.
asio::awaitable<void> handle(tcp::socket& client, const SocketAddr& peer) {
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);

    std::array<uint8_t, 2> greeting{};
    try {
        co_await read_exact(client, greeting.data(), 2);
    } catch (...) {
        rethrow_with_context("greeting");
    }
    if (greeting[0] != 0x05) throw Error::format("bad SOCKS version {}", unsigned{greeting[0]});
    std::vector<uint8_t> methods(greeting[1]);
    try {
        if (!methods.empty()) co_await read_exact(client, methods.data(), methods.size());
    } catch (...) {
        rethrow_with_context("methods");
    }
    const bool no_auth = std::find(methods.begin(), methods.end(), uint8_t{0x00}) != methods.end();
    const std::array<uint8_t, 2> choice{0x05, static_cast<uint8_t>(no_auth ? 0x00 : 0xFF)};
    co_await asio::async_write(client, asio::buffer(choice), asio::use_awaitable);
    if (!no_auth) throw Error("client does not offer no-auth");

    std::array<uint8_t, 4> request{};  // VER CMD RSV ATYP
    try {
        co_await read_exact(client, request.data(), 4);
    } catch (...) {
        rethrow_with_context("request");
    }
    if (request[0] != 0x05) throw Error::format("bad request version {}", unsigned{request[0]});
    if (request[1] != 0x01) {
        co_await send_reply(client, kRepCommandNotSupported);
        throw Error::format("unsupported command {}", unsigned{request[1]});
    }

    std::optional<IpAddr> ip;
    std::string host;
    switch (request[3]) {
        case 0x01: {
            asio::ip::address_v4::bytes_type b;
            co_await read_exact(client, b.data(), b.size());
            ip = asio::ip::address_v4(b);
            break;
        }
        case 0x04: {
            asio::ip::address_v6::bytes_type b;
            co_await read_exact(client, b.data(), b.size());
            ip = asio::ip::address_v6(b);
            break;
        }
        case 0x03: {
            uint8_t len = 0;
            co_await read_exact(client, &len, 1);
            std::vector<uint8_t> name(len);
            if (len) co_await read_exact(client, name.data(), len);
            host = utf8_lossy(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
            break;
        }
        default:
            co_await send_reply(client, kRepAddressTypeNotSupported);
            throw Error::format("bad ATYP {}", unsigned{request[3]});
    }
    std::array<uint8_t, 2> port_bytes{};
    co_await read_exact(client, port_bytes.data(), 2);
    const uint16_t port = static_cast<uint16_t>((port_bytes[0] << 8) | port_bytes[1]);

    if (!ip) {
        std::vector<IpAddr> addrs;
        try {
            addrs = co_await resolve(host);
        } catch (...) {
            rethrow_with_context("resolve {}", host);
        }
        if (addrs.empty()) {
            co_await send_reply(client, kRepHostUnreachable);
            throw Error::format("{}: no addresses", host);
        }
        ip = addrs.front();  // the first address only, by design
    }
    const SocketAddr target(*ip, port);

    const auto ex = co_await asio::this_coro::executor;
    tcp::socket out(ex);
    asio::steady_timer timer(ex);
    timer.expires_after(kConnectTimeout);
    auto connected = co_await (out.async_connect(target.tcp(), kTuple) || timer.async_wait(kTuple));
    if (connected.index() == 1) {
        co_await send_reply(client, kRepTtlExpired);
        throw Error::format("connect {}: timeout", target);
    }
    if (auto [ec] = std::get<0>(connected); ec) {
        co_await send_reply(client, ec == asio::error::connection_refused ? kRepConnectionRefused
                                                                         : kRepGeneralFailure);
        throw Error::format("connect {}: {}", target, code_text(ec));
    }
    out.set_option(tcp::no_delay(true), ignored);
    co_await send_reply(client, kRepSucceeded);
    log::debug(log::kHelper, "{} -> {}", peer, target);

    co_await (pump(client, out) && pump(out, client));
}

asio::awaitable<void> serve(tcp::socket client, SocketAddr peer) {
    try {
        co_await handle(client, peer);
    } catch (...) {
        log::debug(log::kHelper, "helper {}: {}", peer, Error::current().one_line());
    }
}

// Ends the process with status 0 once standard input ends or fails. A plain
// thread with blocking reads: it leaves the descriptor's flags alone (it may
// be shared with whoever started us) and needs nothing from the runtime.
void start_stdin_watcher() {
    std::thread([] {
        char buf[64];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            std::_Exit(0);
        }
    }).detach();
}

}  // namespace

asio::awaitable<void> run_socks(SocketAddr listen) {
    if (!is_loopback(listen.ip)) throw Error::format("helper SOCKS5 must listen on loopback, got {}", listen);
    raise_open_file_limit();

    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    try {
        acceptor.open(listen.tcp().protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(listen.tcp());
        acceptor.listen(128);
    } catch (...) {
        rethrow_with_context("bind {}", listen);
    }
    SocketAddr local;
    try {
        local = SocketAddr(acceptor.local_endpoint());
    } catch (...) {
        rethrow_with_context("listener local_addr");
    }

    const std::string line = fmt::format("LISTEN {}\n", local);
    if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
        throw Error("flush LISTEN line", Error::from_errno(errno));
    log::info(log::kHelper, "helper SOCKS5 listening on {}", local);

    start_stdin_watcher();

    // Each connection lives on one single-threaded context of the pool: its
    // coroutine and the two directions of its relay never run at the same
    // time, and never change threads.
    ContextPool pool;
    asio::steady_timer pause(ex);
    bool short_of_resources = false;  // logged once per episode
    for (;;) {
        tcp::endpoint peer;
        auto [ec, client] = co_await acceptor.async_accept(pool.next(), peer, kTuple);
        if (is_resource_shortage(ec)) {
            // Out of descriptors or memory: one application's many
            // connections must not end the helper (and the tunnel) for all.
            // The pending connection stays queued until some close.
            if (!std::exchange(short_of_resources, true))
                log::warn(log::kHelper, "accept: {}; retrying every {} ms", ec.message(), kAcceptRetry.count());
            pause.expires_after(kAcceptRetry);
            co_await pause.async_wait(kTuple);
            continue;
        }
        if (ec) throw code_error(ec).context("accept");
        short_of_resources = false;
        auto cex = client.get_executor();
        asio::co_spawn(cex, serve(std::move(client), SocketAddr(peer)), asio::detached);
    }
}

}  // namespace corvane::helper
