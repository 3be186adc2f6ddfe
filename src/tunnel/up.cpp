// `up`: the checks before anything changes, then the supervisor
// (supervisor.hpp) over the host side (host_side.hpp) and the transport the
// configuration names (the built-in SSH connections, or the user's own
// SOCKS5 proxy), on a single-threaded context of its own. Everything that
// touches the host is owned by an object that undoes it when dropped, so a
// failure at any step leaves nothing behind.
#include <signal.h>

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "host/net_watch.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/dns_probe.hpp"
#include "tunnel/host_side.hpp"
#include "tunnel/live_status.hpp"
#include "tunnel/preflight.hpp"
#include "tunnel/proxy_transport.hpp"
#include "tunnel/ssh_transport.hpp"
#include "tunnel/supervisor.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// SIGINT, SIGTERM and SIGHUP, caught from the start: the first one asks
// the end (cancels the stop's token, which every waiting step races), so a
// signal takes effect at once and an interrupted bring-up still undoes what
// it did. Later signals stay caught (and ignored) until the process ends.
class StopSignals {
public:
    explicit StopSignals(asio::any_io_executor ex) : set_(ex) {
        for (int s : {SIGTERM, SIGHUP, SIGINT}) {
            boost::system::error_code ec;
            set_.add(s, ec);
            if (ec) throw Error(fmt::format("{} handler", signal_name(s)));
        }
        wait_next();
    }

    Stop stop;

private:
    void wait_next() {
        set_.async_wait([this, stop = stop](const boost::system::error_code& ec, int s) mutable {
            if (ec) return;
            stop.request(s);
            wait_next();
        });
    }
    asio::signal_set set_;
};

// The whole of `up`, on the supervisor's context.
asio::awaitable<void> up_on_control_context(const Config& config) {
    check_running_as_root();
    auto ex = co_await asio::this_coro::executor;
    raise_open_file_limit(log::kMain);
    StopSignals signals(ex);
    const Stop& stop = signals.stop;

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

    std::unique_ptr<Connector> connector = config.socks ? make_proxy_connector(*config.socks, config.ipv6)
                                                        : make_ssh_connector(config, packet_path_executor());
    SupervisorSettings settings;
    settings.reconnect = config.reconnect == ReconnectMode::on;
    settings.kill_switch = config.kill_switch == KillSwitchMode::on;
    Supervisor supervisor(host, *connector, stop, settings);
    co_await supervisor.bring_up();
    notify_service_manager(kNotifyReady);
    const Bypass bypass = supervisor.transport().bypass();
    LiveReporter live(config, bypass.ssh_hostname ? bypass.port : 0, host.live_sources());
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
    std::unique_ptr<NetSource> net = watch ? make_net_source(*watch) : nullptr;
    std::optional<Error> lost =
        co_await supervisor.run(net.get(), SupervisorEvents{[&](const std::string& cause) { live.lost(cause); },
                                                            [&] { live.back(); }});
    if (int sig = stop.signal()) log::info(log::kMain, "{}; shutting down", signal_name(sig));
    notify_service_manager(kNotifyStopping);

    // Teardown: applications are told first (RST), then the host changes
    // are undone, then the transport ends.
    co_await supervisor.tear_down(lost);
    if (lost) throw Error("tunnel lost", *lost);
}

}  // namespace

// The supervisor's waits race each other (the stop, a loss, a change of
// the network); a race cancels its losers from the thread that ran the
// winner, so they all run on one thread: a context of their own.
asio::awaitable<void> run_up(const Config& config) {
    static asio::io_context& control = start_context_threads(1);
    co_await asio::co_spawn(control.get_executor(), up_on_control_context(config), asio::use_awaitable);
}

}  // namespace corvane
