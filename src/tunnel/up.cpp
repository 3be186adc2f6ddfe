// `up`: brings the tunnel up in order, waits in the foreground for a signal
// or the loss of the SSH side, and tears down in a fixed order. Everything
// that touches the host is owned by an object that undoes it when dropped,
// so a failure at any step leaves nothing behind.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "host/dns.hpp"
#include "host/routes.hpp"
#include "host/tun.hpp"
#include "netstack/stack.hpp"
#include "ssh/argv.hpp"
#include "ssh/session.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/preflight.hpp"
#include "tunnel/state.hpp"
#include "udpgw/gateway.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

enum class Ipv6Decision { on, off, block };

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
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
            probe.in = probe.out = probe.err = Stdio::null;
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

// Full mode takes everything; split mode the listed networks and the DNS
// server. IPv6 that the tunnel cannot carry is blocked: all of it in full
// mode, only the listed IPv6 networks in split mode (the rest of the
// machine's IPv6 was never asked for and stays as it is).
void add_routes_into_tun(Routes& routes, const Config& config, Ipv6Decision v6) {
    const bool split = config.mode == TunnelMode::split;
    if (split) {
        std::vector<IpNet> into_tun;
        for (const IpNet& n : config.routes)
            if (n.is_v4() || v6 != Ipv6Decision::block) into_tun.push_back(n);
        routes.add_split_routes(into_tun, config.tun_name);
    } else {
        routes.add_default_route(config.tun_name);
    }
    if (v6 == Ipv6Decision::on) routes.add_ipv6_default_route(config.tun_name);
    else if (v6 == Ipv6Decision::block && split) routes.block_ipv6_networks(config.routes);
    else if (v6 == Ipv6Decision::block) routes.block_ipv6();
    if (split && config.dns_mode == DnsMode::override_) routes.add_host_route(config.dns_server, config.tun_name);
}

// A single-threaded context that lives until the process ends.
asio::any_io_executor data_path_executor() {
    static asio::io_context* ctx = [] {
        auto* c = new asio::io_context(1);
        std::thread([c] {
            auto guard = asio::make_work_guard(*c);
            c->run();
        }).detach();
        return c;
    }();
    return ctx->get_executor();
}

}  // namespace

asio::awaitable<void> run_up(const Config& config) {
    check_running_as_root();
    auto ex = co_await asio::this_coro::executor;
    raise_open_file_limit(log::kMain);

    // Signals are caught from the start, so that an interrupted bring-up
    // still undoes what it did: each step checks for one before it begins.
    asio::signal_set signals(ex);
    for (int s : {SIGTERM, SIGHUP, SIGINT}) {
        boost::system::error_code ec;
        signals.add(s, ec);
        if (ec) throw Error(fmt::format("{} handler", signal_name(s)));
    }
    // The first signal is remembered; the steps and the wait below look at it.
    auto pending = std::make_shared<std::atomic<int>>(0);
    signals.async_wait([pending](const boost::system::error_code& ec, int sig) {
        if (!ec) pending->store(sig);
    });
    auto check_interrupted = [&] {
        if (int sig = pending->load()) throw Error::format("interrupted by {} during bring-up", signal_name(sig));
    };

    // 1. Single instance.
    // A dead instance's record is cleared, its DNS change undone first so
    // that its backup of the resolver file is not lost to the next backup.
    check_no_running_instance(config.state_dir);
    check_identity_file(config);
    check_tun_name_free(config.tun_name);


    // 3. The SOCKS5 endpoint.
    std::optional<ssh::SshSession> session;
    SocketAddr endpoint;
    if (config.socks) {
        if (config.udp)
            throw Error("UDP gateway needs the built-in SSH tunnel; set CORVANE_UDP=false with CORVANE_SOCKS");
        co_await check_external_socks(*config.socks);
        log::info(log::kMain, "using external SOCKS5 {}", *config.socks);
        endpoint = *config.socks;
    } else {
        session.emplace(co_await ssh::start_ssh_session(config));
        endpoint = session->endpoint;
    }
    // 4.
    log::info(log::kMain, "SOCKS5 endpoint: {}", endpoint);
    check_interrupted();

    // 5.
    Ipv6Decision v6 = co_await decide_ipv6(config, session ? &*session : nullptr);
    check_interrupted();

    // 6. Bypass routes keep the SSH connection (or the connections to an
    // external proxy) itself out of the tunnel.
    Routes routes;
    if (config.socks) routes.add_bypass_route(config.socks->ip);
    if (session) {
        const auto& t = session->target;
        log::info(log::kMain, "SSH target {}:{} ({} IPv4, {} IPv6)", t.hostname, t.port, t.ipv4_addrs.size(),
                  t.ipv6_addrs.size());
        for (const auto& a : t.ipv4_addrs) routes.add_bypass_route(a);
        if (v6 == Ipv6Decision::on)
            for (const auto& a : t.ipv6_addrs) routes.add_bypass_route(a);
    }
    // Excluded networks keep the way the host reaches them now; added
    // before the routes into the TUN, and more specific than those.
    for (const IpNet& n : config.exclude) {
        log::info(log::kMain, "excluding {} from the tunnel", n);
        routes.add_route_beside_tun(n);
    }
    check_interrupted();

    // 7. UDP gateway.
    std::optional<udpgw::UdpGateway> gateway;
    if (config.udp) {
        // (Kept out of the co_await expression: g++ 12 destroys temporaries
        // of a conditional inside co_await twice.)
        const ssh::SshMaster* master = nullptr;
        std::string helper_path;
        if (session) {
            master = &session->master;
            helper_path = session->remote_helper_path;
        }
        gateway.emplace(co_await udpgw::start_udp_gateway(config, master, helper_path, data_path_executor()));
    }
    check_interrupted();

    // 8. TUN.
    TunDevice tun = create_tun(config);
    if (v6 == Ipv6Decision::on) routes.add_ipv6_addr(config.tun_addr6, config.tun_name);
    log::info(log::kMain, "TUN {} is up (mtu {})", config.tun_name, config.mtu);

    // 9. Packet stack and pumps.
    // The packet path (the stack, its pumps, every forwarded connection and
    // the UDP dispatcher) runs on one thread of its own: handing packets and
    // stream data between the threads of the shared pool costs far more
    // than the work itself.
    auto data = data_path_executor();
    netstack::StackHandles stack =
        netstack::start_stack(data, std::move(tun), netstack::StackSettings{config.mtu, config.udp});

    // 10-12. Forwarding.
    ShutdownToken token;
    auto gateway_gone = std::make_shared<std::atomic<bool>>(!config.udp);
    if (config.udp) {
        asio::co_spawn(data, udp_dispatcher(stack.udp, std::move(*gateway), token, gateway_gone), asio::detached);
        gateway.reset();
    }
    asio::co_spawn(data, tcp_accept_loop(stack.tcp, endpoint, token), asio::detached);
    check_interrupted();

    // 13. Routes into the TUN.
    add_routes_into_tun(routes, config, v6);
    check_interrupted();

    // 14. DNS.
    DnsGuard dns(apply_dns(config, config.tun_name));

    // 15. State file.
    {
        State st = make_state(config.tun_name, dns.state());
        try {
            write_state(config.state_dir, st);
        } catch (...) {
            dns.restore();
            throw;
        }
    }
    // 16.
    log::info(log::kMain, "tunnel is up");
    notify_service_manager(kNotifyReady);

    // 17. Wait for a signal or the loss of the SSH side.
    // Signals are noticed within 100 ms; the SSH side is checked once a
    // second, the first time at once.
    std::optional<Error> lost;
    {
        asio::steady_timer tick(ex);
        for (unsigned n = 0;; ++n) {
            if (int sig = pending->load()) {
                log::info(log::kMain, "{}; shutting down", signal_name(sig));
                break;
            }
            if (session && n % 10 == 0) {
                if (auto e = ssh::check_children(*session)) {
                    log::error(log::kMain, "tunnel lost: {}", e->one_line());
                    lost = std::move(e);
                    break;
                }
            }
            tick.expires_after(100ms);
            co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // 18. Teardown. Further signals stay caught (and ignored) by the still
    // installed handlers, so nothing interrupts this.
    signals.async_wait([](const boost::system::error_code&, int) {});
    notify_service_manager(kNotifyStopping);
    token.cancel();
    {
        // The UDP gateway's ssh process is killed and reaped on the packet
        // path's thread; wait for that (briefly) so that it does not outlive
        // this process as a zombie.
        asio::steady_timer t(ex);
        for (int i = 0; i < 200 && !gateway_gone->load(); ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    dns.restore();
    remove_state_file(config.state_dir);
    routes.cleanup();
    if (session) co_await session->shutdown();
    if (lost) throw *lost;
}

}  // namespace corvane
