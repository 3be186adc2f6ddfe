// load_config: the .env step, the invoking user, then every CORVANE_
// variable in a fixed order; the first failure ends loading.
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "config/dotenv.hpp"
#include "config/parse.hpp"
#include "config/profile.hpp"
#include "core/error.hpp"

namespace corvane {

namespace {

namespace ip = boost::asio::ip;

[[noreturn]] void bad_value(const std::string& name, std::string_view value, std::string_view reason) {
    throw Error::format("{}={}: {}", name, value, reason);
}

bool exists_following_links(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Where the home .env file is looked for: as root acting for an ordinary user
// (sudo resets HOME to root's), that user's home; otherwise HOME. `root_for`
// is the invoking user as found before any .env file (only when root).
std::optional<std::filesystem::path> home_for_dotenv(const std::optional<InvokingUser>& root_for) {
    if (root_for && root_for->uid != 0) return root_for->home;
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
    return std::nullopt;
}

// Returns the entries of a profile's file (nothing for other files).
std::vector<DotenvLine> dotenv_step(const ConfigOverrides& o, const std::optional<InvokingUser>& root_for) {
    auto load = [](const std::filesystem::path& path, const std::string& context, bool follow_links = true) {
        try {
            return load_dotenv_file(path, follow_links);
        } catch (...) {
            rethrow_with_context(context);
        }
    };
    if (o.profile) {
        std::filesystem::path file = profile_env_file(*o.profile);
        return load(file, fmt::format("load {}", file.string()));
    }
    if (o.env_file) {
        load(*o.env_file, fmt::format("load {}", o.env_file->string()));
        return {};
    }
    // As root, a link at ./.env that root does not own is the user's: it is
    // read without following it, and its target is never looked at.
    struct stat link {};
    if (root_for && ::lstat(".env", &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != 0) {
        load(".env", "load ./.env", false);
        return {};
    }
    if (exists_following_links(".env")) {
        load(".env", "load ./.env");
        return {};
    }
    if (auto home = home_for_dotenv(root_for)) {
        std::filesystem::path p = *home / ".config/corvane/.env";
        if (exists_following_links(p)) load(p, fmt::format("load {}", p.string()));
    }
    return {};
}

// As root: whether the person who asked may use the profile as asked.
void profile_use_step(const ConfigOverrides& o, const std::vector<DotenvLine>& entries) {
    if (!o.profile || ::geteuid() != 0) return;
    ProfileRules rules;
    if (auto v = env_utf8("CORVANE_RUN_AS"); v && !v->empty()) rules.run_as = *v;
    // Only the profile itself says who may use it, never the environment.
    for (const auto& e : entries)
        if (e.key == "CORVANE_ALLOWED_USERS") rules.allowed_users = e.value;
    check_profile_use(*o.profile, rules, calling_user(), o.use, o.host.has_value() || o.socks.has_value());
}

template <typename T>
std::optional<T> parse_number(const std::string& name, const std::optional<std::string>& v, uint64_t max) {
    if (!v) return std::nullopt;
    auto r = parse_unsigned(*v, max);
    if (!r.value) bad_value(name, *v, r.reason);
    return static_cast<T>(*r.value);
}

template <typename E, size_t N>
std::optional<E> parse_enum(const std::string& name, const std::optional<std::string>& v,
                            const std::pair<std::string_view, E> (&names)[N]) {
    if (!v) return std::nullopt;
    std::string lower = ascii_lower(*v);
    for (auto& [text, value] : names)
        if (lower == text) return value;
    std::string valid;
    for (size_t i = 0; i < N; ++i) {
        if (i) valid += i + 1 == N ? " or " : ", ";
        valid += names[i].first;
    }
    bad_value(name, lower, fmt::format("unexpected value; expected {}", valid));
}

std::optional<bool> parse_bool(const std::string& name, const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string lower = ascii_lower(*v);
    for (auto t : {"1", "true", "yes", "on"})
        if (lower == t) return true;
    for (auto f : {"0", "false", "no", "off"})
        if (lower == f) return false;
    bad_value(name, *v, "expected true/false");
}

std::optional<IpNet> parse_net(const std::string& name, const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    auto n = parse_ip_net(*v);
    if (!n) bad_value(name, *v, kBadIpReason);
    return n;
}

// Calls `take` with each trimmed, non-empty piece of a comma-separated list.
template <typename Take>
void for_each_listed(std::string_view list, Take take) {
    for (;;) {
        size_t comma = list.find(',');
        std::string_view piece = trim_unicode(list.substr(0, comma));
        if (!piece.empty()) take(piece);
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

std::vector<IpNet> parse_net_list(const std::string& name, const std::optional<std::string>& v) {
    std::vector<IpNet> out;
    if (!v) return out;
    for_each_listed(*v, [&](std::string_view piece) {
        auto n = parse_ip_net(piece);
        if (!n)
            throw Error::format("{}: bad CIDR {} (expected comma-separated networks such as 10.0.0.0/8,fd00::/8)",
                                name, piece);
        out.push_back(*n);
    });
    return out;
}

// `ip route add` refuses a network with host bits set; name the network
// that was probably meant instead.
void check_no_host_bits(const std::string& name, const std::vector<IpNet>& nets) {
    for (const IpNet& n : nets)
        if (!(n.network() == n))
            throw Error::format("{}: {} has host bits set; did you mean {}?", name, n, n.network());
}

// The kernel's rules for interface names: shorter than IFNAMSIZ (16), not
// "." or "..", no "/", ":" or white space.
constexpr size_t kMaxInterfaceName = 15;

void check_interface_name(const std::string& name, const std::string& value) {
    if (value.size() > kMaxInterfaceName)
        throw Error::format("{}={}: interface names are at most {} bytes; choose a shorter name", name, value,
                            kMaxInterfaceName);
    if (value == "." || value == ".." || value.find_first_of("/: \t\n\r\v\f") != std::string::npos)
        throw Error::format("{}={}: not a valid interface name (no \"/\", \":\" or white space)", name, value);
}

Error host_required_error() {
    if (auto near = misspelling_of("CORVANE_HOST"))
        return Error::format("CORVANE_HOST is required (did you mean: {} is set?)", *near);
    return Error("CORVANE_HOST is required");
}

// CORVANE_DNS_SERVER: one address (its messages as for any address), or a
// comma-separated list of up to kMaxDnsServers.
void read_dns_servers(const std::string& value, Config& c) {
    if (value.find(',') == std::string::npos) {
        auto a = parse_ip_addr(value);
        if (!a) bad_value("CORVANE_DNS_SERVER", value, kBadIpReason);
        c.dns_server = *a;
        return;
    }
    constexpr std::string_view kHint = "expected up to 3 comma-separated IP addresses such as 10.0.0.53,fd00::53";
    std::vector<IpAddr> list;
    for_each_listed(value, [&](std::string_view piece) {
        auto a = parse_ip_addr(piece);
        if (!a) throw Error::format("CORVANE_DNS_SERVER: bad address {} ({})", piece, kHint);
        if (std::find(list.begin(), list.end(), *a) != list.end())
            throw Error::format("CORVANE_DNS_SERVER: {} is listed twice", piece);
        list.push_back(*a);
    });
    if (list.empty()) throw Error::format("CORVANE_DNS_SERVER={}: no address ({})", value, kHint);
    if (list.size() > kMaxDnsServers)
        throw Error::format("CORVANE_DNS_SERVER: {} servers given; at most {} are used (the resolver file holds no more)",
                            list.size(), kMaxDnsServers);
    c.dns_server = list.front();
    c.dns_more_servers.assign(list.begin() + 1, list.end());
}

// A domain name as DNS knows it: labels of letters, digits, "-" and "_"
// (not beginning or ending with "-"), each at most 63 bytes, at most 253 in
// all; lower-cased, one trailing dot dropped. Nothing when it is not one.
std::optional<std::string> domain_name(std::string_view text) {
    if (text.ends_with('.')) text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return std::nullopt;
    std::string out = ascii_lower(text);
    size_t start = 0;
    for (;;) {
        size_t dot = out.find('.', start);
        std::string_view label = std::string_view(out).substr(start, dot == std::string::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
        for (char ch : label)
            if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_')) return std::nullopt;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

// A comma-separated list of domain names; duplicates are dropped.
std::vector<std::string> parse_domain_list(const std::string& name, const std::optional<std::string>& v) {
    std::vector<std::string> out;
    if (!v) return out;
    for_each_listed(*v, [&](std::string_view piece) {
        auto d = domain_name(piece);
        if (!d)
            throw Error::format("{}: bad domain {} (expected comma-separated domain names such as "
                                "corp.example,lab.internal)",
                                name, piece);
        if (std::find(out.begin(), out.end(), *d) == out.end()) out.push_back(*d);
    });
    return out;
}

// The rows of the names DNS is asked for, after every other row.
void read_dns_names(Config& c) {
    // 37, 38
    c.dns_domains = parse_domain_list("CORVANE_DNS_DOMAINS", env_value("CORVANE_DNS_DOMAINS"));
    if (!c.dns_domains.empty() && c.dns_mode == DnsMode::off)
        throw Error("CORVANE_DNS_DOMAINS needs CORVANE_DNS_MODE=override (with off corvane leaves DNS alone)");
    // 39, 40
    c.dns_search = parse_domain_list("CORVANE_DNS_SEARCH", env_value("CORVANE_DNS_SEARCH"));
    if (!c.dns_search.empty() && c.dns_mode == DnsMode::off)
        throw Error("CORVANE_DNS_SEARCH needs CORVANE_DNS_MODE=override (with off corvane leaves DNS alone)");
}

}  // namespace

std::optional<std::string> env_value(const std::string& name) {
    auto v = env_utf8(name.c_str());
    if (!v) return std::nullopt;
    std::string_view t = trim_unicode(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

Config load_config(const ConfigOverrides& o) {
    // An unknown invoking user ends loading before any file is read for it.
    std::optional<InvokingUser> root_for;
    if (::geteuid() == 0) root_for = invoking_user();
    profile_use_step(o, dotenv_step(o, root_for));
    const InvokingUser user = invoking_user();
    Config c;
    c.profile = o.profile;
    c.user = user;

    // 1
    if (o.host) c.host = *o.host;
    else if (auto v = env_value("CORVANE_HOST")) c.host = *v;
    else if (o.host_required) throw host_required_error();
    // 2
    c.port = parse_number<uint16_t>("CORVANE_PORT", env_value("CORVANE_PORT"), UINT16_MAX);
    // 3
    if (auto v = env_value("CORVANE_IDENTITY_FILE")) c.identity_file = expand_tilde(*v, user);
    // 4
    if (auto v = env_value("CORVANE_SSH_BIN")) c.ssh_bin = *v;
    // 5
    if (auto v = env_value("CORVANE_SSH_ARGS")) {
        try {
            c.ssh_args = split_shell_words(*v);
        } catch (...) {
            rethrow_with_context("CORVANE_SSH_ARGS");
        }
    }
    // 6
    if (o.socks) {
        c.socks = o.socks;
    } else if (auto v = env_value("CORVANE_SOCKS")) {
        c.socks = parse_socket_addr(*v);
        if (!c.socks) bad_value("CORVANE_SOCKS", *v, kBadSocketAddrReason);
    }
    // 7
    static constexpr std::pair<std::string_view, TunnelMode> kModes[] = {{"full", TunnelMode::full},
                                                                        {"split", TunnelMode::split}};
    if (auto m = parse_enum("CORVANE_MODE", env_value("CORVANE_MODE"), kModes)) c.mode = *m;
    // 8
    if (auto v = env_value("CORVANE_TUN_NAME")) c.tun_name = *v;
    // 9
    if (auto n = parse_net("CORVANE_TUN_ADDR", env_value("CORVANE_TUN_ADDR"))) {
        if (!n->is_v4()) throw Error("CORVANE_TUN_ADDR must be IPv4 for now");
        c.tun_addr = *n;
    }
    // 10
    if (auto n = parse_net("CORVANE_TUN_ADDR6", env_value("CORVANE_TUN_ADDR6"))) c.tun_addr6 = *n;
    // 11
    if (auto m = parse_number<uint16_t>("CORVANE_MTU", env_value("CORVANE_MTU"), UINT16_MAX)) c.mtu = *m;
    if (c.mtu < 576 || c.mtu > 9000) throw Error("CORVANE_MTU must be 576..=9000");
    // 12
    static constexpr std::pair<std::string_view, Ipv6Mode> kIpv6[] = {
        {"auto", Ipv6Mode::auto_}, {"on", Ipv6Mode::on}, {"off", Ipv6Mode::off}, {"block", Ipv6Mode::block}};
    if (auto m = parse_enum("CORVANE_IPV6", env_value("CORVANE_IPV6"), kIpv6)) c.ipv6 = *m;
    // 13
    static constexpr std::pair<std::string_view, DnsMode> kDns[] = {{"override", DnsMode::override_},
                                                                   {"off", DnsMode::off}};
    if (auto m = parse_enum("CORVANE_DNS_MODE", env_value("CORVANE_DNS_MODE"), kDns)) c.dns_mode = *m;
    // 14
    if (auto v = env_value("CORVANE_DNS_SERVER")) read_dns_servers(*v, c);
    for (const IpAddr& a : dns_servers(c))
        if (is_loopback(a) && c.dns_mode == DnsMode::override_)
            throw Error("CORVANE_DNS_SERVER must not be a loopback address in override mode");
    // 15
    if (auto b = parse_bool("CORVANE_UDP", env_value("CORVANE_UDP"))) c.udp = *b;
    // 16
    if (auto n = parse_number<uint8_t>("CORVANE_UDP_CHANNELS", env_value("CORVANE_UDP_CHANNELS"), UINT8_MAX))
        c.udp_channels = *n;
    if (c.udp_channels < 1 || c.udp_channels > 4) throw Error("CORVANE_UDP_CHANNELS must be 1..=4");
    // 17
    if (auto b = parse_bool("CORVANE_UDP_SEPARATE_CONNECTION", env_value("CORVANE_UDP_SEPARATE_CONNECTION")))
        c.udp_separate_connection = *b;
    // 18
    if (c.dns_mode == DnsMode::override_ && !c.udp)
        throw Error("CORVANE_DNS_MODE=override requires CORVANE_UDP=true (or use DNS_MODE=off)");
    // 19
    if (auto v = env_value("CORVANE_HELPER_BIN")) c.helper_bin = expand_tilde(*v, user);
    // 20
    c.helper_path = env_value("CORVANE_HELPER_PATH");
    // 21
    if (auto v = env_value("CORVANE_STATE_DIR")) c.state_dir = *v;
    else if (o.profile) c.state_dir = profile_state_dir(*o.profile);
    // 22
    if (o.log) c.log = *o.log;
    else if (auto v = env_value("CORVANE_LOG")) c.log = *v;
    // 23, 24
    c.routes = parse_net_list("CORVANE_ROUTES", env_value("CORVANE_ROUTES"));
    c.exclude = parse_net_list("CORVANE_EXCLUDE", env_value("CORVANE_EXCLUDE"));
    // 25
    if (c.mode == TunnelMode::split && c.routes.empty())
        throw Error("CORVANE_MODE=split requires a non-empty CORVANE_ROUTES");
    // 26: ssh would take such a destination for an option.
    if (c.host.starts_with('-')) throw Error("CORVANE_HOST must not begin with '-'");

    // Mistakes that would surface only after the SSH bring-up, checked
    // after the rows above so that those keep the order of their errors.
    // 27, 28
    check_no_host_bits("CORVANE_ROUTES", c.routes);
    check_no_host_bits("CORVANE_EXCLUDE", c.exclude);
    // 29
    check_interface_name("CORVANE_TUN_NAME", c.tun_name);
    // 30, 31
    static constexpr std::pair<std::string_view, ReconnectMode> kReconnect[] = {{"off", ReconnectMode::off},
                                                                         {"on", ReconnectMode::on}};
    if (auto m = parse_enum("CORVANE_RECONNECT", env_value("CORVANE_RECONNECT"), kReconnect)) c.reconnect = *m;
    static constexpr std::pair<std::string_view, KillSwitchMode> kKillSwitch[] = {{"off", KillSwitchMode::off},
                                                                           {"on", KillSwitchMode::on}};
    if (auto m = parse_enum("CORVANE_KILL_SWITCH", env_value("CORVANE_KILL_SWITCH"), kKillSwitch))
        c.kill_switch = *m;
    // 32
    if (auto n = parse_number<uint8_t>("CORVANE_SSH_CONNECTIONS", env_value("CORVANE_SSH_CONNECTIONS"), UINT8_MAX))
        c.ssh_connections = *n;
    if (c.ssh_connections < 1 || c.ssh_connections > kMaxSshConnections)
        throw Error::format("CORVANE_SSH_CONNECTIONS must be 1..={}", kMaxSshConnections);
    // 33
    if (auto n = parse_number<uint16_t>("CORVANE_UDP_MAX_FLOWS", env_value("CORVANE_UDP_MAX_FLOWS"), UINT16_MAX))
        c.udp_max_flows = *n;
    if (c.udp_max_flows < 1) throw Error("CORVANE_UDP_MAX_FLOWS must be 1..=65535");
    // 34: `resolvectl dns NAME` and `ip link ... NAME` would take a leading
    // "-" for an option.
    if (!c.tun_name.empty() && !std::isalnum(static_cast<unsigned char>(c.tun_name[0])))
        throw Error::format("CORVANE_TUN_NAME={}: an interface name must begin with a letter or digit", c.tun_name);
    // 35
    if (auto b = parse_bool("CORVANE_KILL_SWITCH_ALLOW_LAN", env_value("CORVANE_KILL_SWITCH_ALLOW_LAN")))
        c.kill_switch_allow_lan = *b;
    // 36: the kernel refuses a second default route ("File exists"), and
    // only after the TUN is up.
    if (c.mode == TunnelMode::split)
        for (const IpNet& n : c.routes)
            if (n.prefix == 0)
                throw Error::format("CORVANE_ROUTES: {} in split mode would be a second default route; for all "
                                    "traffic use CORVANE_MODE=full",
                                    n);
    // 37 to 40
    read_dns_names(c);
    // 41
    if (auto v = env_value("CORVANE_LANES"); v && ascii_lower(*v) != "auto") {
        auto n = parse_unsigned(*v, kMaxLanes).value;
        if (!n || *n < 1) throw Error::format("CORVANE_LANES must be auto or 1..={}", kMaxLanes);
        c.lanes = static_cast<uint8_t>(*n);
    }
    return c;
}

std::vector<IpAddr> dns_servers(const Config& config) {
    std::vector<IpAddr> all{config.dns_server};
    all.insert(all.end(), config.dns_more_servers.begin(), config.dns_more_servers.end());
    return all;
}

}  // namespace corvane
