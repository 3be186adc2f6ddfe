// The supervisor of `up`: bring-up, wait, reconnect and teardown as named
// steps over the host side (everything the tunnel changes on this machine,
// which lives for the whole tunnel) and a transport (what carries its
// traffic, torn down and rebuilt under it, as a network device outlives the
// link it is bound to). It runs on one single-threaded context, so each of
// its waits is a plain race of what can end it (the stop, a loss, a change
// of the network, the next retry); both halves are reached through the
// narrow interfaces below, so that tests drive it with fakes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/addr.hpp"
#include "core/error.hpp"
#include "host/net_watch.hpp"
#include "tunnel/transport.hpp"

namespace corvane {

// What the supervisor does to the host, one method per change; the host
// side keeps its record of them itself.
class HostOps {
public:
    virtual ~HostOps() = default;
    virtual void add_bypass_routes(const Bypass& bypass, Ipv6Decision v6) = 0;
    virtual void add_exclusions() = 0;
    virtual void start_packet_path(Ipv6Decision v6) = 0;
    virtual void add_tunnel_routes(Ipv6Decision v6) = 0;
    virtual void apply_dns() = 0;
    virtual void follow_network() = 0;
    virtual std::optional<IpAddr> lost_source(const std::vector<IpAddr>& gone) const = 0;
    virtual void hold() = 0;
    virtual void release_hold() = 0;
    // The packet path's side of the transport.
    virtual void attach(TransportSnapshot snapshot) = 0;
    virtual void detach() = 0;
    virtual void lose_endpoint(size_t index) = 0;
    virtual void replace_endpoint(size_t index, RebuiltEndpoint fresh) = 0;
    virtual void install_udp_stream(size_t stream, udpgw::UdpGateway gateway) = 0;
    // The UDP gateway streams lost since the last call (each logged by the
    // UDP path when it ended). udp_lost() completes once there may be some
    // (at once when a loss came while nobody waited); it consumes nothing,
    // only take_udp_losses() does, and cancelling it (a lost race) is safe.
    // Both run on the supervisor's context.
    virtual boost::asio::awaitable<std::vector<size_t>> take_udp_losses() = 0;
    virtual boost::asio::awaitable<void> udp_lost() = 0;
    virtual boost::asio::awaitable<void> stop_forwarding() = 0;
    virtual void undo(bool keep_kill_switch) = 0;
};

// Changes of the host's network: take() says what changed since the last
// call (at once, nothing when nothing did); readable() completes when there
// may be more to take (cancellable). Nothing is consumed by a wait, so a
// wait that loses a race loses no change.
class NetSource {
public:
    virtual ~NetSource() = default;
    virtual NetChange take() = 0;
    virtual boost::asio::awaitable<void> readable() = 0;
};

// The NetWatch's socket, awaited on the caller's executor.
std::unique_ptr<NetSource> make_net_source(NetWatch& watch);

// The supervisor's delays; tests shorten them, production keeps these.
struct SupervisorTiming {
    // Reconnect attempts (of the transport, of one connection, of a UDP
    // stream) back off from the first delay, doubling, to the last.
    std::chrono::steady_clock::duration reconnect_first = std::chrono::seconds(1);
    std::chrono::steady_clock::duration reconnect_max = std::chrono::seconds(30);
    // A UDP stream that ran this long before it was lost restarts after the
    // first delay again; one lost sooner waits twice as long as before.
    std::chrono::steady_clock::duration stream_stable = std::chrono::seconds(30);
    // Network changes come in bursts: acted on once this passes without one.
    std::chrono::steady_clock::duration net_settle = std::chrono::milliseconds(100);
    // How often the clocks are compared for a suspend where the kernel
    // cannot tell of a resume (no timerfd that a clock change cancels), and
    // the jump of the boot-time clock ahead of the monotonic one that means
    // the machine was asleep.
    std::chrono::steady_clock::duration suspend_check = std::chrono::seconds(1);
    std::chrono::steady_clock::duration suspend_jump = std::chrono::seconds(5);
};

struct SupervisorSettings {
    bool reconnect = false;    // CORVANE_RECONNECT=on
    bool kill_switch = false;  // CORVANE_KILL_SWITCH=on
    SupervisorTiming timing;
};

// Told when the transport was lost and when it is back (`status -v`).
struct SupervisorEvents {
    std::function<void(const std::string& cause)> lost;
    std::function<void()> back;
};

class Supervisor {
public:
    Supervisor(HostOps& host, Connector& connector, Stop stop, SupervisorSettings settings);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Everything up to "tunnel is up": the first transport, the bypass
    // routes and exclusions, the packet path, the routes into the TUN, DNS.
    // Throws (after undoing nothing: the host side's owner does) on failure
    // or when the end is asked.
    boost::asio::awaitable<void> bring_up();
    // Waits for the end or a loss, reconnecting while that is asked for;
    // the loss that ended the tunnel, or nothing when it was asked to end.
    // `net` (may be null) tells of changes of the host's network.
    boost::asio::awaitable<std::optional<Error>> run(NetSource* net, SupervisorEvents events = {});
    // Applications are told first (RST), then the host changes are undone,
    // then the transport ends.
    boost::asio::awaitable<void> tear_down(const std::optional<Error>& lost);

    Transport& transport() { return *transport_; }
    Ipv6Decision ipv6() const { return v6_; }

private:
    struct Wait;
    boost::asio::awaitable<std::optional<Error>> wait_step(NetSource* net);
    boost::asio::awaitable<bool> reconnect_step(NetSource* net);

    HostOps& host_;
    Connector& connector_;
    Stop stop_;
    SupervisorSettings settings_;
    std::unique_ptr<Transport> transport_;
    Ipv6Decision v6_ = Ipv6Decision::block;
};

}  // namespace corvane
