// The kill switch: an nftables table of corvane's own (family inet, output
// hook) that lets out only loopback, the TUN, the SSH connections to the
// server's SSH port and, while the tunnel is up (or when asked for while it
// holds), the on-link and excluded networks. It is installed before the
// routes into the TUN, so a crash at any later instant leaves it in place
// and the machine fails closed until `down` removes it.
//
// The table is written with `nft -f -` in one transaction that replaces any
// older version of it, so each change is atomic.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/addr.hpp"

namespace corvane {

// What the state record keeps of the table: its name, and whether it was
// recorded before being made (it may not exist).
struct KillSwitchRecord {
    std::string table;
    bool intended = false;
    friend bool operator==(const KillSwitchRecord&, const KillSwitchRecord&) = default;
};

struct KillSwitchRules {
    std::string table;
    std::string tun;
    // Full mode drops everything else; split mode only what the tunnel
    // carries (`guarded`).
    bool full = true;
    std::vector<IpNet> guarded;
    // The server's SSH port (or the external proxy), per address.
    std::vector<SocketAddr> ssh;
    // Let through: the on-link and excluded networks while the tunnel is up,
    // or while it holds with CORVANE_KILL_SWITCH_ALLOW_LAN=true.
    std::vector<IpNet> allowed;
};

// "corvane_" and the TUN name, with anything but letters, digits and '_'
// turned into '_'.
std::string kill_switch_table_name(const std::string& tun);
// The `nft -f` text that creates or replaces the table.
std::string kill_switch_ruleset(const KillSwitchRules& rules);
// Installs or replaces the table; throws "nft ...: {stderr}".
void apply_kill_switch(const KillSwitchRules& rules);
// Deletes the table. True when it was there and is gone now; a missing
// table is quietly false, other failures are logged at WARN.
bool remove_kill_switch(const std::string& table) noexcept;

// The networks the host reaches directly on a link (routes of scope link in
// the main table), outside `tun`. A failure is logged and gives none.
std::vector<IpNet> on_link_networks(const std::string& tun) noexcept;

}  // namespace corvane
