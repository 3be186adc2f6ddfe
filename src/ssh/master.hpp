// The ssh master connection: what ssh's own configuration makes of the
// destination, the master process with its control socket, and remote
// commands over that socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ssh/stderr_tail.hpp"
#include "config/local.hpp"
#include "core/addr.hpp"
#include "core/process.hpp"

namespace corvane::ssh {

struct SshInvocation;

// The server as ssh will reach it, with its resolved addresses (duplicates
// removed, in resolution order).
struct SshTarget {
    std::string hostname;
    uint16_t port = 22;
    std::vector<IpAddr> ipv4_addrs;
    std::vector<IpAddr> ipv6_addrs;
    std::vector<IpAddr> resolved;  // both lists in resolution order
    // The ConnectTimeout that the user's ssh configuration or arguments set.
    std::optional<int> connect_timeout;
    // Set when the name did not resolve and the addresses are those of the
    // last master that came up: ssh is sent to this one address, while its
    // host key is still checked under the configured name.
    std::optional<IpAddr> reach_by;
    // The name known_hosts holds the server's key under: the user's
    // HostKeyAlias, else the host name (as "[NAME]:PORT" off port 22).
    std::string host_key_name;
    bool user_host_key_alias = false;
    bool via_proxy_command = false;
};

// The running master; `process` is killed when dropped.
struct SshMaster {
    Child process;
    ControlDir dir;
    std::filesystem::path control_socket;
    std::shared_ptr<StderrTail> err;  // its standard error
};

// How long the master may take to connect (ssh's ConnectTimeout, unless the
// user's ssh arguments or configuration say otherwise).
inline constexpr int kConnectTimeoutSeconds = 15;

// The keys of `ssh -G` output that matter here (the last line of a key wins).
struct SshConfigDump {
    std::optional<std::string> hostname;
    std::optional<uint16_t> port;
    std::string proxyjump;
    std::string proxycommand;
    std::optional<int> connect_timeout;  // seconds; absent: "none"
    std::optional<std::string> hostkeyalias;
    std::string addressfamily;  // "any", "inet", "inet6"
};
SshConfigDump parse_ssh_config_dump(const std::string& text);

// Adds resolved addresses to the target's IPv4 and IPv6 lists, in order,
// each address once.
void add_addresses(SshTarget& target, const std::vector<IpAddr>& resolved);

// The host part of a destination: what follows its last '@'.
std::string destination_host(const std::string& host);

boost::asio::awaitable<SshTarget> query_ssh_target(SshInvocation ssh);

// How long a bring-up waits for the server's name once a master of this
// process has reached it: while the SSH side is being rebuilt the resolver
// usually points at the tunnel's DNS server (or the kill switch blocks DNS),
// so no answer will come; the addresses of that master are used instead.
inline constexpr std::chrono::milliseconds kKnownNameResolveLimit{1000};

// The addresses `hostname`:`port` resolved to when a master last came up
// with them, in resolution order (empty when none did).
std::vector<IpAddr> reached_addresses(const std::string& hostname, uint16_t port);
// Records the target's addresses (called once its master is ready).
void remember_reached(const SshTarget& target);
// The address a pinned connection uses: the first IPv4 address of
// `resolved`, else its first IPv6 one, as ssh's AddressFamily ("any",
// "inet", "inet6") allows.
std::optional<IpAddr> pick_address(const std::vector<IpAddr>& resolved, const std::string& address_family);
// known_hosts' spelling of a host: "NAME", or "[NAME]:PORT" off port 22.
std::string known_hosts_name(const std::string& hostname, uint16_t port);
// The options that send ssh to `target.reach_by` with its host key checked
// under the configured name; none when it is not set or a ProxyCommand
// makes the connection (the destination is then the proxy's business).
std::vector<std::string> pinned_destination_options(const SshTarget& target);
// `target`'s connect_timeout, when set, is left to ssh; otherwise the master
// gets kConnectTimeoutSeconds.
boost::asio::awaitable<SshMaster> start_master(SshInvocation ssh, ControlDir dir, const SshTarget& target);
// The remote command's standard output (lossily decoded, untrimmed).
boost::asio::awaitable<std::string> remote_command(SshInvocation ssh,
                                                   const std::filesystem::path& control_socket,
                                                   const std::string& command);

// Every query the SSH side makes of ssh or the server (configuration dump,
// master check, remote commands) ends within this limit: a server that stops
// answering must not hold the bring-up forever.
inline constexpr std::chrono::seconds kQueryTimeLimit{30};
inline const CaptureLimits kQueryLimits{kCapturedOutputLimit, kQueryTimeLimit};

}  // namespace corvane::ssh
