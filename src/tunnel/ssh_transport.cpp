#include "tunnel/ssh_transport.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/timeout.hpp"
#include "ssh/argv.hpp"
#include "ssh/session.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/settings.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long the server may take to answer a check that it is still there.
constexpr auto kAliveProbeLimit = 5s;
// Processes that end together are let end before the cause is named: a
// killed master takes the helper's session with it, and the helper's ssh
// may be seen to end first, while the master is still on its way out.
constexpr auto kLossSettle = 100ms;

// Wakes the awaiting lost() when a watched process ends. Shared with the
// watches' handlers, which may run after the transport is gone.
struct Wake {
    explicit Wake(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    void notify() {
        fired = true;
        timer.cancel();
    }
    asio::steady_timer timer;
    bool fired = false;
};

// A pidfd per process, each waking `wake` when its process ends; dropping
// them ends the watch.
using Watches = std::vector<std::shared_ptr<asio::posix::stream_descriptor>>;
Watches watch_processes(const std::shared_ptr<Wake>& wake, const std::vector<int>& pids) {
    Watches watches;
    for (int fd : open_pidfds(pids)) {
        auto d = std::make_shared<asio::posix::stream_descriptor>(wake->timer.get_executor(), fd);
        d->async_wait(asio::posix::stream_descriptor::wait_read, [wake](const boost::system::error_code& ec) {
            if (!ec) wake->notify();
        });
        watches.push_back(std::move(d));
    }
    return watches;
}

// The processes one SSH connection's forwarded streams depend on: while
// they run, an end of stream from the forward is the remote end's.
std::vector<int> session_pids(const ssh::SshSession& s) { return {s.master.process.pid(), s.helper.pid()}; }

// A copy of the descriptor the session's helper writes its end notices on
// (-1 when there is none or it cannot be copied).
int notices_of(const ssh::SshSession& s) {
    const int fd = s.helper.stdout_fd();
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Whether the server still answers over the master's control socket
// `socket` (a copy: the probe may outlive the session), within a time limit
// (the connection may be dead without ssh knowing yet); `after` says what
// had the tunnel checked.
asio::awaitable<std::optional<Error>> probe_control_socket(ssh::SshInvocation ssh, std::filesystem::path socket,
                                                           const char* after) {
    std::optional<Error> lost;
    const std::string command = "true";
    try {
        auto r = co_await with_timeout(ssh::remote_command(ssh, socket, command), kAliveProbeLimit);
        if (!r) lost = Error::format("no answer from the server within {} s after {}",
                                     std::chrono::seconds(kAliveProbeLimit).count(), after);
    } catch (...) {
        lost = Error(fmt::format("check after {}", after), Error::current());
    }
    co_return lost;
}

asio::awaitable<Ipv6Decision> decide_ipv6(ssh::SshInvocation ssh, Ipv6Mode mode, const ssh::SshSession& session) {
    if (auto fixed = fixed_ipv6(mode)) co_return *fixed;
    try {
        Command probe = ssh::ssh_probe_ipv6_command(ssh, session.master);
        ExitStatus st;
        try {
            st = (co_await collect(std::move(probe), ssh::kQueryLimits)).status;
        } catch (...) {
            rethrow_with_context("probe server IPv6");
        }
        if (st.success()) {
            log::info(log::kMain, "server has global IPv6; enabling IPv6");
            co_return Ipv6Decision::on;
        }
    } catch (...) {
        log::warn(log::kMain, "IPv6 probe failed: {}", Error::current().one_line());
    }
    co_return no_server_ipv6();
}

class SshTransport final : public Transport {
public:
    SshTransport(const Config& config, const ssh::SshInvocation& ssh, const ssh::HelperPaths& paths,
                 asio::any_io_executor packet_path, asio::any_io_executor ex)
        : config_(config), ssh_(ssh), paths_(paths), packet_path_(std::move(packet_path)),
          wake_(std::make_shared<Wake>(ex)) {}

    // The first bring-up, in two stages after the master. The helper's
    // start (which also finds whether its copy is current), the IPv6 probe
    // and a separate UDP master need nothing of each other; then the forward
    // to the helper and the UDP gateway (which runs the same helper) need
    // only the first. Each costs a round trip or two over the master, so
    // those of a stage run at once. None is cancelled when another fails
    // (each has its own time limit); the first failure, in this order, is
    // rethrown once all of its stage have ended.
    asio::awaitable<Ipv6Decision> bring_up_first(const Stop& stop) {
        using namespace asio::experimental::awaitable_operators;
        conns_.emplace_back();
        conns_[0].session.emplace(co_await unless_stopped(ssh::open_ssh_master(ssh_, paths_), stop));
        ssh::SshSession& first = *conns_[0].session;
        Ipv6Decision v6 = Ipv6Decision::block;
        auto helper = [&]() -> asio::awaitable<void> { co_await ssh::start_helper(ssh_, paths_, first); };
        auto ipv6 = [&]() -> asio::awaitable<void> { v6 = co_await decide_ipv6(ssh_, config_.ipv6, first); };
        auto udp_master = [&]() -> asio::awaitable<void> { co_await open_udp_master(stop); };
        auto [helper_error, ipv6_error, udp_master_error] =
            co_await (detail::capture(helper()) && detail::capture(ipv6()) && detail::capture(udp_master()));
        for (const std::exception_ptr& e : {helper_error, ipv6_error, udp_master_error})
            if (e) std::rethrow_exception(e);

        auto forward = [&]() -> asio::awaitable<void> { co_await ssh::start_session_forward(ssh_, first); };
        auto gateway = [&]() -> asio::awaitable<void> {
            if (!config_.udp) co_return;
            gateways_ = co_await unless_stopped(start_gateways(), stop);
        };
        auto [forward_error, gateway_error] = co_await (detail::capture(forward()) && detail::capture(gateway()));
        for (const std::exception_ptr& e : {forward_error, gateway_error})
            if (e) std::rethrow_exception(e);
        target_ = first.target;
        co_await add_more_sessions(stop);
        watch_all();
        co_return v6;
    }

    // A later bring-up: the sessions one after another, then the gateway.
    asio::awaitable<void> bring_up_again(const Stop& stop) {
        conns_.emplace_back();
        conns_[0].session.emplace(co_await unless_stopped(ssh::start_ssh_session(ssh_, paths_), stop));
        target_ = conns_[0].session->target;
        co_await add_more_sessions(stop);
        if (config_.udp) {
            co_await open_udp_master(stop);
            gateways_ = co_await unless_stopped(start_gateways(), stop);
        }
        watch_all();
    }

    std::vector<SocksEndpoint> endpoints() const override {
        std::vector<SocksEndpoint> v;
        for (const Conn& c : conns_)
            if (c.session) v.push_back(c.session->socks());
        return v;
    }
    TransportSnapshot take_snapshot() override {
        TransportSnapshot s;
        s.endpoints = endpoints();
        for (const Conn& c : conns_)
            if (c.session) {
                s.pidfds.push_back(open_pidfds(session_pids(*c.session)));
                s.notices.push_back(notices_of(*c.session));
            }
        s.gateways = std::move(gateways_);
        gateways_.clear();
        return s;
    }
    Bypass bypass() const override {
        return Bypass{target_.hostname, target_.port, target_.ipv4_addrs, target_.ipv6_addrs};
    }

    // (One awaiter at a time: the supervisor's.)
    asio::awaitable<TransportLoss> lost() override {
        for (;;) {
            if (find_loss()) {
                asio::steady_timer settle(co_await asio::this_coro::executor, kLossSettle);
                co_await settle.async_wait(asio::use_awaitable);
                if (auto l = find_loss()) co_return std::move(*l);
            }
            wake_->fired = false;
            wake_->timer.expires_at(asio::steady_timer::time_point::max());
            co_await wake_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // Not woken by a process: the race this wait was in is over.
            if (!wake_->fired) throw Error::from_code(boost::system::error_code(asio::error::operation_aborted));
        }
    }

    size_t connections() const override { return conns_.size(); }
    bool up(size_t c) override { return conns_[c].session && !ssh::check_children(*conns_[c].session); }
    asio::awaitable<void> drop(size_t c) override {
        conns_[c].watches.clear();
        if (conns_[c].session) co_await conns_[c].session->shutdown();
        conns_[c].session.reset();
    }
    asio::awaitable<RebuiltEndpoint> rebuild(size_t c, const Stop& stop) override {
        ssh::SshSession fresh = co_await unless_stopped(ssh::start_ssh_session(ssh_, paths_), stop);
        RebuiltEndpoint r{fresh.socks(), open_pidfds(session_pids(fresh)), notices_of(fresh)};
        conns_[c].session.emplace(std::move(fresh));
        conns_[c].watches = watch_processes(wake_, session_pids(*conns_[c].session));
        co_return r;
    }

    asio::awaitable<udpgw::UdpGateway> start_udp_stream() override {
        // (Kept out of the co_await expression: g++ 12 destroys temporaries
        // of a conditional inside co_await twice.)
        const ssh::SshSession* live = live_session();
        if (!live) throw Error("no SSH connection is up");
        const ssh::SshMaster* master = udp_session_ ? &udp_session_->master : &live->master;
        std::string helper_path = live->remote_helper_path;
        co_return co_await start_udp_gateway(ssh_, *master, helper_path, packet_path_);
    }

    bool can_probe() const override { return live_session() != nullptr; }
    asio::awaitable<std::optional<Error>> probe(const char* after) override {
        const ssh::SshSession* live = live_session();
        if (!live) return []() -> asio::awaitable<std::optional<Error>> { co_return std::nullopt; }();
        return probe_control_socket(ssh_, live->control_socket(), after);
    }

    asio::awaitable<void> shutdown() override {
        gateways_.clear();
        for (Conn& c : conns_) c.watches.clear();
        udp_watches_.clear();
        for (size_t c = 1; c < conns_.size(); ++c)
            if (conns_[c].session) co_await conns_[c].session->shutdown();
        if (udp_session_) co_await udp_session_->shutdown();
        udp_session_.reset();
        if (!conns_.empty() && conns_[0].session) co_await conns_[0].session->shutdown();
        conns_.clear();
    }

private:
    struct Conn {
        std::optional<ssh::SshSession> session;  // empty while dropped
        Watches watches;
    };

    // A connection that is up, the first if it is: for the checks of the
    // server and for the gateway streams.
    const ssh::SshSession* live_session() const {
        for (const Conn& c : conns_)
            if (c.session) return &*c.session;
        return nullptr;
    }

    // The first process that has ended, as the cause of the loss: of a
    // connection, of the separate UDP master; or every connection dropped.
    std::optional<TransportLoss> find_loss() {
        for (size_t c = 0; c < conns_.size(); ++c)
            if (conns_[c].session)
                if (auto e = ssh::check_children(*conns_[c].session)) return TransportLoss{c, std::move(*e)};
        if (udp_session_)
            if (auto e = ssh::check_children(*udp_session_)) return TransportLoss{std::nullopt, std::move(*e)};
        if (!live_session()) return TransportLoss{std::nullopt, Error("all SSH connections lost")};
        return std::nullopt;
    }

    void watch_all() {
        for (Conn& c : conns_) c.watches = watch_processes(wake_, session_pids(*c.session));
        if (udp_session_) udp_watches_ = watch_processes(wake_, {udp_session_->master.process.pid()});
    }

    // Further master connections (CORVANE_SSH_CONNECTIONS above 1), each
    // with its own helper and forward.
    asio::awaitable<void> add_more_sessions(const Stop& stop) {
        for (unsigned i = 1; i < config_.ssh_connections; ++i) {
            ssh::SshSession more = co_await unless_stopped(ssh::start_ssh_session(ssh_, paths_), stop);
            conns_.emplace_back();
            conns_.back().session.emplace(std::move(more));
        }
    }

    // CORVANE_UDP_SEPARATE_CONNECTION: a master of its own for the gateway,
    // so that datagrams (DNS above all) do not queue behind bulk TCP on one
    // SSH connection.
    asio::awaitable<void> open_udp_master(const Stop& stop) {
        if (config_.udp && config_.udp_separate_connection)
            udp_session_.emplace(co_await unless_stopped(ssh::open_ssh_master(ssh_, paths_), stop));
    }

    // The CORVANE_UDP_CHANNELS gateway streams, each a `helper udp` over a
    // channel of the same master, started at once (each costs a round trip
    // or two). The first failure is rethrown once all have ended; the
    // streams already up end with it.
    asio::awaitable<std::vector<udpgw::UdpGateway>> start_gateways() {
        auto ex = co_await asio::this_coro::executor;
        std::vector<decltype(asio::co_spawn(ex, start_udp_stream(), asio::deferred))> ops;
        for (unsigned i = 0; i < config_.udp_channels; ++i)
            ops.push_back(asio::co_spawn(ex, start_udp_stream(), asio::deferred));
        auto [order, errors, gateways] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (const std::exception_ptr& e : errors)
            if (e) std::rethrow_exception(e);
        co_return std::move(gateways);
    }

    const Config& config_;
    const ssh::SshInvocation& ssh_;  // the connector's, made once
    const ssh::HelperPaths& paths_;
    asio::any_io_executor packet_path_;
    std::shared_ptr<Wake> wake_;
    ssh::SshTarget target_;
    std::vector<Conn> conns_;  // 0 the first; CORVANE_SSH_CONNECTIONS of them
    std::optional<ssh::SshSession> udp_session_;  // CORVANE_UDP_SEPARATE_CONNECTION: a master only
    Watches udp_watches_;
    std::vector<udpgw::UdpGateway> gateways_;  // until the packet path takes them
};

class SshConnector final : public Connector {
public:
    SshConnector(const Config& config, asio::any_io_executor packet_path)
        : config_(config), ssh_(ssh_invocation(config)), paths_(helper_paths(config)),
          packet_path_(std::move(packet_path)) {}
    asio::awaitable<std::unique_ptr<Transport>> connect_first(const Stop& stop, Ipv6Decision& v6) override {
        auto t = std::make_unique<SshTransport>(config_, ssh_, paths_, packet_path_, co_await asio::this_coro::executor);
        v6 = co_await t->bring_up_first(stop);
        co_return t;
    }
    asio::awaitable<std::unique_ptr<Transport>> reconnect(const Stop& stop) override {
        auto t = std::make_unique<SshTransport>(config_, ssh_, paths_, packet_path_, co_await asio::this_coro::executor);
        co_await t->bring_up_again(stop);
        co_return t;
    }

private:
    const Config& config_;
    // How ssh is run and where the helper comes from: made once, for every
    // connection of every transport.
    const ssh::SshInvocation ssh_;
    const ssh::HelperPaths paths_;
    asio::any_io_executor packet_path_;
};

}  // namespace

std::unique_ptr<Connector> make_ssh_connector(const Config& config, asio::any_io_executor packet_path) {
    return std::make_unique<SshConnector>(config, std::move(packet_path));
}

asio::awaitable<udpgw::UdpGateway> start_udp_gateway(ssh::SshInvocation ssh, const ssh::SshMaster& master,
                                                     const std::string& remote_helper_path,
                                                     asio::any_io_executor tasks,
                                                     std::chrono::milliseconds handshake_limit) {
    // Its streams as the builder sets them: frames in and out, the helper's
    // log lines on our standard error.
    const Command cmd = ssh::ssh_udp_gateway_command(ssh, master, remote_helper_path);
    Child child;
    try {
        child = Child::spawn(cmd);
    } catch (...) {
        rethrow_with_context("spawn UDP helper");
    }
    co_return co_await udpgw::open_udp_gateway(std::move(child), std::move(tasks), handshake_limit);
}

}  // namespace corvane
