// The validated settings of a client command, read once by load_config.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/user.hpp"
#include "core/addr.hpp"

namespace corvane {

enum class TunnelMode { full, split };
enum class Ipv6Mode { auto_, on, off, block };
enum class DnsMode { override_, off };
// What happens when the SSH side is lost: the tunnel ends (off) or the SSH
// side is rebuilt while the host side stays (on).
enum class ReconnectMode { off, on };
// Whether blackhole routes behind the tunnel's keep traffic from leaving in
// the clear when the tunnel is gone (after a crash or a lost tunnel).
enum class KillSwitchMode { off, on };

// One ssh process and one sshd carry a master connection's traffic on one
// core each: more connections use more cores, up to this many.
inline constexpr uint8_t kMaxSshConnections = 8;
inline constexpr uint8_t kMaxLanes = 16;

struct Config {
    std::string host;
    std::optional<uint16_t> port;
    std::optional<std::filesystem::path> identity_file;
    std::string ssh_bin = "ssh";
    std::vector<std::string> ssh_args;
    std::optional<SocketAddr> socks;
    TunnelMode mode = TunnelMode::full;
    std::string tun_name = "corvane0";
    IpNet tun_addr{boost::asio::ip::address_v4({10, 7, 0, 1}), 24};  // IPv4, host bits kept
    IpNet tun_addr6{boost::asio::ip::address_v6({0xfd, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64};
    uint16_t mtu = 1500;
    Ipv6Mode ipv6 = Ipv6Mode::auto_;
    DnsMode dns_mode = DnsMode::override_;
    IpAddr dns_server = boost::asio::ip::address_v4({1, 1, 1, 1});
    // The further servers of CORVANE_DNS_SERVER, tried in order when the
    // ones before do not answer (dns_servers() gives the whole list).
    std::vector<IpAddr> dns_more_servers;
    // Names in these domains (and below them) go to the tunnel's DNS
    // servers; all others keep the host's own resolution. Empty: every name.
    std::vector<std::string> dns_domains;
    // Search domains put in front of the host's own while the tunnel is up.
    std::vector<std::string> dns_search;
    bool udp = true;
    uint8_t udp_channels = 2;
    bool udp_separate_connection = false;
    // Master connections, each with its own helper and forward; new TCP
    // connections go to the least loaded one.
    uint8_t ssh_connections = 1;
    std::optional<std::filesystem::path> helper_bin;
    std::optional<std::string> helper_path;
    std::filesystem::path state_dir = "/run/corvane";
    std::string log = "info";
    std::vector<IpNet> routes;
    std::vector<IpNet> exclude;
    ReconnectMode reconnect = ReconnectMode::off;
    KillSwitchMode kill_switch = KillSwitchMode::off;
    // At most this many UDP flows in each `helper udp` on the server; the
    // least recently used beyond that are closed.
    uint32_t udp_max_flows = 4096;
    // The profile this configuration was loaded from (--profile NAME), whose
    // rules of use the caller passed.
    std::optional<std::string> profile;
    // While the kill switch holds: let the on-link and excluded networks
    // through as well (they always pass while the tunnel is up).
    bool kill_switch_allow_lan = false;
    // Packet lanes (threads with a TUN queue each); 0: auto, one per core
    // up to 8.
    uint8_t lanes = 0;
    // Who ssh runs as (invoking_user), resolved once while loading.
    InvokingUser user;
};

// Every variable a Config field is read from, in the order they are read.
inline constexpr std::string_view kConfigVariables[] = {
    "CORVANE_HOST",        "CORVANE_PORT",         "CORVANE_IDENTITY_FILE",           "CORVANE_SSH_BIN",
    "CORVANE_SSH_ARGS",    "CORVANE_SOCKS",        "CORVANE_MODE",                    "CORVANE_TUN_NAME",
    "CORVANE_TUN_ADDR",    "CORVANE_TUN_ADDR6",    "CORVANE_MTU",                     "CORVANE_IPV6",
    "CORVANE_DNS_MODE",    "CORVANE_DNS_SERVER",   "CORVANE_UDP",                     "CORVANE_UDP_CHANNELS",
    "CORVANE_UDP_SEPARATE_CONNECTION",             "CORVANE_HELPER_BIN",              "CORVANE_HELPER_PATH",
    "CORVANE_STATE_DIR",   "CORVANE_LOG",          "CORVANE_ROUTES",                  "CORVANE_EXCLUDE",
    "CORVANE_RECONNECT",   "CORVANE_KILL_SWITCH",
    "CORVANE_SSH_CONNECTIONS", "CORVANE_UDP_MAX_FLOWS",  "CORVANE_KILL_SWITCH_ALLOW_LAN",
    "CORVANE_DNS_DOMAINS", "CORVANE_DNS_SEARCH",  "CORVANE_LANES"};

// What a command does with a profile: who may use it depends on it.
enum class ProfileUse {
    connect,  // up, ssh-check: ssh runs for the profile
    stop,     // down
    query,    // status: reads the state record only
};

// Every DNS server of the configuration, in the order they are tried.
std::vector<IpAddr> dns_servers(const Config& config);

// The command-line overrides handed to load_config.
struct ConfigOverrides {
    std::optional<std::filesystem::path> env_file;
    std::optional<std::string> host;
    std::optional<SocketAddr> socks;
    std::optional<std::string> log;
    // --profile NAME: NAME.env of the profile directory replaces the .env
    // search, and the state directory defaults to the profile's own.
    std::optional<std::string> profile;
    ProfileUse use = ProfileUse::connect;
    // `status` and `down` find their instances without a server: for them
    // CORVANE_HOST may be absent (every other row is still validated).
    bool host_required = true;
};

// Reads the .env file, the invoking user and every CORVANE_ variable, in the
// documented order; throws Error at the first failure.
Config load_config(const ConfigOverrides& overrides);

// The trimmed value of an environment variable; absent when unset, not valid
// UTF-8, or blank.
std::optional<std::string> env_value(const std::string& name);

// The CORVANE_ names that mean something to the client.
const std::vector<std::string_view>& known_setting_names();
// One warning for each CORVANE_ name in `env` (the process environment when
// null) that is no known setting, naming the closest known one when there
// is one within a few edits.
std::vector<std::string> unknown_setting_warnings(char** env = nullptr);
// The warning for one unknown CORVANE_ name: "unknown setting {} is
// ignored", with "; did you mean {}?" when a known name is close.
std::string unknown_setting_warning(std::string_view name);
// Remembers an unknown CORVANE_ name that a file set but was not taken
// from it (a user's file read by root); false for a known or other name.
bool note_unknown_setting(std::string_view name);
// An unknown CORVANE_ name present (in `env`, else the process environment,
// or noted from a file) whose closest known name is `known`.
std::optional<std::string> misspelling_of(std::string_view known, char** env = nullptr);

// Who ssh runs as. Not root: this process's own identity. Root: the first of
// CORVANE_RUN_AS, PKEXEC_UID, SUDO_UID/SUDO_GID/SUDO_USER that names an
// account (in /etc/passwd, else through `getent passwd`), or root itself when
// none is set. Throws when PKEXEC_UID or a non-root SUDO_UID names an account
// that neither knows: falling back to root's identity would give the user
// root's keys.
InvokingUser invoking_user();
// Who started this process, as invoking_user finds it but without
// CORVANE_RUN_AS: the person on whose behalf a profile is used.
InvokingUser calling_user();

struct GroupEntry {
    std::string name;
    uint32_t gid = 0;
    std::vector<std::string> members;  // the supplementary members
};
// The group `name` from /etc/group, else from `getent group`.
std::optional<GroupEntry> find_group(const std::string& name);
std::vector<GroupEntry> parse_group(const std::string& text);
std::vector<PasswdEntry> read_passwd();
std::vector<PasswdEntry> parse_passwd(const std::string& text);

// Splits a value into words the way a POSIX shell does, without any
// expansion; throws Error("missing closing quote").
std::vector<std::string> split_shell_words(const std::string& text);

std::string expand_tilde(const std::string& value, const InvokingUser& user);

}  // namespace corvane
