// Everything `up` changes on the host, and the record of it: the TUN and
// the packet path behind it, the routes, the kill switch, DNS. Each change
// is one method, and each writes the record itself: what must be undone
// after a crash (routes outside the TUN, the kill switch, the DNS change)
// is in the record, marked intended, before it is made, and marked made
// after. Dropped, it undoes DNS first, then the routes, then the kill
// switch, then removes the state record, so that a crash half-way through
// still leaves a record of what remains.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/cancel.hpp"
#include "core/latch.hpp"
#include "host/dns.hpp"
#include "host/kill_switch.hpp"
#include "host/routes.hpp"
#include "netstack/stack.hpp"
#include "tunnel/lane.hpp"
#include "tunnel/live_status.hpp"
#include "tunnel/state.hpp"
#include "tunnel/supervisor.hpp"

namespace corvane {

// The first lane's single-threaded context, which lives until the process
// ends: its stack, pumps and forwarding, and the UDP gateway streams' tasks
// run there.
boost::asio::any_io_executor packet_path_executor();

class HostSide final : public HostOps {
public:
    explicit HostSide(const Config& config);
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;
    ~HostSide() override;

    // Bypass routes keep the transport's own connections out of the tunnel:
    // one host route per address of the SSH target (or the proxy), through
    // the way the host reaches it now. Recorded as they are added.
    void add_bypass_routes(const Bypass& bypass, Ipv6Decision v6) override;
    // Excluded networks keep the way the host reaches them now; added
    // before the routes into the TUN, and more specific than those.
    void add_exclusions() override;
    void start_packet_path(Ipv6Decision v6) override;
    void add_tunnel_routes(Ipv6Decision v6) override;
    void apply_dns() override;
    void follow_network() override;
    std::optional<IpAddr> lost_source(const std::vector<IpAddr>& gone) const override;
    void hold() override;
    void release_hold() override;

    void attach(TransportSnapshot snapshot) override;
    void detach() override;
    void lose_endpoint(size_t index) override;
    void replace_endpoint(size_t index, RebuiltEndpoint fresh) override;
    void install_udp_stream(size_t stream, udpgw::UdpGateway gateway) override;
    boost::asio::awaitable<std::vector<size_t>> take_udp_losses() override;
    boost::asio::awaitable<void> udp_lost() override;
    boost::asio::awaitable<void> stop_forwarding() override;
    void undo(bool keep_kill_switch) override;

    // What `status -v` reads of the packet path, once a second.
    LiveSources live_sources() const;

private:
    void add_bypass(const IpAddr& a, uint16_t port);
    void remember_sources();
    void save();
    void save_or_warn() noexcept;
    KillSwitchRules kill_switch_rules() const;
    void install_kill_switch();
    void update_kill_switch();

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

    // The packet path.
    std::shared_ptr<PacketPath> lanes_;
    ShutdownToken forwarding_;
    // Rung (by a post from the first lane) when a UDP stream was lost; it
    // lives on the supervisor's context, made by the first udp_lost().
    // Open from a UDP stream's loss until the losses are taken: a loss that
    // comes while the supervisor is busy elsewhere completes its next wait
    // at once. On the supervisor's context; the first lane reaches it by
    // posting there.
    std::shared_ptr<Latch> udp_bell_;
};

}  // namespace corvane
