// ssh-check: the whole SSH bring-up, one HTTP request through the resulting
// SOCKS5 endpoint, the first line of the answer, and an orderly shutdown.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tunnel/commands.hpp"
#include "config/agent.hpp"
#include "core/log.hpp"
#include "core/error.hpp"
#include "core/printable.hpp"
#include "socks5/client.hpp"
#include "ssh/session.hpp"
#include "core/timeout.hpp"
#include "tunnel/preflight.hpp"
#include "tunnel/settings.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

void print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The first line of what the probe read: up to the first line feed, without a
// carriage return just before it.
std::string first_line(const std::string& bytes) {
    std::string text = utf8_lossy(bytes);
    size_t nl = text.find('\n');
    if (nl != std::string::npos) {
        text.resize(nl);
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    // The remote service's bytes, shown on our terminal as text.
    return escape_controls(text);
}

// The request travels in the same flight as the SOCKS5 exchange, as a
// tunnelled connection's first bytes do.
asio::awaitable<std::string> probe(const ssh::SshSession& session) {
    const SocketAddr target(asio::ip::make_address_v4("1.1.1.1"), 80);
    static constexpr std::string_view kRequest = "GET / HTTP/1.0\r\nHost: 1.1.1.1\r\n\r\n";
    // One limit for the whole SOCKS5 connect, counted from its start, so
    // that it runs out before the helper's own connect limit (which starts
    // once the request has crossed the SSH connection) and the answer is
    // always ours.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto sent = co_await with_timeout(
        socks5_send_flight(session.endpoint, target, session.credentials, asio::buffer(kRequest)), 10s);
    if (!sent) throw Error::format("SOCKS5 connect to {} via {} timed out", target, session.endpoint);
    asio::ip::tcp::socket stream = std::move(*sent);
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), 0s);
    bool finished = false;
    try {
        finished = co_await with_timeout(socks5_finish_flight(stream, session.endpoint, target), left);
    } catch (...) {
        // The helper's own limit starts later than ours, so its "TTL
        // expired" comes after our time is up; on a busy machine it may
        // still be read before our timer's end is. Past the deadline the
        // time ran out, whatever came.
        if (std::chrono::steady_clock::now() < deadline) throw;
    }
    if (!finished) throw Error::format("SOCKS5 connect to {} via {} timed out", target, session.endpoint);

    std::string buf(256, '\0');
    // as_tuple: a read error is a value here, not a failure inside the race.
    auto read = co_await with_timeout(
        stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)), 10s);
    if (!read) throw Error("deadline has elapsed");
    auto [rec, n] = *read;
    // The end of the stream is an empty answer, not a failure.
    if (rec && rec != asio::error::eof) throw Error::from_code(rec);
    buf.resize(rec ? 0 : n);
    co_return first_line(buf);
}

}  // namespace

asio::awaitable<void> run_ssh_check(const Config& config) {
    check_identity_file(config);
    // What `up` would trip over later, said now.
    if (auto hint = agent_hint_under_sudo()) log::info(log::kMain, "{}", *hint);
    try {
        check_tun_device();
    } catch (...) {
        log::warn(log::kMain, "up will fail: {}", Error::current().one_line());
    }
    ssh::SshSession session = co_await ssh::start_ssh_session(ssh_invocation(config), helper_paths(config));
    print(fmt::format("SOCKS5 {}\n", session.endpoint));
    // On failure the session is discarded when it goes out of scope.
    std::string line = co_await probe(session);
    print(fmt::format("probe: {}\n", line));
    co_await session.shutdown();
}

}  // namespace corvane
