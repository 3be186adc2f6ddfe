// Routing changes made with iproute2's `ip`, each recorded with the command
// that undoes it. Dropping a Routes undoes every recorded change, newest
// first, so no change outlives the tunnel on any exit path.
//
// Every operation runs `ip` as a child process and waits for it; failures
// throw Error with a context chain, and a failed change records nothing.
#pragma once

#include <string>
#include <vector>

#include "core/addr.hpp"

namespace corvane {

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
    // addresses are skipped.
    void add_bypass_route(const IpAddr& address);
    // Keeps `network` outside the tunnel: a route the way the host reaches
    // it now (the device and gateway `ip route get` gives for its address).
    // A route to exactly that prefix that exists already is used and left
    // alone, never replaced: only a route added here is undone. Returns
    // whether a route was added.
    bool add_route_beside_tun(const IpNet& network);
    // Gives the TUN its IPv6 address.
    void add_ipv6_addr(const IpNet& network, const std::string& tun);
    // Sends all IPv4 traffic into the TUN.
    void add_default_route(const std::string& tun);
    // Sends all IPv6 traffic into the TUN.
    void add_ipv6_default_route(const std::string& tun);
    // Drops all IPv6 traffic that has no more specific route. Never throws:
    // a failure is logged and the host stays as it was.
    void block_ipv6() noexcept;
    // Drops the traffic to each IPv6 network with a blackhole route: split
    // mode without IPv6 through the tunnel blocks what it was asked to
    // carry and nothing else. Never throws, like block_ipv6.
    void block_ipv6_networks(const std::vector<IpNet>& networks) noexcept;
    // Sends each network into the TUN, in order; the first failure throws
    // and the networks added before it stay recorded.
    void add_split_routes(const std::vector<IpNet>& networks, const std::string& tun);
    // Sends one address into the TUN.
    void add_host_route(const IpAddr& address, const std::string& tun);

    // Runs the recorded undo commands newest first and forgets them. Never
    // fails; a second call runs nothing.
    void cleanup() noexcept;

    // Runs `ip` with `args`; on success records `undo`.
    void run_ip(const Args& args, Args undo);

    // The recorded undo commands, oldest first.
    const std::vector<Args>& undo_commands() const { return undo_; }

private:
    // Runs `args` and records it with its first "add" turned into "del".
    void run_ip_undoable(const Args& args);

    std::vector<Args> undo_;
};

}  // namespace corvane
