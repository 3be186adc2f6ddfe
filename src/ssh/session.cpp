#include "ssh/session.hpp"

#include <atomic>
#include <chrono>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/local.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/printable.hpp"
#include "socks5/wire.hpp"
#include "ssh/argv.hpp"
#include "ssh/deploy.hpp"

namespace corvane::ssh {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// The forward is open once the control-socket client has exited (handed the
// forward over) or the port accepts: look often, each look is a local
// connect.
constexpr auto kForwardPoll = 10ms;

// A failed read or write of the helper's pipes or the forward: the end of
// the stream reads as "early eof", anything else as its system error.
Error stream_error(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return Error("early eof");
    return Error::from_code(ec);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

void remove_dir(const ControlDir& dir) {
    if (dir.path.empty()) return;
    // The directory belongs to the invoking user; taken back first, root
    // empties it as its owner and needs no right to override permissions.
    if (::geteuid() == 0) (void)!::lchown(dir.path.c_str(), 0, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir.path, ec);
}

}  // namespace

// ---------------------------------------------------------------- session

SshSession::SshSession(SshSession&& o) noexcept { *this = std::move(o); }

SshSession& SshSession::operator=(SshSession&& o) noexcept {
    if (this != &o) {
        if (armed_) discard();
        master = std::move(o.master);
        helper = std::move(o.helper);
        forward = std::move(o.forward);
        remote_helper_path = std::move(o.remote_helper_path);
        target = std::move(o.target);
        endpoint = o.endpoint;
        credentials = std::move(o.credentials);
        helper_address = o.helper_address;
        armed_ = std::exchange(o.armed_, false);
    }
    return *this;
}

SshSession::~SshSession() {
    if (armed_) discard();
}

void SshSession::kill_all() {
    if (forward.process) forward.process->kill();
    helper.kill();
    master.process.kill();
}

asio::awaitable<void> SshSession::shutdown() {
    if (!armed_) co_return;
    armed_ = false;
    kill_all();
    // A forward handed over to the master ends with the master.
    for (Child* c : {forward.process ? &*forward.process : nullptr, &helper, &master.process}) {
        if (!c || !c->valid()) continue;
        try {
            co_await c->async_wait();
        } catch (...) {
        }
    }
    remove_dir(master.dir);
}

void SshSession::discard() {
    if (!armed_) return;
    armed_ = false;
    kill_all();
    remove_dir(master.dir);
    // The killed processes are reaped when their handles are dropped.
}

std::optional<Error> check_children(SshSession& s) {
    auto check = [](Child& c, const char* name, StderrTail* words = nullptr) -> std::optional<Error> {
        try {
            if (auto st = c.try_wait())
                return Error(with_ssh_words(fmt::format("{} exited: {}", name, st->to_string()), words));
        } catch (...) {
            return Error::current().context(fmt::format("wait {}", name));
        }
        return std::nullopt;
    };
    if (auto e = check(s.master.process, "master", s.master.err.get())) return e;
    return check(s.helper, "helper");
}

// ---------------------------------------------------------------- helper

SocketAddr parse_listen_line(const std::string& line) {
    static constexpr std::string_view kPrefix = "LISTEN ";
    if (line.compare(0, kPrefix.size(), kPrefix) != 0)
        throw Error::format("helper: unexpected first line {}", quote_debug(line));
    auto addr = parse_socket_addr(trim(std::string_view(line).substr(kPrefix.size())));
    if (!addr) throw Error(std::string(kBadSocketAddrReason)).context("helper: bad listen address");
    return *addr;
}

// The first line of the helper start's output (without its line end), or
// nothing when the output ended first; after the stale word, also the rest
// of the output. Read through an 8 KiB buffer: a longer first line is taken
// as it stands.
struct StartReply {
    std::string line;
    std::string rest;
};

static asio::awaitable<std::optional<StartReply>> read_start_reply(int fd) {
    constexpr size_t kMax = 8192;
    // The descriptor stays the helper's: after its first line it carries the
    // end notices (nothing else: no line can follow until a connection asks).
    asio::posix::stream_descriptor out(co_await asio::this_coro::executor, fd);
    struct Release {
        asio::posix::stream_descriptor& d;
        ~Release() { d.release(); }
    } release{out};
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(out, asio::dynamic_buffer(buf, kMax), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::eof && ec != asio::error::not_found) throw stream_error(ec);
    if (ec == asio::error::eof && buf.empty()) co_return std::nullopt;
    StartReply r;
    r.line = ec ? buf : buf.substr(0, n - 1);
    if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
    if (r.line == kHelperStaleWord) {
        // The report is two short lines; a server that prints on without end
        // must not grow the client.
        auto [rec, rn] = co_await asio::async_read(out, asio::dynamic_buffer(buf, kMax + 1),
                                                   asio::as_tuple(asio::use_awaitable));
        if (rec && rec != asio::error::eof) throw stream_error(rec);
        if (buf.size() > kMax) throw Error::format("the server's helper report is longer than {} bytes", kMax);
        r.rest = buf.substr(n);
    }
    co_return r;
}

// The secret goes to the helper as the first line of its standard input:
// through ssh's own channel, never on a command line or in an environment
// that other users of either machine could read. The pipe stays open after
// it (the helper lives as long as its input).
static asio::awaitable<void> hand_over_secret(Child& helper, const SocksCredentials& credentials) {
    asio::posix::stream_descriptor in(co_await asio::this_coro::executor, helper.stdin_fd());
    const std::string line = credentials.password + "\n";
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    in.release();
    if (ec) throw stream_error(ec).context("hand the secret to the helper");
}

asio::awaitable<HelperLaunch> launch_helper(SshInvocation ssh, const std::filesystem::path& control_socket,
                                           const std::string& path, const SocksCredentials& credentials,
                                           const LocalHelper& local) {
    Child helper;
    try {
        helper = Child::spawn(helper_start_command(
            ssh, control_socket,
            when_current_text(path, local.digest, helper_socks_text(ssh.helper_log_level, path), local.archs)));
    } catch (...) {
        rethrow_with_context("spawn helper");
    }
    // A stale report needs no secret: the remote command may have printed it
    // and ended, and ssh with it, before the secret was written (on a busy
    // client). The failed write counts only if no report came.
    std::optional<Error> secret_failure;
    try {
        co_await hand_over_secret(helper, credentials);
    } catch (...) {
        secret_failure = Error::current();
    }
    const int fd = helper.stdout_fd();
    if (fd < 0) throw Error("helper stdout");
    auto read = co_await with_timeout(read_start_reply(fd), 15s);
    if (!read) throw secret_failure ? *secret_failure : Error("helper start timeout");
    const std::optional<StartReply>& reply = *read;
    if (reply && reply->line != kHelperStaleWord && secret_failure) throw *secret_failure;
    if (!reply) throw secret_failure ? *secret_failure : Error("helper exited before LISTEN");
    HelperLaunch launch;
    if (reply->line == kHelperStaleWord) {
        // The remote command has ended its report (it exits after it).
        helper.kill();
        co_await helper.async_wait();
        launch.stale = parse_arch_digest(reply->rest);
        co_return launch;
    }
    SocketAddr addr = parse_listen_line(reply->line);
    if (!is_loopback(addr.ip)) {
        helper.kill();
        throw Error::format("helper listens on a non-loopback address: {}", addr);
    }
    log::info(log::kSsh, "helper SOCKS5 is listening on {}", addr);
    launch.helper = std::move(helper);
    launch.address = addr;
    co_return launch;
}

// ---------------------------------------------------------------- forward

static asio::awaitable<bool> port_open(const SocketAddr& addr) {
    tcp::socket sock(co_await asio::this_coro::executor);
    auto [ec] = co_await sock.async_connect(addr.tcp(), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// A greeting through the endpoint; with credentials also the authentication,
// which proves that the helper at the end is the one holding our secret.
static asio::awaitable<void> probe_inner(SocketAddr endpoint, std::optional<SocksCredentials> credentials) {
    tcp::socket sock(co_await asio::this_coro::executor);
    auto [ec] = co_await sock.async_connect(endpoint.tcp(), asio::as_tuple(asio::use_awaitable));
    if (ec) throw stream_error(ec);
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    const uint8_t method = credentials ? socks5::kMethodUserPassword : socks5::kMethodNoAuth;
    socks5::Bytes flight = socks5::encode_greeting({method});
    if (credentials) socks5::append(flight, socks5::encode_user_password(credentials->username, credentials->password));
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(flight), asio::as_tuple(asio::use_awaitable));
    if (wec) throw stream_error(wec);
    uint8_t reply[2];
    auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (rec) throw stream_error(rec);
    if (reply[0] != socks5::kVersion || reply[1] != method)
        throw Error::format("unexpected SOCKS greeting [{}, {}]", reply[0], reply[1]);
    if (!credentials) co_return;
    auto [aec, an] = co_await asio::async_read(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (aec) throw stream_error(aec);
    if (reply[1] != socks5::kAuthSuccess)
        throw Error::format("SOCKS authentication refused [{}, {}]", reply[0], reply[1]);
}

asio::awaitable<void> probe_socks(SocketAddr endpoint, std::optional<SocksCredentials> credentials) {
    bool done = co_await with_timeout(probe_inner(endpoint, std::move(credentials)), 3s);
    if (!done) throw Error("SOCKS probe timeout");
}

// One attempt: the forward process (or its hand-over to the master) and a
// proven endpoint. Errors that end start_forward at once are thrown as
// FatalForward; the others fail only this attempt.
namespace {
struct FatalForward {
    Error error;
};
}  // namespace

static asio::awaitable<void> forward_attempt(SshInvocation ssh, const std::filesystem::path& socket,
                                             Forward& fw, const std::optional<SocksCredentials>& credentials) {
    try {
        fw.process = Child::spawn(forward_command(ssh, socket, fw.local_port, fw.helper_port));
    } catch (...) {
        throw FatalForward{Error::current().context("spawn ssh -L")};
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        if (fw.process) {
            std::optional<ExitStatus> st;
            try {
                st = fw.process->try_wait();
            } catch (...) {
                throw FatalForward{Error::current().context("wait for ssh -L")};
            }
            if (st) {
                if (!st->success()) throw Error::format("ssh -L exited: {}", st->to_string());
                // A control-socket client that exits with 0 has had the
                // master open the forward; the forward lives on there.
                fw.process.reset();
                fw.handed_over = true;
                log::debug(log::kSsh, "ssh -L handed the forward to the master");
            }
        }
        bool open = co_await port_open(fw.endpoint);
        if (open) break;
        if (std::chrono::steady_clock::now() >= deadline)
            throw Error::format("ssh -L did not open {} in 10s", fw.endpoint);
        co_await sleep_for(kForwardPoll);
    }
    co_await probe_socks(fw.endpoint, credentials);
}

asio::awaitable<Forward> start_forward(SshInvocation ssh, const std::filesystem::path& socket,
                                       uint16_t helper_port, std::optional<SocksCredentials> credentials) {
    std::optional<Error> last;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        Forward fw;
        fw.helper_port = helper_port;
        fw.endpoint = pick_local_port();
        fw.local_port = fw.endpoint.port;
        try {
            co_await forward_attempt(ssh, socket, fw, credentials);
            log::info(log::kSsh, "forward 127.0.0.1:{} -> helper 127.0.0.1:{}", fw.local_port, helper_port);
            co_return fw;
        } catch (FatalForward& f) {
            throw f.error;
        } catch (...) {
            last = Error::current();
        }
        log::debug(log::kSsh, "forward attempt {} failed: {}", attempt, last->one_line());
        if (fw.process) fw.process->kill();
        fw.process.reset();
        if (fw.handed_over) {
            // Take back the forward the master holds for this failed attempt.
            try {
                co_await collect(forward_cancel_command(ssh, socket, fw.local_port, fw.helper_port), kQueryLimits);
            } catch (...) {
            }
        }
    }
    throw last->context("could not start ssh -L forward");
}

// ---------------------------------------------------------------- bring-up

asio::awaitable<SshSession> open_ssh_master(SshInvocation ssh, HelperPaths helper) {
    SshSession s;
    s.target = co_await query_ssh_target(ssh);
    // Each session of this process gets its own control directory.
    static std::atomic<unsigned> sessions{0};
    s.master.dir = create_control_dir(ssh.user, sessions++);
    s.arm();  // from here on, dropping `s` kills its children and removes the directory
    s.remote_helper_path = remote_helper_path(helper);
    s.master = co_await start_master(ssh, s.master.dir, s.target);
    co_return s;
}

asio::awaitable<void> start_helper(SshInvocation ssh, HelperPaths helper, SshSession& s) {
    s.credentials = SocksCredentials::generate();
    // The first start assumes a server like the client; its stale report
    // names the server's architecture, whose helper the server may already
    // have (started then without an upload, once) or gets uploaded.
    LocalHelper local = first_local_helper(helper);
    bool uploaded = false, switched = false;
    for (;;) {
        HelperLaunch launch = co_await launch_helper(ssh, s.master.control_socket, s.remote_helper_path,
                                                     s.credentials, local);
        if (!launch.stale) {
            if (!uploaded) log::info(log::kSsh, "helper is up to date: {}", s.remote_helper_path);
            s.helper = std::move(launch.helper);
            s.helper_address = launch.address;
            co_return;
        }
        if (uploaded) throw Error("helper hash mismatch after upload");
        LocalHelper wanted = local_helper_for_server(helper, launch.stale->arch, local);
        const bool other = wanted.file != local.file || wanted.archs != local.archs;
        local = std::move(wanted);
        if (other && !switched && reported_digest(*launch.stale) == local.digest) {
            switched = true;
            continue;
        }
        co_await upload_helper(ssh, s.master, s.remote_helper_path, local, *launch.stale);
        uploaded = true;
    }
}

asio::awaitable<void> start_session_forward(SshInvocation ssh, SshSession& s) {
    s.forward = co_await start_forward(ssh, s.master.control_socket, s.helper_address.port, s.credentials);
    s.endpoint = s.forward.endpoint;
}

asio::awaitable<SshSession> start_ssh_session(SshInvocation ssh, HelperPaths helper) {
    SshSession s = co_await open_ssh_master(ssh, helper);
    co_await start_helper(ssh, helper, s);
    co_await start_session_forward(ssh, s);
    co_return s;
}

}  // namespace corvane::ssh
