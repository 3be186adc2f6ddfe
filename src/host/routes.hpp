// Routing changes made with iproute2's `ip`, each recorded with the command
// that undoes it. Dropping a Routes undoes every recorded change, newest
// first, so no change outlives the tunnel on any exit path.
//
// Every operation runs `ip` as a child process and waits for it; failures
// throw Error with a context chain, and a failed change records nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/addr.hpp"

namespace corvane {

enum class RouteType { unicast, blackhole };

// Why a route exists. Routes outside the TUN (all but `tunnel`) outlive a
// crash and are recorded in the state file. `kill_switch` routes (blackholes
// behind the tunnel's) are made no more, but records of older versions list
// them for `down` to remove.
enum class RouteRole { tunnel, bypass, ipv6_block, kill_switch };

// One route added by this program, exactly as added, so that removing it
// removes only it (same prefix, gateway, device and metric).
struct OwnedRoute {
    RouteType type = RouteType::unicast;
    RouteRole role = RouteRole::tunnel;
    IpNet prefix;
    std::optional<IpAddr> gateway;
    std::string dev;  // empty for a blackhole
    uint32_t metric = 0;
    // Written to the record before the route is added: it may or may not
    // exist (a crash came between the record and the change).
    bool intended = false;

    bool is_v6() const { return !prefix.is_v4(); }
    // `ip` arguments that add and delete it.
    std::vector<std::string> add_args() const;
    std::vector<std::string> del_args() const;
    friend bool operator==(const OwnedRoute&, const OwnedRoute&) = default;
};

// The metric the kernel gives a route added without one.
inline constexpr uint32_t kDefaultMetricV4 = 0;
inline constexpr uint32_t kDefaultMetricV6 = 1024;
inline uint32_t default_metric(bool v6) { return v6 ? kDefaultMetricV6 : kDefaultMetricV4; }
// The metric of the blackhole behind each bypass route.
inline constexpr uint32_t kBypassFallbackMetric = 2147483647;

// Deletes routes recorded by a process that is gone (its state file), in
// reverse order. A route that is no longer there is skipped quietly; other
// failures are logged. Returns how many were deleted.
size_t remove_recorded_routes(const std::vector<OwnedRoute>& routes) noexcept;

class Routes {
public:
    using Args = std::vector<std::string>;

    Routes() = default;
    Routes(const Routes&) = delete;
    Routes& operator=(const Routes&) = delete;
    Routes(Routes&& o) noexcept;
    Routes& operator=(Routes&& o) noexcept;
    ~Routes();

    // Keeps `address` reachable outside the tunnel: a host route through
    // the device (and gateway) the kernel uses for it now. Loopback
    // addresses are skipped. Behind it, at kBypassFallbackMetric, a
    // blackhole for the same address: when a link going down takes the
    // host route with it, ssh's packets are dropped (and retransmitted once
    // a way out is back) instead of entering the TUN, whose stack would
    // reset the connection.
    void add_bypass_route(const IpAddr& address);
    // Keeps `network` reached the way the host reaches it now, beside the
    // TUN: a route through the device (and gateway) that `ip route get`
    // gives for its first address. Call it before the routes into the TUN
    // exist. When the main table already has a route to exactly this
    // prefix, that route is used and left alone (false); otherwise the new
    // route is owned (true), recorded in outside_tun() and undone.
    bool add_route_beside_tun(const IpNet& network, RouteRole role = RouteRole::bypass);
    // Gives the TUN its IPv6 address.
    void add_ipv6_addr(const IpNet& network, const std::string& tun);
    // Sends all IPv4 traffic into the TUN.
    void add_default_route(const std::string& tun);
    // Sends all IPv6 traffic into the TUN.
    void add_ipv6_default_route(const std::string& tun);
    // Drops all IPv6 traffic that has no more specific route. Never throws:
    // a failure is logged and the host stays as it was. `role` is what the
    // record calls the blackholes.
    void block_ipv6(RouteRole role = RouteRole::ipv6_block) noexcept;
    // Drops the traffic to each IPv6 network with a blackhole route: split
    // mode without IPv6 through the tunnel blocks what it was asked to
    // carry and nothing else. Never throws, like block_ipv6.
    void block_ipv6_networks(const std::vector<IpNet>& networks, RouteRole role = RouteRole::ipv6_block) noexcept;
    // Sends each network into the TUN, in order; the first failure throws
    // and the networks added before it stay recorded.
    void add_split_routes(const std::vector<IpNet>& networks, const std::string& tun);
    // Sends one address into the TUN.
    void add_host_route(const IpAddr& address, const std::string& tun);

    // Runs the recorded undo commands newest first and forgets them. Never
    // fails; a second call runs nothing.
    void cleanup() noexcept;

    // Called with the planned change already in outside_tun() (marked
    // intended) before each route outside the TUN is added or replaced, and
    // again after a failed change has been forgotten: the owner writes its
    // record there, so that no crash can leave a route it does not list. A
    // throw from it stops the change.
    void set_recorder(std::function<void()> recorder) { recorder_ = std::move(recorder); }

    // The route outside the TUN that the host's main table gives `address`
    // now, leaving out the routes through `tun` and this object's own
    // bypass routes (a stale one must not answer for itself): the most
    // specific usable unicast route, then the lowest metric. Nothing when
    // the host has no such route (no network). Throws when `ip` fails.
    std::optional<OwnedRoute> route_outside_tun(const IpAddr& address, const std::string& tun) const;
    // The source address the kernel picks for `address` now, if any.
    static std::optional<IpAddr> source_for(const IpAddr& address);
    // Makes the owned bypass route to `address` follow `wanted` (the
    // answer of route_outside_tun): replaced in place when it differs,
    // added when the kernel removed it (its device went away), deleted when
    // there is no way out any more. Only a route this object owns is ever
    // replaced or deleted; an address it does not own a route for is left
    // alone. Returns whether anything changed.
    bool follow_bypass(const IpAddr& address, const std::optional<OwnedRoute>& wanted);
    // Whether this object owns a bypass route to exactly `address`.
    bool owns_bypass(const IpAddr& address) const;

    // Runs `ip` with `args`; on success records `undo`.
    void run_ip(const Args& args, Args undo);

    // The recorded undo commands, oldest first.
    std::vector<Args> undo_commands() const;
    // The owned routes outside the TUN (everything but the `tunnel` role),
    // oldest first: what the state file records.
    std::vector<OwnedRoute> outside_tun() const;

private:
    struct Change {
        Args undo;
        std::optional<OwnedRoute> route;
    };
    // Runs `args` and records it with its first "add" turned into "del".
    void run_ip_undoable(const Args& args);
    // Adds `route` (never replacing one) and records it.
    void add_owned(const OwnedRoute& route);
    // A route into the TUN, recorded for the kill switch.
    void add_tunnel_route(const IpNet& prefix, const std::string& tun, std::optional<uint32_t> metric);

    std::vector<Change> changes_;
    std::function<void()> recorder_;
};

// A route `ip -j route show` printed, reduced to what the choice of a way
// out needs; for route_outside_tun and its tests.
struct ListedRoute {
    IpNet prefix;
    std::optional<IpAddr> gateway;
    std::string dev;
    uint32_t metric = 0;
    bool usable = true;  // unicast and not on a link that is down
};
std::vector<ListedRoute> parse_route_list(const std::string& json_text, bool v6);
// The best listed route for `address`, leaving out `tun`'s routes and those
// equal to one of `own` (prefix, gateway, device and metric).
std::optional<ListedRoute> choose_route(const std::vector<ListedRoute>& routes, const IpAddr& address,
                                        const std::string& tun, const std::vector<OwnedRoute>& own);

}  // namespace corvane
