// `up`: a supervisor of named steps (bring-up, wait, reconnect, teardown)
// over two halves. The host side (TUN, stack, forwarding, routes, DNS, state
// record) lives for the whole tunnel; the SSH side (master, helper, forward,
// UDP gateway) carries its traffic and can be torn down and rebuilt under
// it, as a network device outlives the transport it is bound to. Everything
// that touches the host is owned by an object that undoes it when dropped,
// so a failure at any step leaves nothing behind.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "core/timeout.hpp"
#include "host/dns.hpp"
#include "host/routes.hpp"
#include "host/tun.hpp"
#include "netstack/stack.hpp"
#include "ssh/argv.hpp"
#include "ssh/session.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/dns_probe.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/live_status.hpp"
#include "tunnel/preflight.hpp"
#include "tunnel/state.hpp"
#include "udpgw/gateway.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

enum class Ipv6Decision { on, off, block };

// The wait checks for a signal every tick and for the SSH side every
// kChecksEvery ticks.
constexpr auto kTick = 100ms;
constexpr unsigned kChecksEvery = 10;
// Reconnect attempts back off from the first delay, doubling, to the last.
constexpr auto kReconnectFirstDelay = 1s;
constexpr auto kReconnectMaxDelay = 30s;
// A jump of the boot-time clock ahead of the monotonic one by more than this
// means the machine was suspended: the SSH side is checked at once.
constexpr auto kSuspendJump = 5s;
// How long the server may take to answer that check.
constexpr auto kAliveProbeLimit = 5s;
// How long teardown waits for the UDP gateway streams' ssh processes to be
// reaped on the packet path's thread, so that none outlives us as a zombie.
constexpr auto kGatewayReapLimit = 2s;
// Time for the RSTs of the reset connections to reach the TUN.
constexpr auto kResetFlush = 50ms;

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

// SIGINT, SIGTERM and SIGHUP, caught from the start: the first one cancels
// `token`, which every waiting step races, so a signal takes effect at once
// and an interrupted bring-up still undoes what it did. Later signals stay
// caught (and ignored) until the process ends.
class StopSignals {
public:
    explicit StopSignals(asio::any_io_executor ex) : set_(ex), sig_(std::make_shared<std::atomic<int>>(0)) {
        for (int s : {SIGTERM, SIGHUP, SIGINT}) {
            boost::system::error_code ec;
            set_.add(s, ec);
            if (ec) throw Error(fmt::format("{} handler", signal_name(s)));
        }
        wait_next();
    }

    ShutdownToken token;
    int signal() const { return sig_->load(); }
    void check() const {
        if (int sig = signal()) throw Error::format("interrupted by {} during bring-up", signal_name(sig));
    }

private:
    void wait_next() {
        set_.async_wait([this, sig = sig_, token = token](const boost::system::error_code& ec, int s) mutable {
            if (ec) return;
            int none = 0;
            sig->compare_exchange_strong(none, s);
            token.cancel();
            wait_next();
        });
    }
    asio::signal_set set_;
    std::shared_ptr<std::atomic<int>> sig_;
};

// `op`, unless a stop signal comes first: then the step is abandoned (its
// child processes are killed as their handles go) and the interruption is
// thrown.
template <typename T>
asio::awaitable<T> unless_stopped(asio::awaitable<T> op, const StopSignals& stop) {
    auto r = co_await detail::race(std::move(op), stop.token.wait());
    if (!r) {
        stop.check();
        throw Error("interrupted during bring-up");
    }
    co_return std::move(*r);
}

// Waits one tick. Long waits are made of ticks that look at the signal in
// between, rather than racing a wait against the signal: a race cancels the
// loser from whichever thread won, which this pool does not make safe for
// waits that run all day.
asio::awaitable<void> tick(asio::steady_timer& timer) {
    timer.expires_after(kTick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sleeps for `d` unless a stop signal comes first (noticed within a tick).
asio::awaitable<void> sleep_unless_stopped(std::chrono::steady_clock::duration d, const StopSignals& stop) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stop.signal() && std::chrono::steady_clock::now() < end) co_await tick(t);
}

// A single-threaded context that lives until the process ends.
asio::any_io_executor data_path_executor() {
    static asio::io_context& ctx = start_context_threads(1);
    return ctx.get_executor();
}

// ---- The SSH side

// What carries the tunnel's traffic: the session (absent with an external
// proxy), its SOCKS5 endpoint, and the UDP gateway streams until the host
// side's UDP path takes them over. Built whole, checked, and ended whole.
struct SshSide {
    std::optional<ssh::SshSession> session;
    std::vector<ssh::SshSession> more_sessions;  // CORVANE_SSH_CONNECTIONS above 1
    std::optional<ssh::SshSession> udp_session;  // CORVANE_UDP_SEPARATE_CONNECTION: a master only
    std::vector<SocksEndpoint> endpoints;        // one per session, or the external proxy
    std::vector<udpgw::UdpGateway> gateways;     // CORVANE_UDP_CHANNELS streams
};

asio::awaitable<udpgw::UdpGateway> start_gateway(const Config& config, const SshSide& side) {
    // (Kept out of the co_await expression: g++ 12 destroys temporaries of a
    // conditional inside co_await twice.)
    const ssh::SshMaster* master = nullptr;
    std::string helper_path;
    if (side.session) {
        master = side.udp_session ? &side.udp_session->master : &side.session->master;
        helper_path = side.session->remote_helper_path;
    }
    co_return co_await udpgw::start_udp_gateway(config, master, helper_path, data_path_executor());
}

// The CORVANE_UDP_CHANNELS gateway streams, each a `helper udp` over a
// channel of the same master, started at once (each costs a round trip or
// two). The first failure is rethrown once all have ended; the streams
// already up end with it.
asio::awaitable<std::vector<udpgw::UdpGateway>> start_gateways(const Config& config, const SshSide& side) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<decltype(asio::co_spawn(ex, start_gateway(config, side), asio::deferred))> ops;
    for (unsigned i = 0; i < config.udp_channels; ++i)
        ops.push_back(asio::co_spawn(ex, start_gateway(config, side), asio::deferred));
    auto [order, errors, gateways] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                         .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    co_return std::move(gateways);
}

// Further master connections, each with its own helper and forward.
asio::awaitable<void> add_more_sessions(const Config& config, SshSide& side, const StopSignals& stop) {
    for (unsigned i = 1; i < config.ssh_connections; ++i) {
        ssh::SshSession more = co_await unless_stopped(ssh::start_ssh_session(config), stop);
        side.endpoints.push_back(more.socks());
        side.more_sessions.push_back(std::move(more));
    }
}

// The SOCKS5 endpoint: the SSH session's forward, or the external proxy.
asio::awaitable<SshSide> bring_up_session(const Config& config, const StopSignals& stop) {
    SshSide side;
    if (config.socks) {
        log::info(log::kMain, "using external SOCKS5 {}", *config.socks);
        side.endpoints.push_back(SocksEndpoint{*config.socks, std::nullopt});
        co_return side;
    }
    side.session.emplace(co_await unless_stopped(ssh::start_ssh_session(config), stop));
    side.endpoints.push_back(side.session->socks());
    co_await add_more_sessions(config, side, stop);
    co_return side;
}

// CORVANE_UDP_SEPARATE_CONNECTION: a master of its own for the gateway, so
// that datagrams (DNS above all) do not queue behind bulk TCP on one SSH
// connection.
asio::awaitable<void> open_udp_master(const Config& config, SshSide& side, const StopSignals& stop) {
    if (config.udp && config.udp_separate_connection && side.session)
        side.udp_session.emplace(co_await unless_stopped(ssh::open_ssh_master(config), stop));
}

// The gateway, once the helper on the server is known to be current.
asio::awaitable<void> bring_up_gateway(const Config& config, SshSide& side, const StopSignals& stop) {
    if (!config.udp) co_return;
    co_await open_udp_master(config, side, stop);
    side.gateways = co_await unless_stopped(start_gateways(config, side), stop);
}

// The first process of the side that has ended, as the cause of the loss.
std::optional<Error> check_ssh_side(SshSide& side) {
    if (!side.session) return std::nullopt;
    // The loss of any one connection is the loss of the side.
    std::optional<Error> lost = ssh::check_children(*side.session);
    for (auto& more : side.more_sessions)
        if (!lost) lost = ssh::check_children(more);
    if (!lost && side.udp_session) lost = ssh::check_children(*side.udp_session);
    return lost;
}

// After a suspend: whether the server still answers over the master, within
// a time limit (the connection may be dead without ssh knowing yet).
asio::awaitable<std::optional<Error>> probe_ssh_side(const Config& config, SshSide& side) {
    if (!side.session) co_return std::nullopt;
    std::optional<Error> lost;
    try {
        auto r = co_await with_timeout(
            ssh::remote_command(config, side.session->control_socket(), "true"), kAliveProbeLimit);
        if (!r) lost = Error::format("no answer from the server within {} s after a suspend",
                                     std::chrono::seconds(kAliveProbeLimit).count());
    } catch (...) {
        lost = Error("check after a suspend", Error::current());
    }
    co_return lost;
}

asio::awaitable<void> shut_down_ssh_side(SshSide& side) {
    side.gateways.clear();
    for (auto& more : side.more_sessions) co_await more.shutdown();
    side.more_sessions.clear();
    if (side.udp_session) co_await side.udp_session->shutdown();
    side.udp_session.reset();
    if (side.session) co_await side.session->shutdown();
    side.session.reset();
}

asio::awaitable<Ipv6Decision> decide_ipv6(const Config& config, const ssh::SshSession* session) {
    switch (config.ipv6) {
        case Ipv6Mode::on: co_return Ipv6Decision::on;
        case Ipv6Mode::off: co_return Ipv6Decision::off;
        case Ipv6Mode::block: co_return Ipv6Decision::block;
        case Ipv6Mode::auto_: break;
    }
    if (session) {
        try {
            Command probe = ssh::ssh_probe_ipv6_command(config, session->master);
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
    }
    log::info(log::kMain, "server has no global IPv6; blocking IPv6");
    co_return Ipv6Decision::block;
}

// The first bring-up of the SSH side, in two stages after the master. The
// helper's start (which also finds whether its copy is current), the IPv6
// probe and a separate UDP master need nothing of each other; then the
// forward to the helper and the UDP gateway (which runs the same helper) need
// only the first. Each costs a round trip or two over the master, so those of
// a stage run at once. None is cancelled when another fails (each has its own
// time limit); the first failure, in this order, is rethrown once all of its
// stage have ended.
asio::awaitable<Ipv6Decision> bring_up_first_side(const Config& config, SshSide& side, const StopSignals& stop) {
    using namespace asio::experimental::awaitable_operators;
    side.session.emplace(co_await unless_stopped(ssh::open_ssh_master(config), stop));
    Ipv6Decision v6 = Ipv6Decision::block;
    auto helper = [&]() -> asio::awaitable<void> { co_await ssh::start_helper(config, *side.session); };
    auto ipv6 = [&]() -> asio::awaitable<void> { v6 = co_await decide_ipv6(config, &*side.session); };
    auto udp_master = [&]() -> asio::awaitable<void> { co_await open_udp_master(config, side, stop); };
    auto [helper_error, ipv6_error, udp_master_error] =
        co_await (detail::capture(helper()) && detail::capture(ipv6()) && detail::capture(udp_master()));
    for (const std::exception_ptr& e : {helper_error, ipv6_error, udp_master_error})
        if (e) std::rethrow_exception(e);

    auto forward = [&]() -> asio::awaitable<void> { co_await ssh::start_session_forward(config, *side.session); };
    auto gateway = [&]() -> asio::awaitable<void> {
        if (!config.udp) co_return;
        side.gateways = co_await unless_stopped(start_gateways(config, side), stop);
    };
    auto [forward_error, gateway_error] = co_await (detail::capture(forward()) && detail::capture(gateway()));
    for (const std::exception_ptr& e : {forward_error, gateway_error})
        if (e) std::rethrow_exception(e);
    side.endpoints.push_back(side.session->socks());
    co_await add_more_sessions(config, side, stop);
    co_return v6;
}

// ---- The host side

// Everything `up` changes on the host, and the record of it. Dropped, it
// undoes DNS first, then the routes, then removes the state record, so that
// a crash half-way through still leaves a record of what remains.
class HostSide {
public:
    explicit HostSide(const Config& config) : config_(config), record_(make_state(config.tun_name, std::nullopt)) {
        // The record exists before the first change: a crash from here on
        // leaves what `down` needs.
        save();
    }
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;
    ~HostSide() {
        dns.restore();
        routes.cleanup();
        if (recorded_) remove_state_file(config_.state_dir);
    }

    // Rewrites the state record with the current DNS change and the routes
    // outside the TUN.
    void save() {
        record_.dns = dns.state();
        record_.routes = routes.outside_tun();
        write_state(config_.state_dir, record_);
        recorded_ = true;
    }

    void add_bypass_routes(const ssh::SshTarget& t, Ipv6Decision v6) {
        log::info(log::kMain, "SSH target {}:{} ({} IPv4, {} IPv6)", t.hostname, t.port, t.ipv4_addrs.size(),
                  t.ipv6_addrs.size());
        for (const auto& a : t.ipv4_addrs) add_bypass(a);
        if (v6 == Ipv6Decision::on)
            for (const auto& a : t.ipv6_addrs) add_bypass(a);
        save();
    }
    void add_bypass(const IpAddr& a) {
        if (std::find(bypassed_.begin(), bypassed_.end(), a) != bypassed_.end()) return;
        routes.add_bypass_route(a);
        bypassed_.push_back(a);
    }

    void start_packet_path(Ipv6Decision v6) {
        TunDevice tun = create_tun(config_);
        if (v6 == Ipv6Decision::on) routes.add_ipv6_addr(config_.tun_addr6, config_.tun_name);
        log::info(log::kMain, "TUN {} is up (mtu {})", config_.tun_name, config_.mtu);
        // The packet path (the stack, its pumps, every forwarded connection
        // and the UDP path) runs on one thread of its own: handing packets
        // and stream data between the threads of the shared pool costs far
        // more than the work itself.
        auto data = data_path_executor();
        stack = netstack::start_stack(data, netstack::make_fd_device(data, tun.release(), {tun.mtu, tun.vnet_hdr}),
                                      netstack::StackSettings{config_.mtu, config_.udp});
        if (config_.udp) {
            udp = std::make_shared<UdpPath>(stack->udp, data, config_.udp_channels);
            udp->start(forwarding);
        }
        asio::co_spawn(data, tcp_accept_loop(stack->tcp, tcp_target, forwarding), asio::detached);
    }

    // Full mode takes everything; split mode the listed networks and the
    // DNS server. IPv6 that the tunnel cannot carry is blocked: all of it in
    // full mode, only the listed IPv6 networks in split mode (the rest of
    // the machine's IPv6 was never asked for and stays as it is).
    void add_tunnel_routes(Ipv6Decision v6) {
        const bool split = config_.mode == TunnelMode::split;
        if (split) {
            std::vector<IpNet> into_tun;
            for (const IpNet& n : config_.routes)
                if (n.is_v4() || v6 != Ipv6Decision::block) into_tun.push_back(n);
            routes.add_split_routes(into_tun, config_.tun_name);
        } else {
            routes.add_default_route(config_.tun_name);
        }
        if (v6 == Ipv6Decision::on) routes.add_ipv6_default_route(config_.tun_name);
        if (split && config_.dns_mode == DnsMode::override_)
            routes.add_host_route(config_.dns_server, config_.tun_name);
        if (config_.kill_switch == KillSwitchMode::on) routes.add_kill_switch();
        // A blocked IPv6 is part of failing closed with the kill switch on.
        const RouteRole block_role =
            config_.kill_switch == KillSwitchMode::on ? RouteRole::kill_switch : RouteRole::ipv6_block;
        if (v6 == Ipv6Decision::block && split) routes.block_ipv6_networks(config_.routes, block_role);
        else if (v6 == Ipv6Decision::block) routes.block_ipv6(block_role);
        save();
    }

    void apply_dns() {
        dns = DnsGuard(corvane::apply_dns(config_, config_.tun_name));
        try {
            save();
        } catch (...) {
            dns.restore();
            throw;
        }
    }

    // Hands the SSH side's transport to the forwarding.
    void attach(SshSide& side) {
        tcp_target->set(std::make_shared<EndpointPool>(side.endpoints, data_path_executor()));
        if (udp)
            for (size_t i = 0; i < side.gateways.size(); ++i) udp->install(i, std::move(side.gateways[i]));
        side.gateways.clear();
    }
    // The transport is gone: new connections are refused, datagrams dropped,
    // and every connection that rode on it is reset.
    void detach() {
        tcp_target->set(nullptr);
        if (udp) udp->uninstall();
        if (stack) stack->tcp->reset_all();
    }

    // The orderly end of forwarding, before the host changes are undone.
    asio::awaitable<void> stop_forwarding() {
        forwarding.cancel();
        detach();
        asio::steady_timer t(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + kGatewayReapLimit;
        while (udp && !udp->all_reaped() && std::chrono::steady_clock::now() < deadline) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        t.expires_after(kResetFlush);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Undoes every host change. After a lost tunnel with the kill switch on,
    // its routes stay (and the record of them): the machine fails closed.
    void undo(bool keep_kill_switch) {
        dns.restore();
        if (!keep_kill_switch) {
            routes.cleanup();
            return;
        }
        auto kept = routes.cleanup_keeping_kill_switch();
        if (kept.empty()) return;
        record_.dns.reset();
        record_.routes = std::move(kept);
        try {
            write_state(config_.state_dir, record_);
            recorded_ = false;  // the record must outlive us
        } catch (...) {
            log::warn(log::kMain, "record the kill switch: {}", Error::current().one_line());
        }
        log::warn(log::kMain,
                  "the kill switch still holds: traffic stays blocked until `sudo corvane down` releases it");
    }

    Routes routes;
    DnsGuard dns;
    std::optional<netstack::StackHandles> stack;
    std::shared_ptr<TcpTarget> tcp_target = std::make_shared<TcpTarget>();
    std::shared_ptr<UdpPath> udp;
    ShutdownToken forwarding;

private:
    const Config& config_;
    State record_;
    bool recorded_ = false;
    std::vector<IpAddr> bypassed_;
};

// ---- The steps

// Seconds the boot-time clock (which counts a suspend) ran ahead of the
// monotonic one (which does not).
class SuspendWatch {
public:
    SuspendWatch() : last_(drift()) {}
    // Whether a suspend happened since the last call.
    bool woke() {
        auto d = drift();
        bool jumped = d - last_ > kSuspendJump;
        if (jumped)
            log::info(log::kMain, "the machine was asleep for {} s; checking the tunnel",
                      std::chrono::duration_cast<std::chrono::seconds>(d - last_).count());
        last_ = d;
        return jumped;
    }

private:
    static std::chrono::nanoseconds drift() {
        auto ns = [](clockid_t c) {
            timespec ts{};
            ::clock_gettime(c, &ts);
            return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        };
        return ns(CLOCK_BOOTTIME) - ns(CLOCK_MONOTONIC);
    }
    std::chrono::nanoseconds last_;
};

// Starts a gateway in each stream of `down`; those that failed stay there for
// the next try.
asio::awaitable<void> restart_streams(const Config& config, HostSide& host, SshSide& side,
                                      std::vector<size_t>& down) {
    std::vector<size_t> still_down;
    for (size_t stream : down) {
        log::info(log::kMain, "restarting UDP gateway stream {}", stream);
        std::optional<udpgw::UdpGateway> gw;
        try {
            gw.emplace(co_await start_gateway(config, side));
        } catch (...) {
            log::warn(log::kMain, "restart UDP gateway stream {}: {}", stream, Error::current().one_line());
        }
        if (!gw) {
            still_down.push_back(stream);
            continue;
        }
        host.udp->install(stream, std::move(*gw));
        log::info(log::kMain, "UDP gateway stream {} is up again", stream);
    }
    down = std::move(still_down);
}

// Waits for a stop signal (nothing) or the loss of the SSH side (its cause).
// A lost UDP gateway stream alone is logged by the UDP path (the other
// streams carry on); with reconnect on it is restarted here, in its place.
asio::awaitable<std::optional<Error>> wait_step(const Config& config, HostSide& host, SshSide& side,
                                                const StopSignals& stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    SuspendWatch suspend;
    std::vector<size_t> streams_down;
    for (unsigned n = 0;; ++n) {
        if (stop.signal()) co_return std::nullopt;
        if (suspend.woke()) {
            if (auto e = co_await probe_ssh_side(config, side)) co_return e;
        }
        if (n % kChecksEvery == 0) {
            if (auto e = check_ssh_side(side)) co_return e;
            if (host.udp)
                for (size_t lost : host.udp->take_losses()) streams_down.push_back(lost);
            if (!streams_down.empty() && config.reconnect == ReconnectMode::on)
                co_await restart_streams(config, host, side, streams_down);
        }
        co_await tick(timer);
    }
}

// Rebuilds the SSH side until it is up (true) or a signal asks for the end
// (false). The host side stays in place meanwhile, so nothing leaks.
asio::awaitable<bool> reconnect_step(const Config& config, HostSide& host, SshSide& side, Ipv6Decision v6,
                                     const StopSignals& stop) {
    auto delay = std::chrono::steady_clock::duration(kReconnectFirstDelay);
    for (unsigned attempt = 1;; ++attempt) {
        if (stop.signal()) co_return false;
        log::info(log::kMain, "reconnecting (attempt {})", attempt);
        std::optional<SshSide> fresh;
        try {
            fresh.emplace(co_await bring_up_session(config, stop));
            co_await bring_up_gateway(config, *fresh, stop);
            if (fresh->session) host.add_bypass_routes(fresh->session->target, v6);
        } catch (...) {
            if (!stop.signal())
                log::warn(log::kMain, "reconnect attempt {} failed: {}; next in {} s", attempt,
                          Error::current().one_line(), std::chrono::duration_cast<std::chrono::seconds>(delay).count());
            fresh.reset();
        }
        if (stop.signal()) co_return false;
        if (fresh) {
            side = std::move(*fresh);
            host.attach(side);
            log::info(log::kMain, "tunnel is up again");
            co_return true;
        }
        co_await sleep_unless_stopped(delay, stop);
        delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kReconnectMaxDelay);
    }
}

// What `status -v` reads of the host side, once a second.
LiveSources live_sources(const HostSide& host) {
    LiveSources s;
    if (host.stack) {
        auto stack = *host.stack;
        s.bytes_in = [c = stack.counters] { return c->bytes_in.load(std::memory_order_relaxed); };
        s.bytes_out = [c = stack.counters] { return c->bytes_out.load(std::memory_order_relaxed); };
        s.tcp_connections = [stack] { return static_cast<uint64_t>(netstack::stack_stats(stack).connections); };
    }
    if (host.udp) s.udp_flows = [udp = host.udp] { return static_cast<uint64_t>(udp->flow_count()); };
    return s;
}

}  // namespace

asio::awaitable<void> run_up(const Config& config) {
    check_running_as_root();
    auto ex = co_await asio::this_coro::executor;
    raise_open_file_limit(log::kMain);
    StopSignals stop(ex);

    // Bring-up. Single instance: a dead instance's record is cleared first
    // (its routes removed, its DNS change undone, so that its backup of the
    // resolver file is not lost to the next backup).
    check_no_running_instance(config.state_dir);
    check_identity_file(config);
    check_tun_device();
    check_tun_name_free(config.tun_name);
    if (config.socks && config.udp)
        throw Error("UDP gateway needs the built-in SSH tunnel; set CORVANE_UDP=false with CORVANE_SOCKS");
    if (config.socks) co_await check_external_socks(*config.socks);
    HostSide host(config);

    SshSide side;
    Ipv6Decision v6 = Ipv6Decision::block;
    if (config.socks) {
        side = co_await bring_up_session(config, stop);
        v6 = co_await unless_stopped(decide_ipv6(config, nullptr), stop);
    } else {
        v6 = co_await bring_up_first_side(config, side, stop);
    }
    for (const auto& e : side.endpoints) log::info(log::kMain, "SOCKS5 endpoint: {}", e.addr);
    stop.check();

    // Bypass routes keep the SSH connection (or the connections to an
    // external proxy) itself out of the tunnel.
    if (config.socks) {
        host.add_bypass(config.socks->ip);
        host.save();
    }
    if (side.session) host.add_bypass_routes(side.session->target, v6);
    // Excluded networks keep the way the host reaches them now; added
    // before the routes into the TUN, and more specific than those.
    if (!config.exclude.empty()) {
        for (const IpNet& n : config.exclude) {
            log::info(log::kMain, "excluding {} from the tunnel", n);
            host.routes.add_route_beside_tun(n, RouteRole::bypass);
        }
        host.save();
    }
    stop.check();

    if (config.socks) co_await bring_up_gateway(config, side, stop);  // (the SSH side has started its own)
    stop.check();

    host.start_packet_path(v6);
    host.attach(side);
    stop.check();
    host.add_tunnel_routes(v6);
    stop.check();
    host.apply_dns();
    log::info(log::kMain, "tunnel is up");
    notify_service_manager(kNotifyReady);
    LiveReporter live(config, side.session ? side.session->target.port : 0, live_sources(host));
    live.start(ex, stop.token);
    if (config.dns_mode == DnsMode::override_)
        asio::co_spawn(ex, probe_dns_server(config.dns_server, stop.token), asio::detached);

    // Wait, and reconnect while that is asked for.
    std::optional<Error> lost;
    for (;;) {
        lost = co_await wait_step(config, host, side, stop);
        if (!lost) break;
        if (config.reconnect == ReconnectMode::off) break;
        log::error(log::kMain, "tunnel lost: {}; reconnecting", lost->one_line());
        live.lost(lost->one_line());
        host.detach();
        co_await shut_down_ssh_side(side);
        lost.reset();
        if (!co_await reconnect_step(config, host, side, v6, stop)) break;
        live.back();
    }
    if (int sig = stop.signal()) log::info(log::kMain, "{}; shutting down", signal_name(sig));
    notify_service_manager(kNotifyStopping);

    // Teardown: applications are told first (RST), then the host changes
    // are undone, then the SSH side ends.
    co_await host.stop_forwarding();
    host.undo(lost.has_value() && config.kill_switch == KillSwitchMode::on);
    co_await shut_down_ssh_side(side);
    if (lost) throw Error("tunnel lost", *lost);
}

}  // namespace corvane
