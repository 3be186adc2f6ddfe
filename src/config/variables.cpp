#include "config/variables.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane {

namespace {

constexpr VariableDoc kVariables[] = {
    {"CORVANE_HOST", "(required)",
     "ssh destination, such as alice@vpn.example.org or a ~/.ssh/config alias; must not begin with -"},
    {"CORVANE_PORT", "ssh's own", "ssh port"},
    {"CORVANE_IDENTITY_FILE", "ssh's own", "identity file (~/ is the invoking user's home)"},
    {"CORVANE_SSH_BIN", "ssh", "ssh program"},
    {"CORVANE_SSH_ARGS", "empty", "extra ssh arguments, split like a shell does (no expansion)"},
    {"CORVANE_SOCKS", "unset", "use this existing SOCKS5 proxy (IP:PORT) instead of ssh (needs CORVANE_UDP=false)"},
    {"CORVANE_MODE", "full", "full (all traffic) or split (only CORVANE_ROUTES)"},
    {"CORVANE_TUN_NAME", "corvane0", "TUN interface name"},
    {"CORVANE_TUN_ADDR", "10.7.0.1/24", "TUN IPv4 address"},
    {"CORVANE_TUN_ADDR6", "fd00:7::1/64", "TUN IPv6 address (when IPv6 is routed)"},
    {"CORVANE_MTU", "1500", "TUN MTU, 576 to 9000"},
    {"CORVANE_IPV6", "auto", "auto (route IPv6 if the server has global IPv6, else block), on, off, block"},
    {"CORVANE_DNS_MODE", "override", "override (point DNS at CORVANE_DNS_SERVER) or off"},
    {"CORVANE_DNS_SERVER", "1.1.1.1",
     "DNS server reached through the tunnel (not loopback in override mode); up to 3, comma-separated, the next "
     "used when one does not answer"},
    {"CORVANE_UDP", "true", "carry UDP through the helper's gateway"},
    {"CORVANE_UDP_CHANNELS", "2",
     "1 to 4 UDP gateway streams, each its own helper over an ssh channel; a new UDP flow goes to the one with "
     "the fewest flows and stays there"},
    {"CORVANE_UDP_SEPARATE_CONNECTION", "false",
     "true: the UDP gateway streams run over a master connection of their own, so that DNS does not queue "
     "behind bulk TCP"},
    {"CORVANE_HELPER_BIN", "this executable", "local file to upload as the helper"},
    {"CORVANE_HELPER_PATH", "~/.local/share/corvane/corvane",
     "where the helper lives on the server (a leading ~/ is the login user's home; the rest is literal)"},
    {"CORVANE_STATE_DIR", "/run/corvane", "state file state.json and the resolver backup (/run/corvane/NAME for a profile)"},
    {"CORVANE_LOG", "info", "trace, debug, info, warn, error, off"},
    {"CORVANE_ROUTES", "empty", "comma-separated networks for split mode (IPv4 or IPv6, with prefix length)"},
    {"CORVANE_EXCLUDE", "empty", "comma-separated networks kept outside the tunnel (a LAN, a printer), in both modes"},
    {"CORVANE_RECONNECT", "off",
     "on: when the SSH side is lost, keep routes and DNS in place and rebuild it (1 s doubling to 30 s); off: the "
     "tunnel ends"},
    {"CORVANE_KILL_SWITCH", "off",
     "on: an nftables table of corvane's own; after a crash or a lost tunnel nothing leaves but ssh to the "
     "server and loopback until down"},
    {"CORVANE_SSH_CONNECTIONS", "1",
     "1 to 8 master connections, each with its own helper and forward; new TCP connections go to the least "
     "loaded one"},
    {"CORVANE_UDP_MAX_FLOWS", "4096",
     "1 to 65535 UDP flows at most in each gateway stream on the server; the least recently used beyond that "
     "are closed"},
    {"CORVANE_KILL_SWITCH_ALLOW_LAN", "false",
     "true: while the kill switch holds, the on-link and excluded networks still pass"},
    {"CORVANE_DNS_DOMAINS", "empty",
     "comma-separated domains (corp.example): only names in them go to CORVANE_DNS_SERVER through the tunnel, "
     "all others to the host's own resolvers"},
    {"CORVANE_DNS_SEARCH", "empty", "comma-separated search domains put in front of the host's own while up"},
    {"CORVANE_LANES", "auto",
     "packet threads, each with a queue of the TUN and its own share of the connections: auto (one per core, "
     "at most 8) or 1 to 16"},
    {"CORVANE_RUN_AS", "the invoking user", "account whose ssh keys and configuration are used when run as root"},
    {"CORVANE_RESOLV_CONF", "/etc/resolv.conf", "resolver file for the file method of DNS"},
    {"CORVANE_ALLOWED_USERS", "root only",
     "in a profile: the users and @groups that may use it through sudo (its CORVANE_RUN_AS account always may)"},
    {"CORVANE_PROFILE_DIR", "/etc/corvane", "where --profile NAME finds NAME.env (root-owned when run as root)"},
    {"NO_COLOR", "unset", "any non-empty value turns colour off (colour only on a terminal, never under journald)"},
};

}  // namespace

std::span<const VariableDoc> configuration_variables() { return kVariables; }

std::string variables_help_text() {
    size_t name_width = 0, default_width = 0;
    for (const auto& v : kVariables) {
        name_width = std::max(name_width, v.name.size());
        default_width = std::max(default_width, v.default_text.size());
    }
    std::string out;
    for (const auto& v : kVariables)
        out += fmt::format("  {:<{}}  {:<{}}  {}\n", v.name, name_width, v.default_text, default_width, v.meaning);
    return out;
}

}  // namespace corvane
