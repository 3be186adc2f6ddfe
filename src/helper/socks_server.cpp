// helper socks: a SOCKS5 server (CONNECT only; username/password with the
// session's secret, else no authentication) on a loopback address of the
// server, one coroutine per client connection.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

#include "helper/commands.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/timeout.hpp"
#include "core/printable.hpp"
#include "core/relay_buffer.hpp"
#include "helper/context_pool.hpp"
#include "helper/end_notices.hpp"
#include "helper/peer_uid.hpp"
#include "helper/socks_server.hpp"
#include "socks5/client.hpp"
#include "socks5/end_notice.hpp"
#include "socks5/read.hpp"
#include "socks5/wire.hpp"

namespace corvane::helper {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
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

// The client's side of the SOCKS5 exchange. What the client sends is read
// as it comes, into a buffer the messages are parsed from: a client that
// sends its whole flight at once (greeting, credentials, request, as the
// tunnel's does) is read with one system call, and what it sent after its
// request is handed on to the destination first. The answers are gathered
// and written together just before the server waits for the client or
// once the exchange is over, so that a whole flight is answered with one
// write, and a client that waits for each answer gets it in time.
class Exchange {
public:
    explicit Exchange(tcp::socket& s) : s_(s) {}
    tcp::socket& socket() { return s_; }

    // The next message. A read failure is the system error under the
    // context that `context(bytes of the message read so far)` names, or
    // alone when that is nullptr.
    template <typename Parser, typename Context>
    auto read(Parser parse, Context context)
        -> asio::awaitable<std::remove_reference_t<decltype(*parse(socks5::ByteView{}).message)>> {
        for (;;) {
            auto r = parse(socks5::ByteView(buf_.data() + begin_, end_ - begin_));
            if (r.complete()) {
                begin_ += r.bytes;
                co_return std::move(*r.message);
            }
            if (begin_ + r.bytes > buf_.size()) {  // (a message never exceeds the buffer)
                std::copy(buf_.begin() + begin_, buf_.begin() + end_, buf_.begin());
                end_ -= begin_;
                begin_ = 0;
            }
            co_await flush();
            auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), kTuple);
            if (ec) {
                const char* ctx = context(end_ - begin_);
                if (ctx) throw Error::from_code(ec).context(ctx);
                throw Error::from_code(ec);
            }
            end_ += n;
        }
    }

    void answer(const socks5::Bytes& bytes) { socks5::append(answers_, bytes); }
    // The final reply; a failure to write it is named as such.
    void reply(uint8_t rep) {
        answer(socks5::encode_reply(rep));
        reply_pending_ = true;
    }
    bool answers_pending() const { return !answers_.empty(); }

    asio::awaitable<void> flush() {
        if (answers_.empty()) co_return;
        auto [ec, n] = co_await asio::async_write(s_, asio::buffer(answers_), kTuple);
        if (ec && reply_pending_) throw Error::from_code(ec).context("write SOCKS reply");
        if (ec) throw Error::from_code(ec);
        answers_.clear();
        reply_pending_ = false;
    }

    // A last attempt, when the exchange has failed anyway.
    asio::awaitable<void> flush_quietly() {
        if (!answers_.empty()) co_await asio::async_write(s_, asio::buffer(answers_), kTuple);
        answers_.clear();
    }

    // What the client sent after its request: the first bytes to relay.
    socks5::Bytes rest() const { return socks5::Bytes(buf_.begin() + begin_, buf_.begin() + end_); }

private:
    tcp::socket& s_;
    // The longest message (credentials: 2 + 255 + 1 + 255 bytes) fits twice.
    std::array<uint8_t, 1024> buf_{};
    size_t begin_ = 0, end_ = 0;
    socks5::Bytes answers_;
    bool reply_pending_ = false;
};

constexpr auto kBare = socks5::no_context;

// How long a connect may take before the answers so far go out without
// waiting for its reply. The tunnel's client holds a place in its gate for
// channel opens until the first answer, which must not wait for a slow
// destination; one that answers within this gets all answers in one write.
constexpr auto kAnswerGrace = std::chrono::milliseconds(5);

// Equal without an early exit, so that the time taken does not tell how
// much of a guess was right (the length is no secret).
bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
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
                // The failure crosses threads as a plain value: an
                // exception object shared by two threads' exception_ptrs
                // is freed by whichever lets go last, which the runtime's
                // uninstrumented counting hides from ThreadSanitizer.
                std::optional<Error> error;
                std::vector<IpAddr> addrs;
                try {
                    addrs = blocking_resolve(name);
                } catch (...) {
                    error = Error::current();
                }
                auto ex = work.get_executor();
                asio::post(ex, [handler = std::move(handler), error = std::move(error),
                                addrs = std::move(addrs)]() mutable {
                    std::move(handler)(error ? std::make_exception_ptr(std::move(*error)) : std::exception_ptr(),
                                       std::move(addrs));
                });
            });
        },
        token, std::move(name));
}

asio::awaitable<std::vector<IpAddr>> resolve(std::string name) {
    if (auto literal = parse_ip_addr(name)) co_return std::vector<IpAddr>{*literal};
    co_return co_await async_resolve_on_pool(std::move(name), asio::use_awaitable);
}

// What the two directions of one relay share (they run on one thread).
struct RelayState {
    explicit RelayState(const asio::any_io_executor& ex) : client_ended(ex) {
        client_ended.expires_at(asio::steady_timer::time_point::max());
    }
    // Cancelled when the client has ended its side.
    asio::steady_timer client_ended;
    bool client_done = false;
    // When the direction towards the client last carried bytes.
    std::chrono::steady_clock::time_point back_active = std::chrono::steady_clock::now();
};

// A pipe for moving one direction's bytes from socket to socket inside the
// kernel (splice), without copying them into the helper and out again.
class SplicePipe {
public:
    SplicePipe() = default;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe() {
        if (r_ >= 0) ::close(r_);
        if (w_ >= 0) ::close(w_);
    }
    // Whether the pipe could be made (short of descriptors: it cannot, and
    // the bytes go through the buffer as before).
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        r_ = fds[0];
        w_ = fds[1];
        // Room for a bulk read's worth (where the system allows it).
        ::fcntl(w_, F_SETPIPE_SZ, static_cast<int>(kRelayBufferMax));
        return true;
    }
    int read_end() const { return r_; }
    int write_end() const { return w_; }

private:
    int r_ = -1, w_ = -1;
};

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Once a direction is a bulk transfer (its buffer has grown to the most and
// still fills), it goes on by splice: `from` into the pipe, the pipe into
// `to`. Both sockets are then non-blocking, so that neither splice waits.
// The bytes copied so far are counted in `copied`; returns at `from`'s end.
asio::awaitable<void> splice_rest(tcp::socket& from, tcp::socket& to, SplicePipe& pipe, uint64_t& copied,
                                  std::chrono::steady_clock::time_point* active) {
    from.non_blocking(true);
    to.non_blocking(true);
    for (;;) {
        auto [wec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
        if (wec) throw Error::from_code(wec);
        ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, kRelayBufferMax, kSpliceFlags);
        if (n == 0) co_return;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            throw Error::from_errno(errno);
        }
        if (active) *active = std::chrono::steady_clock::now();
        size_t held = static_cast<size_t>(n);
        while (held > 0) {
            ssize_t m = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, held, kSpliceFlags);
            if (m > 0) {
                held -= static_cast<size_t>(m);
                copied += static_cast<uint64_t>(m);
                continue;
            }
            if (m < 0 && errno == EINTR) continue;
            if (m < 0 && errno != EAGAIN) throw Error::from_errno(errno);
            auto [tec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
            if (tec) throw Error::from_code(tec);
        }
    }
}

// Copies `from` to `to` until `from` ends, then half-closes `to`; the bytes
// copied. The buffer is taken only once `from` has data (see RelayBuffer);
// a bulk transfer goes on by splice. `active`, when given, is stamped at
// every read.
asio::awaitable<uint64_t> pump(tcp::socket& from, tcp::socket& to, std::chrono::steady_clock::time_point* active) {
    RelayBuffer buf;
    uint64_t copied = 0;
    SplicePipe pipe;
    for (;;) {
        auto [wec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
        if (wec) throw Error::from_code(wec);
        auto [ec, n] = co_await from.async_read_some(buf.space(), kTuple);
        if (ec == asio::error::eof) break;
        if (ec) throw Error::from_code(ec);
        if (active) *active = std::chrono::steady_clock::now();
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::use_awaitable);
        copied += n;
        const bool bulk = n == buf.size() && buf.size() == kRelayBufferMax;
        buf.consumed(n);
        if (bulk && pipe.open()) {
            buf = RelayBuffer();
            co_await splice_rest(from, to, pipe, copied, active);
            break;
        }
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return copied;
}

asio::awaitable<void> pump_from_client(tcp::socket& client, tcp::socket& out, RelayState& st) {
    co_await pump(client, out, nullptr);
    st.client_done = true;
    st.back_active = std::max(st.back_active, std::chrono::steady_clock::now());
    st.client_ended.cancel();
}

// Completes when the client has ended its side and nothing has come back
// for `gone`: the relay is then over, whatever the other end would do.
// Cancelled (the relay ended first), it returns at once: waiting again after
// a cancellation would throw.
asio::awaitable<void> idle_after_client_end(RelayState& st, std::chrono::milliseconds gone) {
    while (!st.client_done) {
        co_await st.client_ended.async_wait(kTuple);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto due = st.back_active + gone;
        if (std::chrono::steady_clock::now() >= due) co_return;
        timer.expires_at(due);
        co_await timer.async_wait(kTuple);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
}

// TCP keepalive that gives up on a silent peer within about `limit`: idle
// for half of it, then three probes in the rest.
void set_keepalive(int fd, std::chrono::milliseconds limit) {
    const int secs = static_cast<int>(std::max<int64_t>(2, limit.count() / 1000));
    const int idle = std::max(1, secs / 2), interval = std::max(1, (secs - idle) / 3), count = 3;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The method exchange. Without a secret: no authentication, as RFC 1928
// allows. With one: username/password (RFC 1929), and only the session's
// own credentials pass; the connection's number when the client gave one
// (it wants to hear of the destination's end).
asio::awaitable<std::optional<uint64_t>> authenticate(Exchange& x, const std::optional<std::string>& secret) {
    auto greeting =
        co_await x.read(socks5::parse_greeting, [](size_t have) { return have < 2 ? "greeting" : "methods"; });
    const uint8_t wanted = secret ? socks5::kMethodUserPassword : socks5::kMethodNoAuth;
    const bool offered = greeting.offers(wanted);
    x.answer({socks5::kVersion, offered ? wanted : socks5::kMethodNoneAcceptable});
    if (!offered) {
        co_await x.flush();
        if (secret) throw Error("client does not offer username/password authentication");
        throw Error("client does not offer no-auth");
    }
    if (!secret) co_return std::nullopt;
    auto creds = co_await x.read(socks5::parse_user_password, [](size_t) { return "authentication"; });
    const auto user = socks5::parse_session_user(creds.username);
    const bool ok = user && equal_in_constant_time(creds.password, *secret);
    x.answer({socks5::kUserPasswordVersion, ok ? socks5::kAuthSuccess : socks5::kAuthFailure});
    if (!ok) {
        co_await x.flush();
        throw Error("authentication failed");
    }
    co_return user->connection;
}

// Connects `out` to `target` within `limit` (nothing: the limit passed).
// While the connect takes longer than kAnswerGrace, the answers gathered so
// far go to the client.
asio::awaitable<std::optional<boost::system::error_code>> connect_answering(Exchange& x, tcp::socket& out,
                                                                            const tcp::endpoint& target,
                                                                            std::chrono::milliseconds limit) {
    if (!x.answers_pending()) {
        auto r = co_await with_timeout(out.async_connect(target, kTuple), limit);
        if (!r) co_return std::nullopt;
        co_return std::get<0>(*r);
    }
    asio::steady_timer grace(co_await asio::this_coro::executor, kAnswerGrace);
    auto connect = [&]() -> asio::awaitable<std::optional<std::tuple<boost::system::error_code>>> {
        auto r = co_await with_timeout(out.async_connect(target, kTuple), limit);
        grace.cancel();
        co_return r;
    };
    auto answer_meanwhile = [&]() -> asio::awaitable<void> {
        if (auto [ec] = co_await grace.async_wait(kTuple); !ec) co_await x.flush();
    };
    auto r = co_await (connect() && answer_meanwhile());
    if (!r) co_return std::nullopt;
    co_return std::get<0>(*r);
}

// The destination's connection, and what the client sent after its request.
struct Opened {
    tcp::socket out;
    SocketAddr target;
    socks5::Bytes first;
    std::optional<uint64_t> connection;  // the client's number for it, if it gave one
};

// The SOCKS5 exchange up to the connected destination; throws on every
// failure (after the reply that tells the client, where there is one).
// `authenticated` is called once the client has passed authentication.
asio::awaitable<Opened> exchange(Exchange& x, const std::optional<std::string>& secret, const SocksLimits& limits,
                                 const std::function<void()>& authenticated) {
    auto authenticated_as = co_await with_timeout(authenticate(x, secret), limits.handshake);
    if (!authenticated_as)
        throw Error::format("no greeting and authentication within {} ms", limits.handshake.count());
    const std::optional<uint64_t> connection = *authenticated_as;
    authenticated();
    auto request = co_await x.read(socks5::parse_request_header, [](size_t) { return "request"; });
    if (request.command != socks5::kCommandConnect) {
        x.reply(kRepCommandNotSupported);
        co_await x.flush();
        throw Error::format("unsupported command {}", unsigned{request.command});
    }
    if (request.atyp != socks5::kAtypIpv4 && request.atyp != socks5::kAtypIpv6 && request.atyp != socks5::kAtypName) {
        x.reply(kRepAddressTypeNotSupported);
        co_await x.flush();
        throw Error::format("bad ATYP {}", unsigned{request.atyp});
    }
    auto dest = co_await x.read(
        [atyp = request.atyp](socks5::ByteView b) { return socks5::parse_destination(atyp, b); }, kBare);

    std::optional<IpAddr> ip = dest.ip;
    if (!ip) {
        // A lookup may take long: the client hears the answers so far first.
        co_await x.flush();
        std::vector<IpAddr> addrs;
        try {
            addrs = co_await resolve(dest.host);
        } catch (...) {
            rethrow_with_context("resolve {}", dest.host);
        }
        if (addrs.empty()) {
            x.reply(kRepHostUnreachable);
            co_await x.flush();
            throw Error::format("{}: no addresses", dest.host);
        }
        ip = addrs.front();  // the first address only, by design
    }
    const SocketAddr target(*ip, dest.port);

    tcp::socket out(co_await asio::this_coro::executor);
    auto connected = co_await connect_answering(x, out, target.tcp(), limits.connect);
    if (!connected) {
        x.reply(kRepTtlExpired);
        co_await x.flush();
        throw Error::format("connect {}: timeout", target);
    }
    if (auto ec = *connected; ec) {
        x.reply(ec == asio::error::connection_refused ? kRepConnectionRefused : kRepGeneralFailure);
        co_await x.flush();
        throw Error::format("connect {}: {}", target, Error::from_code(ec).message());
    }
    boost::system::error_code ignored;
    out.set_option(tcp::no_delay(true), ignored);
    if (!limits.client_options_from_listener) set_keepalive(x.socket().native_handle(), limits.gone);
    set_keepalive(out.native_handle(), limits.gone);
    x.reply(kRepSucceeded);
    co_await x.flush();
    co_return Opened{std::move(out), target, x.rest(), connection};
}

// The exchange; on a failure, what had been answered before it (the method
// choice, say, before a malformed request) still reaches the client.
asio::awaitable<Opened> open(tcp::socket& client, const std::optional<std::string>& secret, const SocksLimits& limits,
                             const std::function<void()>& authenticated) {
    Exchange x(client);
    std::exception_ptr failure;
    try {
        co_return co_await exchange(x, secret, limits, authenticated);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await x.flush_quietly();
    std::rethrow_exception(failure);
}

// One SOCKS5 exchange followed by the relay; throws on every failure.
// When the destination ends its stream by itself and the client gave the
// connection a number, `notices` hears of it.
asio::awaitable<void> handle(tcp::socket& client, const SocketAddr& peer, const std::optional<std::string>& secret,
                             const SocksLimits& limits, const std::function<void()>& authenticated,
                             EndNotices* notices) {
    if (!limits.client_options_from_listener) {
        boost::system::error_code ignored;
        client.set_option(tcp::no_delay(true), ignored);
    }
    // (The exchange's buffer lives only as long as the exchange.)
    Opened opened = co_await open(client, secret, limits, authenticated);
    tcp::socket& out = opened.out;
    const SocketAddr& target = opened.target;
    const socks5::Bytes& first = opened.first;
    log::debug(log::kHelper, "{} -> {}", peer, target);
    if (!first.empty()) co_await asio::async_write(out, asio::buffer(first), asio::use_awaitable);

    RelayState st(co_await asio::this_coro::executor);
    auto back = [&]() -> asio::awaitable<void> {
        const uint64_t relayed = co_await pump(out, client, &st.back_active);
        if (notices && opened.connection) notices->ended(*opened.connection, relayed);
    };
    auto both = [&]() -> asio::awaitable<void> { co_await (pump_from_client(client, out, st) && back()); };
    if (!co_await detail::race(both(), idle_after_client_end(st, limits.gone)))
        log::debug(log::kHelper, "{} -> {}: the client ended and nothing came back for {} ms; closing", peer, target,
                   limits.gone.count());
}

}  // namespace

void set_client_options(tcp::acceptor& listener, const SocksLimits& limits) {
    boost::system::error_code ignored;
    listener.set_option(tcp::no_delay(true), ignored);
    set_keepalive(listener.native_handle(), limits.gone);
}

uint64_t HandshakeSlots::take(std::function<void()> close) {
    std::function<void()> evict;
    uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        if (held_.size() >= limit_ && !held_.empty()) {
            evict = std::move(held_.begin()->second);
            held_.erase(held_.begin());
        }
        id = next_++;
        held_.emplace(id, std::move(close));
    }
    if (evict) evict();
    return id;
}

void HandshakeSlots::release(uint64_t id) {
    std::lock_guard lock(mu_);
    held_.erase(id);
}

size_t HandshakeSlots::held() {
    std::lock_guard lock(mu_);
    return held_.size();
}

asio::awaitable<void> serve(tcp::socket client, SocketAddr peer, std::shared_ptr<const std::optional<std::string>> secret,
                            SocksLimits limits, std::shared_ptr<HandshakeSlots> slots, std::optional<SocketAddr> local,
                            EndNotices* notices) {
    auto socket = std::make_shared<tcp::socket>(std::move(client));
    // The tunnel reaches this port through sshd, which runs as our own
    // account; another account's connection is closed before it takes
    // anything (when the kernel can say who it is). Root's are let in: root
    // could take the helper over anyway.
    if (limits.own_account_only) {
        static const uid_t own = ::geteuid();
        boost::system::error_code ec;
        const tcp::endpoint here = local ? local->tcp() : socket->local_endpoint(ec);
        if (!ec)
            if (auto uid = loopback_peer_uid(here, peer.tcp()); uid && *uid != own && *uid != 0) {
                log::debug(log::kHelper, "helper {}: a connection of uid {}, not ours; closed", peer, *uid);
                co_return;
            }
    }
    std::optional<uint64_t> slot;
    if (slots) {
        std::weak_ptr<tcp::socket> weak = socket;
        slot = slots->take([weak, ex = socket->get_executor()] {
            asio::post(ex, [weak] {
                if (auto s = weak.lock()) {
                    boost::system::error_code ignored;
                    s->close(ignored);
                }
            });
        });
    }
    auto release = [&] {
        if (slot) slots->release(*std::exchange(slot, std::nullopt));
    };
    try {
        co_await handle(*socket, peer, *secret, limits, release, notices);
    } catch (...) {
        log::debug(log::kHelper, "helper {}: {}", peer, Error::current().one_line());
    }
    release();
}

namespace {

// The secret: the first line of standard input, read byte by byte so that
// nothing after it is taken from the descriptor. Its end before a whole line
// ends the process as the end of input always does (status 0).
std::string read_secret_line() {
    std::string line;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(0);
        if (c == '\n') break;
        if (line.size() >= socks5::kMaxCredential) throw Error("secret line too long");
        line += c;
    }
    if (line.empty()) throw Error("empty secret on standard input");
    return line;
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

// Serves one connection while its lease counts it on its context.
asio::awaitable<void> serve_counted(ContextPool::Lease lease, tcp::socket client, SocketAddr peer, SocketAddr local,
                                    std::shared_ptr<const std::optional<std::string>> secret, SocksLimits limits,
                                    std::shared_ptr<HandshakeSlots> slots, EndNotices* notices) {
    co_await serve(std::move(client), peer, std::move(secret), limits, std::move(slots), local, notices);
}

// Accepts on the pool's first context, each connection onto a context of
// the pool (while the load is light, the listener's own: no thread is woken).
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, SocketAddr local, ContextPool& pool,
                                  std::shared_ptr<const std::optional<std::string>> secret, SocksLimits limits,
                                  EndNotices* notices) {
    auto slots = std::make_shared<HandshakeSlots>(limits.max_unauthenticated);
    asio::steady_timer pause(acceptor.get_executor());
    bool short_of_resources = false;  // logged once per episode
    for (;;) {
        tcp::endpoint peer;
        ContextPool::Lease lease;
        auto& ctx = pool.next(lease);
        auto [ec, client] = co_await acceptor.async_accept(ctx, peer, kTuple);
        if (is_resource_shortage(ec)) {
            // Out of descriptors or memory: one application's many
            // connections must not end the helper (and the tunnel) for all.
            // The pending connection stays queued until some close.
            if (!std::exchange(short_of_resources, true))
                log::warn(log::kHelper, "accept: {}; retrying every {} ms", Error::from_code(ec).message(),
                          kAcceptRetry.count());
            pause.expires_after(kAcceptRetry);
            co_await pause.async_wait(kTuple);
            continue;
        }
        if (ec) throw Error::from_code(ec).context("accept");
        short_of_resources = false;
        asio::co_spawn(ctx, serve_counted(std::move(lease), std::move(client), SocketAddr(peer), local, secret, limits,
                                          slots, notices),
                       asio::detached);
    }
}

}  // namespace

asio::awaitable<void> run_socks(SocketAddr listen, bool secret_on_stdin) {
    refuse_root();
    if (!is_loopback(listen.ip)) throw Error::format("helper SOCKS5 must listen on loopback, got {}", listen);
    auto secret = std::make_shared<const std::optional<std::string>>(
        secret_on_stdin ? std::optional<std::string>(read_secret_line()) : std::nullopt);
    raise_open_file_limit(log::kHelper);

    // Each connection lives on one single-threaded context of the pool: its
    // coroutine and the two directions of its relay never run at the same
    // time, and never change threads.
    ContextPool pool(ContextPool::kMaxContexts);
    SocksLimits limits;
    limits.client_options_from_listener = true;
    tcp::acceptor acceptor(pool.first());
    try {
        acceptor.open(listen.tcp().protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(listen.tcp());
        set_client_options(acceptor, limits);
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
    // Standard output carries nothing after the LISTEN line but the end
    // notices, which only a client with the secret can ask for.
    EndNotices* notices = secret->has_value() ? new EndNotices(STDOUT_FILENO) : nullptr;  // lives until the process ends
    co_await asio::co_spawn(pool.first(), accept_loop(acceptor, local, pool, secret, limits, notices),
                            asio::use_awaitable);
}

}  // namespace corvane::helper
