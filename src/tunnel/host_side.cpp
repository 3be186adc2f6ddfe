#include "tunnel/host_side.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "host/tun.hpp"
#include "tunnel/settings.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long teardown waits for the UDP gateway streams' ssh processes to be
// reaped on the first lane (where they run), so that none outlives us as a
// zombie.
constexpr auto kGatewayReapLimit = 2s;
// Time for the RSTs of the reset connections to reach the TUN.
constexpr auto kResetFlush = 50ms;

}  // namespace

asio::any_io_executor packet_path_executor() {
    static asio::io_context& ctx = start_context_threads(1);
    return ctx.get_executor();
}

HostSide::HostSide(const Config& config) : config_(config), record_(make_state(config.tun_name, std::nullopt)) {
    routes_.set_recorder([this] { save(); });
    // The record exists before the first change: a crash from here on
    // leaves what `down` needs.
    save();
}

HostSide::~HostSide() {
    if (!recorded_) return;  // the record (and what it lists) must outlive us
    dns_.restore();
    routes_.cleanup();
    if (kill_switch_) remove_kill_switch(kill_switch_->table);
    remove_state_file(config_.state_dir);
}

void HostSide::add_bypass_routes(const Bypass& t, Ipv6Decision v6) {
    if (!t.ssh_hostname) {
        // The one address of an external SOCKS5 proxy.
        for (const auto& a : t.ipv4) add_bypass(a, t.port);
        for (const auto& a : t.ipv6) add_bypass(a, t.port);
        return;
    }
    log::info(log::kMain, "SSH target {}:{} ({} IPv4, {} IPv6)", *t.ssh_hostname, t.port, t.ipv4.size(),
              t.ipv6.size());
    for (const auto& a : t.ipv4) add_bypass(a, t.port);
    if (v6 == Ipv6Decision::on)
        for (const auto& a : t.ipv6) add_bypass(a, t.port);
    remember_sources();
    save();
}

void HostSide::add_bypass(const IpAddr& a, uint16_t port) {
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

void HostSide::add_exclusions() {
    if (config_.exclude.empty()) return;
    for (const IpNet& n : config_.exclude) {
        log::info(log::kMain, "excluding {} from the tunnel", n);
        routes_.add_route_beside_tun(n, RouteRole::bypass);
    }
    save();
}

void HostSide::start_packet_path(Ipv6Decision v6) {
    TunDevice tun = create_tun(tun_settings(config_));
    if (v6 == Ipv6Decision::on) routes_.add_ipv6_addr(config_.tun_addr6, config_.tun_name);
    log::info(log::kMain, "TUN {} is up (mtu {})", config_.tun_name, config_.mtu);
    // The packet path runs on lanes, one per queue of the TUN, each on one
    // thread of its own (the first on packet_path_executor(), where the UDP
    // gateway streams' tasks run): handing packets and stream data between
    // the threads of a shared pool costs far more than the work itself.
    const netstack::DeviceCapabilities caps{tun.mtu, tun.vnet_hdr};
    lanes_ = std::make_shared<PacketPath>(packet_path_executor(), tun.release_queues(), caps,
                                          netstack::StackSettings{.mtu = config_.mtu, .udp = config_.udp,
                                                                  .defer_handshake = true},
                                          config_.udp_channels);
    lanes_->start(forwarding_);
}

// Full mode takes everything; split mode the listed networks and the DNS
// server. IPv6 that the tunnel cannot carry is blocked: all of it in full
// mode, only the listed IPv6 networks in split mode (the rest of the
// machine's IPv6 was never asked for and stays as it is). The kill switch
// comes first, so that no instant of the routes' life is without it.
void HostSide::add_tunnel_routes(Ipv6Decision v6) {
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
void HostSide::apply_dns() {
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

// The network changed (or the transport is about to be rebuilt): each
// bypass route corvane owns follows the host's current way out, and the
// kill switch the current on-link networks. A failure is logged; the next
// change tries again.
void HostSide::follow_network() {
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

// Whether `gone` holds an address the SSH connections left from: they are
// dead then, whatever ssh thinks.
std::optional<IpAddr> HostSide::lost_source(const std::vector<IpAddr>& gone) const {
    for (const IpAddr& a : gone)
        if (std::find(sources_.begin(), sources_.end(), a) != sources_.end()) return a;
    return std::nullopt;
}

// The source addresses the kernel picks for the SSH server now: those of
// the connections just built.
void HostSide::remember_sources() {
    sources_.clear();
    for (const IpAddr& a : bypassed_)
        if (auto src = Routes::source_for(a)) sources_.push_back(*src);
}

// While the transport is lost: with the kill switch, only loopback and the
// SSH connections leave (the on-link and excluded networks too with
// CORVANE_KILL_SWITCH_ALLOW_LAN); the resolver stays pointed at the
// tunnel's DNS server.
void HostSide::hold() {
    if (!kill_switch_ || holding_) return;
    holding_ = true;
    update_kill_switch();
}
void HostSide::release_hold() {
    if (!kill_switch_ || !holding_) return;
    holding_ = false;
    update_kill_switch();
}

// Hands the transport to the forwarding.
void HostSide::attach(TransportSnapshot snapshot) { lanes_->attach(std::move(snapshot)); }

// The transport is gone: new connections are refused, datagrams dropped,
// and every connection that rode on it is reset.
void HostSide::detach() {
    if (lanes_) lanes_->detach();
}

// One endpoint's connection was lost (its connections are reset) or is
// back with a new endpoint; the others are untouched.
void HostSide::lose_endpoint(size_t index) {
    if (lanes_) lanes_->lose_endpoint(index);
}
void HostSide::replace_endpoint(size_t index, RebuiltEndpoint fresh) {
    if (lanes_) lanes_->replace_endpoint(index, std::move(fresh));
}

void HostSide::install_udp_stream(size_t stream, udpgw::UdpGateway gateway) {
    if (lanes_) lanes_->install_udp_stream(stream, std::move(gateway));
}
asio::awaitable<std::vector<size_t>> HostSide::take_udp_losses() {
    if (!lanes_ || !lanes_->udp()) co_return std::vector<size_t>{};
    // Cleared before the losses are read: one that comes after rings again.
    if (udp_bell_) udp_bell_->close();
    co_return co_await lanes_->take_udp_losses();
}

asio::awaitable<void> HostSide::udp_lost() {
    if (!lanes_ || !lanes_->udp()) {
        ShutdownToken never;
        co_await never.wait();  // until cancelled
        co_return;
    }
    if (!udp_bell_) {
        // The UDP path keeps what it lost before it was asked, and tells at
        // once then. What it posts holds the bell weakly: a loss after the
        // host side is gone reaches nobody.
        auto ex = co_await asio::this_coro::executor;
        udp_bell_ = std::make_shared<Latch>(ex);
        lanes_->on_udp_loss([ex, bell = std::weak_ptr<Latch>(udp_bell_)] {
            asio::post(ex, [bell] {
                if (auto b = bell.lock()) b->open();
            });
        });
    }
    co_await udp_bell_->wait();
}

// The orderly end of forwarding, before the host changes are undone.
asio::awaitable<void> HostSide::stop_forwarding() {
    forwarding_.cancel();
    if (lanes_) co_await lanes_->stop(kGatewayReapLimit);
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(kResetFlush);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Summed over the lanes.
LiveSources HostSide::live_sources() const {
    LiveSources s;
    if (auto lanes = lanes_) {
        s.bytes_in = [lanes] { return lanes->totals().bytes_in; };
        s.bytes_out = [lanes] { return lanes->totals().bytes_out; };
        s.tcp_connections = [lanes] { return lanes->totals().tcp_connections; };
        if (lanes->udp()) s.udp_flows = [lanes] { return lanes->udp_flows(); };
    }
    return s;
}

// Undoes every host change. After a lost tunnel with the kill switch on,
// the kill switch holds and the resolver stays pointed at the tunnel's DNS
// server, both recorded for `down`: the machine fails closed.
void HostSide::undo(bool keep_kill_switch) {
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
    // From here on the record is `down`'s: it lists the kill switch and the
    // DNS change, which stay.
    dns_.forget();
    recorded_ = false;
    log::warn(log::kMain, "the kill switch still holds: traffic stays blocked until `sudo corvane down` releases it");
}

// Rewrites the state record: the DNS change (or the one about to be made),
// the routes outside the TUN and the kill switch.
void HostSide::save() {
    record_.dns = dns_.state() ? dns_.state() : dns_intent_;
    record_.routes = routes_.outside_tun();
    record_.kill_switch = kill_switch_;
    write_state(config_.state_dir, record_);
    recorded_ = true;
}
void HostSide::save_or_warn() noexcept {
    try {
        save();
    } catch (...) {
        log::warn(log::kMain, "write the state record: {}", Error::current().one_line());
    }
}

KillSwitchRules HostSide::kill_switch_rules() const {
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
void HostSide::install_kill_switch() {
    lan_ = on_link_networks(config_.tun_name);
    kill_switch_ = KillSwitchRecord{kill_switch_table_name(config_.tun_name), true};
    save();
    apply_kill_switch(kill_switch_rules());
    kill_switch_->intended = false;
    save();
    log::info(log::kRoutes, "kill switch: nftables table inet {}", kill_switch_->table);
}
void HostSide::update_kill_switch() {
    if (kill_switch_) apply_kill_switch(kill_switch_rules());
}

}  // namespace corvane
