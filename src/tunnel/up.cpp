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
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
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
#include "host/kill_switch.hpp"
#include "host/net_watch.hpp"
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
#include "tunnel/settings.hpp"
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
    // With reconnect on: connections that were lost and are being rebuilt
    // alone while others carry on (0 the first, i the more_sessions[i - 1]),
    // and when to try next.
    struct Rebuild {
        size_t index;
        std::chrono::steady_clock::time_point next;
        std::chrono::steady_clock::duration delay;
    };
    std::vector<Rebuild> rebuilding;
    // With reconnect on: the restart backoff of each UDP gateway stream.
    struct StreamRestart {
        bool pending = false;  // lost, not yet running again
        std::chrono::steady_clock::time_point next{};
        std::chrono::steady_clock::duration delay{};
        std::optional<std::chrono::steady_clock::time_point> up_since;
    };
    std::map<size_t, StreamRestart> stream_restarts;

    bool is_rebuilding(size_t c) const {
        return std::any_of(rebuilding.begin(), rebuilding.end(), [&](const Rebuild& r) { return r.index == c; });
    }
    ssh::SshSession& connection(size_t c) { return c == 0 ? *session : more_sessions[c - 1]; }
    size_t connections() const { return session ? 1 + more_sessions.size() : 0; }
    // A connection that is not being rebuilt, the first if it is up: for the
    // checks of the server and for the gateway streams.
    const ssh::SshSession* live_session() const {
        if (!session) return nullptr;
        if (!is_rebuilding(0)) return &*session;
        for (size_t i = 0; i < more_sessions.size(); ++i)
            if (!is_rebuilding(i + 1)) return &more_sessions[i];
        return nullptr;
    }
};

asio::awaitable<udpgw::UdpGateway> start_gateway(const Config& config, const SshSide& side) {
    // (Kept out of the co_await expression: g++ 12 destroys temporaries of a
    // conditional inside co_await twice.)
    const ssh::SshMaster* master = nullptr;
    std::string helper_path;
    if (const ssh::SshSession* live = side.live_session()) {
        master = side.udp_session ? &side.udp_session->master : &live->master;
        helper_path = live->remote_helper_path;
    } else if (side.session) {
        throw Error("no SSH connection is up");
    }
    co_return co_await udpgw::start_udp_gateway(ssh_invocation(config), master, helper_path, data_path_executor());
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
        ssh::SshSession more = co_await unless_stopped(ssh::start_ssh_session(ssh_invocation(config), helper_paths(config)), stop);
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
    side.session.emplace(co_await unless_stopped(ssh::start_ssh_session(ssh_invocation(config), helper_paths(config)), stop));
    side.endpoints.push_back(side.session->socks());
    co_await add_more_sessions(config, side, stop);
    co_return side;
}

// CORVANE_UDP_SEPARATE_CONNECTION: a master of its own for the gateway, so
// that datagrams (DNS above all) do not queue behind bulk TCP on one SSH
// connection.
asio::awaitable<void> open_udp_master(const Config& config, SshSide& side, const StopSignals& stop) {
    if (config.udp && config.udp_separate_connection && side.session)
        side.udp_session.emplace(co_await unless_stopped(ssh::open_ssh_master(ssh_invocation(config), helper_paths(config)), stop));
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
    // The loss of any one connection not being rebuilt alone is the loss of
    // the side; so is that of all of them.
    std::optional<Error> lost;
    for (size_t c = 0; c < side.connections() && !lost; ++c)
        if (!side.is_rebuilding(c)) lost = ssh::check_children(side.connection(c));
    if (!lost && side.udp_session) lost = ssh::check_children(*side.udp_session);
    if (!lost && !side.live_session()) lost = Error("all SSH connections lost");
    return lost;
}

// The processes one SSH connection's forwarded streams depend on: while
// they run, an end of stream from the forward is the remote end's.
std::vector<int> session_pidfds(ssh::SshSession& s) { return open_pidfds({s.master.process.pid(), s.helper.pid()}); }

// The side's endpoints for TCP forwarding, each watching its own connection.
std::shared_ptr<EndpointPool> make_endpoint_pool(SshSide& side) {
    std::vector<std::vector<int>> pidfds;
    if (side.session) {
        pidfds.push_back(session_pidfds(*side.session));
        for (auto& more : side.more_sessions) pidfds.push_back(session_pidfds(more));
    }
    return std::make_shared<EndpointPool>(side.endpoints, std::move(pidfds), data_path_executor());
}

// Whether the server still answers over the master's control socket
// `socket` (a copy: the probe may outlive the side's session), within a time
// limit (the connection may be dead without ssh knowing yet); `after` says
// what had the tunnel checked.
asio::awaitable<std::optional<Error>> probe_control_socket(const Config& config, std::filesystem::path socket,
                                                           const char* after) {
    std::optional<Error> lost;
    const std::string command = "true";
    try {
        auto r = co_await with_timeout(ssh::remote_command(ssh_invocation(config), socket, command), kAliveProbeLimit);
        if (!r) lost = Error::format("no answer from the server within {} s after {}",
                                     std::chrono::seconds(kAliveProbeLimit).count(), after);
    } catch (...) {
        lost = Error(fmt::format("check after {}", after), Error::current());
    }
    co_return lost;
}

// After a suspend: the same over a master that is up (the first unless it
// is being rebuilt).
asio::awaitable<std::optional<Error>> probe_ssh_side(const Config& config, SshSide& side) {
    const ssh::SshSession* live = side.live_session();
    if (!live) co_return std::nullopt;
    co_return co_await probe_control_socket(config, live->control_socket(), "a suspend");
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
            Command probe = ssh::ssh_probe_ipv6_command(ssh_invocation(config), session->master);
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
    side.session.emplace(co_await unless_stopped(ssh::open_ssh_master(ssh_invocation(config), helper_paths(config)), stop));
    Ipv6Decision v6 = Ipv6Decision::block;
    auto helper = [&]() -> asio::awaitable<void> { co_await ssh::start_helper(ssh_invocation(config), helper_paths(config), *side.session); };
    auto ipv6 = [&]() -> asio::awaitable<void> { v6 = co_await decide_ipv6(config, &*side.session); };
    auto udp_master = [&]() -> asio::awaitable<void> { co_await open_udp_master(config, side, stop); };
    auto [helper_error, ipv6_error, udp_master_error] =
        co_await (detail::capture(helper()) && detail::capture(ipv6()) && detail::capture(udp_master()));
    for (const std::exception_ptr& e : {helper_error, ipv6_error, udp_master_error})
        if (e) std::rethrow_exception(e);

    auto forward = [&]() -> asio::awaitable<void> { co_await ssh::start_session_forward(ssh_invocation(config), *side.session); };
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

// Everything `up` changes on the host, and the record of it. Each change is
// one method, and each writes the record itself: what must be undone after
// a crash (routes outside the TUN, the kill switch, the DNS change) is in
// the record, marked intended, before it is made, and marked made after.
// Dropped, it undoes DNS first, then the routes, then the kill switch, then
// removes the state record, so that a crash half-way through still leaves a
// record of what remains.
class HostSide {
public:
    explicit HostSide(const Config& config) : config_(config), record_(make_state(config.tun_name, std::nullopt)) {
        routes_.set_recorder([this] { save(); });
        // The record exists before the first change: a crash from here on
        // leaves what `down` needs.
        save();
    }
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;
    ~HostSide() {
        if (!recorded_) return;  // the record (and what it lists) must outlive us
        dns_.restore();
        routes_.cleanup();
        if (kill_switch_) remove_kill_switch(kill_switch_->table);
        remove_state_file(config_.state_dir);
    }

    // Bypass routes keep the SSH connection itself out of the tunnel: one
    // host route per address of the target, through the way the host
    // reaches it now. Recorded as they are added.
    void add_bypass_routes(const ssh::SshTarget& t, Ipv6Decision v6) {
        log::info(log::kMain, "SSH target {}:{} ({} IPv4, {} IPv6)", t.hostname, t.port, t.ipv4_addrs.size(),
                  t.ipv6_addrs.size());
        for (const auto& a : t.ipv4_addrs) add_bypass(a, t.port);
        if (v6 == Ipv6Decision::on)
            for (const auto& a : t.ipv6_addrs) add_bypass(a, t.port);
        remember_sources();
        save();
    }
    // The same for the one address of an external SOCKS5 proxy.
    void add_bypass(const IpAddr& a, uint16_t port) {
        const SocketAddr endpoint(a, port);
        if (std::find(ssh_.begin(), ssh_.end(), endpoint) == ssh_.end()) {
            ssh_.push_back(endpoint);
            update_kill_switch();
        }
        if (std::find(bypassed_.begin(), bypassed_.end(), a) != bypassed_.end()) return;
        routes_.add_bypass_route(a);
        bypassed_.push_back(a);
        save();
    }

    // Excluded networks keep the way the host reaches them now; added
    // before the routes into the TUN, and more specific than those.
    void add_exclusions() {
        for (const IpNet& n : config_.exclude) {
            log::info(log::kMain, "excluding {} from the tunnel", n);
            routes_.add_route_beside_tun(n, RouteRole::bypass);
        }
        save();
    }

    void start_packet_path(Ipv6Decision v6) {
        TunDevice tun = create_tun(tun_settings(config_));
        if (v6 == Ipv6Decision::on) routes_.add_ipv6_addr(config_.tun_addr6, config_.tun_name);
        log::info(log::kMain, "TUN {} is up (mtu {})", config_.tun_name, config_.mtu);
        // The packet path (the stack, its pumps, every forwarded connection
        // and the UDP path) runs on one thread of its own: handing packets
        // and stream data between the threads of the shared pool costs far
        // more than the work itself.
        auto data = data_path_executor();
        stack = netstack::start_stack(data, netstack::make_fd_device(data, tun.release(), {tun.mtu, tun.vnet_hdr}),
                                      netstack::StackSettings{.mtu = config_.mtu, .udp = config_.udp,
                                                              .defer_handshake = true});
        if (config_.udp) {
            udp = std::make_shared<UdpPath>(stack->udp, data, config_.udp_channels);
            udp->start(forwarding);
        }
        asio::co_spawn(data, tcp_accept_loop(stack->tcp, tcp_target, forwarding), asio::detached);
    }

    // Full mode takes everything; split mode the listed networks and the
    // DNS server. IPv6 that the tunnel cannot carry is blocked: all of it in
    // full mode, only the listed IPv6 networks in split mode (the rest of
    // the machine's IPv6 was never asked for and stays as it is). The kill
    // switch comes first, so that no instant of the routes' life is
    // without it.
    void add_tunnel_routes(Ipv6Decision v6) {
        const bool split = config_.mode == TunnelMode::split;
        if (config_.kill_switch == KillSwitchMode::on) install_kill_switch();
        if (split) {
            std::vector<IpNet> into_tun;
            for (const IpNet& n : config_.routes)
                if (n.is_v4() || v6 != Ipv6Decision::block) into_tun.push_back(n);
            routes_.add_split_routes(into_tun, config_.tun_name);
        } else {
            routes_.add_default_route(config_.tun_name);
        }
        if (v6 == Ipv6Decision::on) routes_.add_ipv6_default_route(config_.tun_name);
        if (split && config_.dns_mode == DnsMode::override_)
            for (const IpAddr& server : dns_servers(config_)) routes_.add_host_route(server, config_.tun_name);
        if (v6 == Ipv6Decision::block && split) routes_.block_ipv6_networks(config_.routes);
        else if (v6 == Ipv6Decision::block) routes_.block_ipv6();
        save();
    }

    // Points the resolver at the tunnel's DNS server. The record names the
    // change (and the backup of the resolver file) before the file is
    // rewritten.
    void apply_dns() {
        try {
            dns_ = DnsGuard(corvane::apply_dns(dns_settings(config_), config_.tun_name, [this](const DnsState& planned) {
                dns_intent_ = planned;
                save();
            }));
        } catch (...) {
            dns_intent_.reset();
            throw;
        }
        dns_intent_.reset();
        try {
            save();
        } catch (...) {
            dns_.restore();
            throw;
        }
    }

    // The network changed (or the SSH side is about to be rebuilt): each
    // bypass route corvane owns follows the host's current way out, and
    // the kill switch the current on-link networks. A failure is logged;
    // the next change tries again.
    void follow_network() {
        for (const IpAddr& a : bypassed_) {
            if (!routes_.owns_bypass(a)) continue;
            try {
                routes_.follow_bypass(a, routes_.route_outside_tun(a, config_.tun_name));
            } catch (...) {
                log::warn(log::kRoutes, "bypass route to {}: {}", a, Error::current().one_line());
            }
        }
        if (kill_switch_) {
            auto lan = on_link_networks(config_.tun_name);
            if (lan != lan_) {
                lan_ = std::move(lan);
                try {
                    update_kill_switch();
                } catch (...) {
                    log::warn(log::kRoutes, "kill switch: {}", Error::current().one_line());
                }
            }
        }
    }

    // Whether `gone` holds an address the SSH connections left from: they
    // are dead then, whatever ssh thinks.
    std::optional<IpAddr> lost_source(const std::vector<IpAddr>& gone) const {
        for (const IpAddr& a : gone)
            if (std::find(sources_.begin(), sources_.end(), a) != sources_.end()) return a;
        return std::nullopt;
    }
    // The source addresses the kernel picks for the SSH server now: those of
    // the connections just built.
    void remember_sources() {
        sources_.clear();
        for (const IpAddr& a : bypassed_)
            if (auto src = Routes::source_for(a)) sources_.push_back(*src);
    }

    // While the SSH side is lost: with the kill switch, only loopback and the
    // SSH connections leave (the on-link and excluded networks too with
    // CORVANE_KILL_SWITCH_ALLOW_LAN); the resolver stays pointed at the
    // tunnel's DNS server.
    void hold() {
        if (!kill_switch_ || holding_) return;
        holding_ = true;
        update_kill_switch();
    }
    void release_hold() {
        if (!kill_switch_ || !holding_) return;
        holding_ = false;
        update_kill_switch();
    }

    // Hands the SSH side's transport to the forwarding.
    void attach(SshSide& side) {
        tcp_target->set(make_endpoint_pool(side));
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
    // the kill switch holds and the resolver stays pointed at the tunnel's
    // DNS server, both recorded for `down`: the machine fails closed.
    void undo(bool keep_kill_switch) {
        if (!keep_kill_switch || !kill_switch_) {
            dns_.restore();
            routes_.cleanup();
            if (kill_switch_) remove_kill_switch(kill_switch_->table);
            kill_switch_.reset();
            save_or_warn();
            return;
        }
        try {
            hold();
        } catch (...) {
            log::warn(log::kMain, "kill switch: {}", Error::current().one_line());
        }
        routes_.cleanup();
        save_or_warn();
        // From here on the record is `down`'s: it lists the kill switch and
        // the DNS change, which stay.
        dns_.forget();
        recorded_ = false;
        log::warn(log::kMain,
                  "the kill switch still holds: traffic stays blocked until `sudo corvane down` releases it");
    }

    std::optional<netstack::StackHandles> stack;
    std::shared_ptr<TcpTarget> tcp_target = std::make_shared<TcpTarget>();
    std::shared_ptr<UdpPath> udp;
    ShutdownToken forwarding;

private:
    // Rewrites the state record: the DNS change (or the one about to be
    // made), the routes outside the TUN and the kill switch.
    void save() {
        record_.dns = dns_.state() ? dns_.state() : dns_intent_;
        record_.routes = routes_.outside_tun();
        record_.kill_switch = kill_switch_;
        write_state(config_.state_dir, record_);
        recorded_ = true;
    }
    void save_or_warn() noexcept {
        try {
            save();
        } catch (...) {
            log::warn(log::kMain, "write the state record: {}", Error::current().one_line());
        }
    }

    KillSwitchRules kill_switch_rules() const {
        KillSwitchRules r;
        r.table = kill_switch_table_name(config_.tun_name);
        r.tun = config_.tun_name;
        r.full = config_.mode == TunnelMode::full;
        if (!r.full) {
            r.guarded = config_.routes;
            if (config_.dns_mode == DnsMode::override_)
                r.guarded.push_back(IpNet{config_.dns_server, static_cast<uint8_t>(config_.dns_server.is_v4() ? 32 : 128)});
        }
        r.ssh = ssh_;
        if (!holding_ || config_.kill_switch_allow_lan) {
            r.allowed = lan_;
            r.allowed.insert(r.allowed.end(), config_.exclude.begin(), config_.exclude.end());
        }
        return r;
    }
    void install_kill_switch() {
        lan_ = on_link_networks(config_.tun_name);
        kill_switch_ = KillSwitchRecord{kill_switch_table_name(config_.tun_name), true};
        save();
        apply_kill_switch(kill_switch_rules());
        kill_switch_->intended = false;
        save();
        log::info(log::kRoutes, "kill switch: nftables table inet {}", kill_switch_->table);
    }
    void update_kill_switch() {
        if (kill_switch_) apply_kill_switch(kill_switch_rules());
    }

    const Config& config_;
    Routes routes_;
    DnsGuard dns_;
    std::optional<DnsState> dns_intent_;
    std::optional<KillSwitchRecord> kill_switch_;
    bool holding_ = false;
    std::vector<IpNet> lan_;
    std::vector<SocketAddr> ssh_;
    State record_;
    bool recorded_ = false;
    std::vector<IpAddr> bypassed_;
    std::vector<IpAddr> sources_;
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

// A stream that ran this long before it was lost restarts after the first
// delay again; one lost sooner waits twice as long as before.
constexpr auto kStreamStable = 30s;

// Starts a gateway in each stream of `down` whose backoff has passed; those
// that failed or wait stay there for the next try.
asio::awaitable<void> restart_streams(const Config& config, HostSide& host, SshSide& side,
                                      std::vector<size_t>& down) {
    std::vector<size_t> still_down;
    for (size_t stream : down) {
        auto& r = side.stream_restarts[stream];
        const auto now = std::chrono::steady_clock::now();
        if (!r.pending) {
            r.pending = true;
            const bool flapping = r.up_since && now - *r.up_since < kStreamStable;
            r.delay = flapping ? std::min<std::chrono::steady_clock::duration>(r.delay * 2, kReconnectMaxDelay)
                               : std::chrono::steady_clock::duration(kReconnectFirstDelay);
            r.next = now + r.delay;
        }
        if (now < r.next) {
            still_down.push_back(stream);
            continue;
        }
        log::info(log::kMain, "restarting UDP gateway stream {}", stream);
        std::optional<udpgw::UdpGateway> gw;
        try {
            gw.emplace(co_await start_gateway(config, side));
        } catch (...) {
            log::warn(log::kMain, "restart UDP gateway stream {}: {}", stream, Error::current().one_line());
        }
        if (!gw) {
            r.next = std::chrono::steady_clock::now() + r.delay;
            r.delay = std::min<std::chrono::steady_clock::duration>(r.delay * 2, kReconnectMaxDelay);
            still_down.push_back(stream);
            continue;
        }
        r.pending = false;
        r.up_since = std::chrono::steady_clock::now();
        host.udp->install(stream, std::move(*gw));
        log::info(log::kMain, "UDP gateway stream {} is up again", stream);
    }
    down = std::move(still_down);
}

// Network changes come in bursts (an address goes, a link, a route, a new
// address and route come): they are acted on once a tick passes without a
// new one.
class NetSettle {
public:
    explicit NetSettle(NetWatch* watch) : watch_(watch) {}
    // The changes of a burst that has ended, once.
    std::optional<NetChange> settled() {
        if (!watch_) return std::nullopt;
        NetChange c = watch_->take();
        if (c.any) {
            pending_.merge(c);
            return std::nullopt;
        }
        if (!pending_.any) return std::nullopt;
        return std::exchange(pending_, NetChange{});
    }

private:
    NetWatch* watch_;
    NetChange pending_;
};

// The host's network changed under a running tunnel: the bypass routes
// follow it; an address the SSH connections used that is gone means they
// are lost; a new way out (a default route, a link up or down) has the
// server probed at once rather than after the keepalive timeout.
// While the probe is out, the network goes on changing (a link that went
// down comes back): the bypass routes keep following it, so that the
// probe's answer can come back the new way.
asio::awaitable<std::optional<Error>> follow_network_change(const Config& config, HostSide& host, SshSide& side,
                                                            NetChange change, NetSettle& net) {
    for (;;) {
        host.follow_network();
        if (auto gone = host.lost_source(change.addresses_gone))
            co_return Error::format("the address {} the SSH connection left from is gone", *gone);
        const ssh::SshSession* live = side.live_session();
        if (!change.uplink || !live) co_return std::nullopt;
        log::info(log::kMain, "the network changed; checking the tunnel");
        struct Probe {
            std::atomic<bool> done{false};
            std::optional<Error> lost;
        };
        auto probe = std::make_shared<Probe>();
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, probe_control_socket(config, live->control_socket(), "a network change"),
                       [probe](std::exception_ptr e, std::optional<Error> lost) {
                           if (e) lost = Error("check after a network change");
                           probe->lost = std::move(lost);
                           probe->done.store(true, std::memory_order_release);
                       });
        asio::steady_timer timer(ex);
        std::optional<NetChange> more;
        while (!probe->done.load(std::memory_order_acquire)) {
            co_await tick(timer);
            if (auto c = net.settled()) {
                host.follow_network();
                if (auto gone = host.lost_source(c->addresses_gone))
                    co_return Error::format("the address {} the SSH connection left from is gone", *gone);
                if (more) more->merge(*c);
                else more = std::move(c);
            }
        }
        if (probe->lost) co_return probe->lost;
        // The server answered; a change during the probe is checked again.
        if (!more) co_return std::nullopt;
        change = std::move(*more);
    }
}

// With several SSH connections and reconnect on, a lost connection is
// rebuilt alone (with backoff) while the others carry the new TCP
// connections; only its own connections were reset (by its carrier). The
// UDP gateway streams that rode on a lost first connection are restarted on
// a live one by the streams' own restart. The first connection is rebuilt
// alone only while another one is up (they are checked in order, so a side
// lost whole is reconnected whole); a separate UDP master's loss stays the
// loss of the side.
asio::awaitable<void> rebuild_lost_connections(const Config& config, HostSide& host, SshSide& side,
                                               const StopSignals& stop) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t c = 0; c < side.connections(); ++c) {
        if (side.is_rebuilding(c)) continue;
        auto e = ssh::check_children(side.connection(c));
        if (!e) continue;
        if (c == 0) {
            bool others_up = false;
            for (size_t k = 1; k < side.connections() && !others_up; ++k)
                others_up = !side.is_rebuilding(k) && !ssh::check_children(side.connection(k));
            if (!others_up) continue;
        }
        log::error(log::kMain, "SSH connection {} of {} lost: {}; rebuilding it", c + 1, side.connections(),
                   e->one_line());
        if (auto pool = host.tcp_target->get()) asio::post(data_path_executor(), [pool, c] { pool->lose(c); });
        co_await side.connection(c).shutdown();
        side.rebuilding.push_back({c, now, kReconnectFirstDelay});
    }
    for (auto& r : side.rebuilding) {
        if (r.next > now || stop.signal()) continue;
        std::optional<ssh::SshSession> fresh;
        try {
            fresh.emplace(co_await unless_stopped(ssh::start_ssh_session(ssh_invocation(config), helper_paths(config)), stop));
        } catch (...) {
            if (!stop.signal())
                log::warn(log::kMain, "rebuild SSH connection {}: {}; next in {} s", r.index + 1,
                          Error::current().one_line(),
                          std::chrono::duration_cast<std::chrono::seconds>(r.delay).count());
        }
        if (!fresh) {
            r.next = std::chrono::steady_clock::now() + r.delay;
            r.delay = std::min<std::chrono::steady_clock::duration>(r.delay * 2, kReconnectMaxDelay);
            continue;
        }
        side.endpoints[r.index] = fresh->socks();
        if (auto pool = host.tcp_target->get())
            asio::post(data_path_executor(), [pool, i = r.index, ep = fresh->socks(),
                                              fds = session_pidfds(*fresh)]() mutable {
                pool->replace(i, std::move(ep), std::move(fds));
            });
        side.connection(r.index) = std::move(*fresh);
        log::info(log::kMain, "SSH connection {} is up again", r.index + 1);
        r.index = SIZE_MAX;
    }
    std::erase_if(side.rebuilding, [](const SshSide::Rebuild& r) { return r.index == SIZE_MAX; });
}

// Waits for a stop signal (nothing) or the loss of the SSH side (its cause).
// A lost UDP gateway stream alone is logged by the UDP path (the other
// streams carry on); with reconnect on it is restarted here, in its place.
asio::awaitable<std::optional<Error>> wait_step(const Config& config, HostSide& host, SshSide& side,
                                                const StopSignals& stop, NetWatch* watch) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    SuspendWatch suspend;
    NetSettle net(watch);
    std::vector<size_t> streams_down;
    for (unsigned n = 0;; ++n) {
        if (stop.signal()) co_return std::nullopt;
        if (suspend.woke()) {
            if (auto e = co_await probe_ssh_side(config, side)) co_return e;
        }
        if (auto change = net.settled()) {
            if (auto e = co_await follow_network_change(config, host, side, std::move(*change), net)) co_return e;
        }
        if (n % kChecksEvery == 0) {
            if (config.reconnect == ReconnectMode::on) co_await rebuild_lost_connections(config, host, side, stop);
            if (auto e = check_ssh_side(side)) co_return e;
            if (host.udp)
                for (size_t lost : host.udp->take_losses()) streams_down.push_back(lost);
            if (!streams_down.empty() && config.reconnect == ReconnectMode::on)
                co_await restart_streams(config, host, side, streams_down);
        }
        co_await tick(timer);
    }
}

// Sleeps for `d` unless a stop signal comes first, or a change of the
// network (which may be what the last attempt lacked) ends the burst of
// changes it belongs to: then true.
asio::awaitable<bool> sleep_unless_network(std::chrono::steady_clock::duration d, const StopSignals& stop,
                                           NetWatch* watch) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    NetSettle net(watch);
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stop.signal() && std::chrono::steady_clock::now() < end) {
        if (net.settled()) co_return true;
        co_await tick(t);
    }
    co_return false;
}

// Rebuilds the SSH side until it is up (true) or a signal asks for the end
// (false). The host side stays in place meanwhile, so nothing leaks.
asio::awaitable<bool> reconnect_step(const Config& config, HostSide& host, SshSide& side, Ipv6Decision v6,
                                     const StopSignals& stop, NetWatch* watch) {
    auto delay = std::chrono::steady_clock::duration(kReconnectFirstDelay);
    for (unsigned attempt = 1;; ++attempt) {
        if (stop.signal()) co_return false;
        log::info(log::kMain, "reconnecting (attempt {})", attempt);
        std::optional<SshSide> fresh;
        try {
            // The way to the server as the network is now, before ssh
            // tries it.
            host.follow_network();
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
        if (co_await sleep_unless_network(delay, stop, watch)) {
            log::info(log::kMain, "the network changed; reconnecting at once");
            delay = kReconnectFirstDelay;
            continue;
        }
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
    if (config.socks) host.add_bypass(config.socks->ip, config.socks->port);
    if (side.session) host.add_bypass_routes(side.session->target, v6);
    if (!config.exclude.empty()) host.add_exclusions();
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

    // Wait, and reconnect while that is asked for. The host's network is
    // watched from here on (the changes above were ours).
    std::optional<NetWatch> watch;
    try {
        watch.emplace(config.tun_name);
    } catch (...) {
        log::warn(log::kMain, "cannot watch the network: {}; bypass routes will not follow it",
                  Error::current().one_line());
    }
    NetWatch* net = watch ? &*watch : nullptr;
    std::optional<Error> lost;
    for (;;) {
        lost = co_await wait_step(config, host, side, stop, net);
        if (!lost) break;
        if (config.reconnect == ReconnectMode::off) break;
        log::error(log::kMain, "tunnel lost: {}; reconnecting", lost->one_line());
        live.lost(lost->one_line());
        host.detach();
        try {
            host.hold();
        } catch (...) {
            log::warn(log::kMain, "kill switch: {}", Error::current().one_line());
        }
        co_await shut_down_ssh_side(side);
        lost.reset();
        if (!co_await reconnect_step(config, host, side, v6, stop, net)) break;
        live.back();
        try {
            host.release_hold();
        } catch (...) {
            log::warn(log::kMain, "kill switch: {}", Error::current().one_line());
        }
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
