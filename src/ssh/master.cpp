#include "ssh/master.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/printable.hpp"
#include "ssh/argv.hpp"

namespace corvane::ssh {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ssh gives no signal when the master is ready other than its control
// socket appearing: look often, a check costs one stat(2).
constexpr auto kReadyPoll = 10ms;

SshConfigDump parse_ssh_config_dump(const std::string& text) {
    SshConfigDump d;
    std::string_view rest = text;
    auto key = [](std::string_view line, std::string_view prefix, std::string_view& value) {
        if (line.substr(0, prefix.size()) != prefix) return false;
        value = trim(line.substr(prefix.size()));
        return true;
    };
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        std::string_view v;
        if (key(line, "hostname ", v)) {
            d.hostname = std::string(v);
        } else if (key(line, "port ", v)) {
            unsigned p = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
            if (ec == std::errc() && end == v.data() + v.size() && !v.empty() && p <= 65535)
                d.port = static_cast<uint16_t>(p);
        } else if (key(line, "proxyjump ", v)) {
            d.proxyjump = std::string(v);
        } else if (key(line, "proxycommand ", v)) {
            d.proxycommand = std::string(v);
        } else if (key(line, "hostkeyalias ", v)) {
            d.hostkeyalias = std::string(v);
        } else if (key(line, "addressfamily ", v)) {
            d.addressfamily = std::string(v);
        } else if (key(line, "connecttimeout ", v)) {
            int n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec == std::errc() && end == v.data() + v.size() && !v.empty() && n > 0) d.connect_timeout = n;
        }
    }
    return d;
}

void add_addresses(SshTarget& t, const std::vector<IpAddr>& resolved) {
    for (const IpAddr& a : resolved) {
        auto& list = a.is_v4() ? t.ipv4_addrs : t.ipv6_addrs;
        if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    }
}

namespace {

struct Reached {
    std::string hostname;
    uint16_t port = 0;
    std::vector<IpAddr> resolved;
};
std::mutex reached_mutex;
std::optional<Reached> reached;  // one server per process

// The name's addresses, or nothing when `limit` passes first. The lookup
// (getaddrinfo on Asio's resolver thread) cannot be cancelled: it runs on
// by itself and its late answer is dropped.
asio::awaitable<std::optional<std::vector<IpAddr>>> resolve_within(const std::string& host, uint16_t port,
                                                                    std::optional<std::chrono::milliseconds> limit) {
    struct Answer {
        std::atomic<bool> done{false};
        boost::system::error_code ec;
        std::vector<IpAddr> addrs;
    };
    auto answer = std::make_shared<Answer>();
    auto ex = co_await asio::this_coro::executor;
    auto lookup = [](std::shared_ptr<Answer> a, std::string host, uint16_t port) -> asio::awaitable<void> {
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                             asio::ip::tcp::resolver::numeric_service,
                                                             asio::as_tuple(asio::use_awaitable));
        a->ec = ec;
        for (const auto& entry : results) a->addrs.push_back(entry.endpoint().address());
        a->done.store(true, std::memory_order_release);
    };
    asio::co_spawn(ex, lookup(answer, host, port), asio::detached);
    asio::steady_timer timer(ex);
    const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    while (!answer->done.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        timer.expires_after(kReadyPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (answer->ec) throw Error(fmt::format("resolve {}:{}", host, port), Error(answer->ec.message()));
    co_return answer->addrs;
}

}  // namespace

std::vector<IpAddr> reached_addresses(const std::string& hostname, uint16_t port) {
    std::lock_guard lock(reached_mutex);
    if (reached && reached->hostname == hostname && reached->port == port) return reached->resolved;
    return {};
}

void remember_reached(const SshTarget& t) {
    if (t.resolved.empty()) return;
    std::lock_guard lock(reached_mutex);
    reached = Reached{t.hostname, t.port, t.resolved};
}

std::optional<IpAddr> pick_address(const std::vector<IpAddr>& resolved, const std::string& family) {
    // IPv4 first unless ssh is told to use IPv6 only: an IPv4 address
    // always gets its bypass route, an IPv6 one only with IPv6 tunnelled.
    for (bool v4 : {true, false}) {
        if (v4 ? family == "inet6" : family == "inet") continue;
        for (const IpAddr& a : resolved)
            if (a.is_v4() == v4) return a;
    }
    return std::nullopt;
}

std::string known_hosts_name(const std::string& hostname, uint16_t port) {
    return port == 22 ? hostname : fmt::format("[{}]:{}", hostname, port);
}

std::vector<std::string> pinned_destination_options(const SshTarget& t) {
    if (!t.reach_by || t.via_proxy_command) return {};
    std::vector<std::string> v{"-o", "HostName=" + ip_to_string(*t.reach_by)};
    // A HostKeyAlias of the user's own stays (it does not depend on the
    // host name); otherwise the key is looked up as if ssh had connected
    // to the name, not to the address.
    if (!t.user_host_key_alias) {
        v.push_back("-o");
        v.push_back("HostKeyAlias=" + t.host_key_name);
    }
    return v;
}

std::string destination_host(const std::string& host) {
    size_t at = host.rfind('@');
    return at == std::string::npos ? host : host.substr(at + 1);
}

asio::awaitable<SshTarget> query_ssh_target(SshInvocation ssh) {
    Output out;
    try {
        out = co_await collect(config_query_command(ssh), kQueryLimits);
    } catch (...) {
        rethrow_with_context("run {} -G", ssh.program);
    }
    if (!out.status.success())
        throw Error::format("ssh -G {} failed: {}", ssh.host, decode_trimmed(out.err));
    SshConfigDump dump = parse_ssh_config_dump(utf8_lossy(out.out));
    if (!dump.proxyjump.empty() && dump.proxyjump != "none")
        throw Error("ProxyJump is not supported yet; use a direct SSH connection");
    if (!dump.proxycommand.empty() && dump.proxycommand != "none")
        log::warn(log::kSsh, "ProxyCommand is set; the SSH bypass route may be unnecessary");

    SshTarget t;
    t.hostname = dump.hostname ? *dump.hostname : destination_host(ssh.host);
    t.port = dump.port ? *dump.port : ssh.port.value_or(22);
    t.connect_timeout = dump.connect_timeout;
    t.via_proxy_command = !dump.proxycommand.empty() && dump.proxycommand != "none";
    t.user_host_key_alias = dump.hostkeyalias && *dump.hostkeyalias != "none";
    t.host_key_name = t.user_host_key_alias ? *dump.hostkeyalias : known_hosts_name(t.hostname, t.port);

    // Once a master of this process reached the server, a name that does
    // not answer soon is taken to be unreachable for now (the resolver
    // behind the lost tunnel, DNS held by the kill switch, or no network
    // yet): the addresses that worked then are used.
    std::vector<IpAddr> known = reached_addresses(t.hostname, t.port);
    std::vector<IpAddr> resolved;
    std::optional<std::vector<IpAddr>> answer;
    std::optional<Error> failure;
    try {
        answer = co_await resolve_within(t.hostname, t.port,
                                         known.empty() ? std::nullopt : std::optional(kKnownNameResolveLimit));
    } catch (...) {
        if (known.empty()) throw;
        failure = Error::current();
    }
    if (answer && !answer->empty()) {
        resolved = std::move(*answer);
    } else if (!known.empty()) {
        resolved = known;
        if (!parse_ip_addr(t.hostname)) t.reach_by = pick_address(resolved, dump.addressfamily);
        std::string why = failure ? failure->one_line() : answer ? "no addresses"
                                                                 : fmt::format("no answer within {} ms",
                                                                               kKnownNameResolveLimit.count());
        if (t.reach_by && !t.via_proxy_command)
            log::info(log::kSsh, "{} does not resolve now ({}); connecting to {}, its address when last reached",
                      t.hostname, why, ip_to_string(*t.reach_by));
        else
            log::info(log::kSsh, "{} does not resolve now ({}); using its addresses when last reached", t.hostname,
                      why);
    }
    t.resolved = resolved;
    add_addresses(t, resolved);
    if (t.ipv4_addrs.empty() && t.ipv6_addrs.empty())
        throw Error::format("{}:{} resolved to no addresses", t.hostname, t.port);
    if (t.ipv4_addrs.empty())
        log::warn(log::kSsh, "{} has no IPv4 address; SSH bypass route is not supported", t.hostname);
    co_return t;
}

// The master ended before it was ready: ssh's own words, and for a server
// that never answered, what that probably means.
Error master_failure(const SshInvocation& ssh, const ExitStatus& st, StderrTail& err, int timeout) {
    std::string words = err.last_words();
    Error cause = Error(with_ssh_words(
        fmt::format("ssh master exited before the control socket was ready: {}", st.to_string()), &err));
    if (words.find("timed out") != std::string::npos)
        return Error(fmt::format("cannot reach {}:{} within {} s (is the server up and the port open?)",
                                 destination_host(ssh.host), ssh.port.value_or(22), timeout),
                     cause);
    return cause;
}

asio::awaitable<SshMaster> start_master(SshInvocation ssh, ControlDir dir, const SshTarget& target) {
    SshMaster m;
    m.dir = std::move(dir);
    m.control_socket = m.dir.socket();
    ssh.ssh_dir_read_only = user_ssh_dir_read_only(ssh.user);
    if (!target.connect_timeout) ssh.connect_timeout = kConnectTimeoutSeconds;
    ssh.destination_options = pinned_destination_options(target);
    Command cmd = master_command(ssh, m.control_socket);
    log::info(log::kSsh, "starting ssh master to {}", ssh.host);
    try {
        m.process = Child::spawn(cmd);
    } catch (...) {
        rethrow_with_context("spawn {} {}", ssh.program, ssh.host);
    }
    m.err = StderrTail::start(co_await asio::this_coro::executor, m.process.take_stderr());
    // ssh may ask on the terminal (a passphrase, a new host key) until the
    // connection is up.
    TerminalLoan prompt(m.process.pid());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::optional<ExitStatus> st;
        try {
            st = m.process.try_wait();
        } catch (...) {
            rethrow_with_context("wait for ssh master");
        }
        if (st) throw master_failure(ssh, *st, *m.err, target.connect_timeout.value_or(kConnectTimeoutSeconds));
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(m.control_socket, ec))) {
            if (std::chrono::steady_clock::now() < deadline) {
                timer.expires_after(kReadyPoll);
                co_await timer.async_wait(asio::use_awaitable);
                continue;
            }
            m.process.kill();
            throw Error::format("control socket {} did not appear within 60s", m.control_socket.string());
        }
        Output check;
        try {
            check = co_await collect(master_check_command(ssh, m.control_socket), kQueryLimits);
        } catch (...) {
            rethrow_with_context("ssh -O check");
        }
        if (!check.status.success()) {
            m.process.kill();
            throw Error::format("ssh master check failed: {}", decode_trimmed(check.err));
        }
        m.err->relay();
        remember_reached(target);
        log::info(log::kSsh, "ssh master is ready ({})", m.control_socket.string());
        co_return m;
    }
}

asio::awaitable<std::string> remote_command(SshInvocation ssh, const std::filesystem::path& control_socket,
                                            const std::string& command) {
    Output out;
    try {
        out = co_await collect(remote_command_command(ssh, control_socket, command), kQueryLimits);
    } catch (...) {
        rethrow_with_context("ssh remote command {}", quote_debug(command));
    }
    if (!out.status.success()) throw Error::format("ssh remote command failed: {}", decode_trimmed(out.err));
    co_return utf8_lossy(out.out);
}

}  // namespace corvane::ssh
