#include "host/dns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/printable.hpp"
#include "core/thread.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultResolvConf = "/etc/resolv.conf";
constexpr const char* kBackupName = "resolv.conf.bak";

bool resolvectl_usable() {
    try {
        if (!run_output(Command("resolvectl", {"--version"})).status.success()) return false;
        run_limited(3, {"resolvectl", "status"});
        return true;
    } catch (...) {
        return false;
    }
}

// A resolver file is a few lines; this bounds what a restore reads.
constexpr size_t kResolverFileLimit = 1024 * 1024;

struct ReadFile {
    std::string bytes;
    mode_t mode = 0;
};

// Reads a whole file; `flags` adds O_NOFOLLOW where a link must not be taken.
ReadFile read_whole(const fs::path& path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags);
    if (fd < 0) throw Error::from_errno(errno);
    ReadFile f;
    struct stat st {};
    try {
        if (::fstat(fd, &st) != 0) throw Error::from_errno(errno);
        if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
        f.mode = st.st_mode & 07777;
        f.bytes = read_all(fd, kResolverFileLimit);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return f;
}

// Copies the resolver file (a symbolic link there is followed, as its users
// expect) into the backup, which is replaced by a rename and never written
// through a link.
// Returns the resolver file's contents.
std::string back_up(const fs::path& target, const fs::path& backup) {
    ReadFile f = read_whole(target, 0);
    if (int err = replace_file(backup, f.bytes, f.mode)) throw Error::from_errno(err);
    return std::move(f.bytes);
}

// Puts the backup's contents and permission bits over the resolver file,
// writing into the existing file (a symbolic link at `target` is followed).
void put_back(const fs::path& backup, const fs::path& target) {
    ReadFile f = read_whole(backup, O_NOFOLLOW);
    if (int err = write_file(target, f.bytes, f.mode)) throw Error::from_errno(err);
    if (::chmod(target.c_str(), f.mode) != 0) throw Error::from_errno(errno);
}

using BeforeChange = std::function<void(const DnsState&)>;

void announce(const BeforeChange& before_change, DnsState planned) {
    planned.intended = true;
    if (before_change) before_change(planned);
}

std::string joined(const std::vector<std::string>& words, std::string_view sep) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += sep;
        out += w;
    }
    return out;
}

// The link's domains for systemd-resolved: routing domains ("~corp.example")
// send those names to this link's servers, "~." sends every name; a search
// domain is written plainly (it routes as well).
std::vector<std::string> resolvectl_domains(const DnsSettings& settings) {
    std::vector<std::string> out;
    if (settings.domains.empty()) out.push_back("~.");
    for (const auto& d : settings.domains) out.push_back("~" + d);
    for (const auto& d : settings.search) out.push_back(d);
    return out;
}

std::optional<DnsState> apply_with_resolvectl(const DnsSettings& settings, const std::string& tun,
                                              const std::vector<std::string>& servers,
                                              const BeforeChange& before_change) {
    std::string server = joined(servers, ", ");
    announce(before_change, DnsState{tun, kDnsMethodResolvectl, std::nullopt, servers.front(), std::nullopt});
    try {
        std::vector<std::string> dns{"resolvectl", "dns", tun};
        dns.insert(dns.end(), servers.begin(), servers.end());
        run_limited(5, dns);
        std::vector<std::string> domain{"resolvectl", "domain", tun};
        for (auto& d : resolvectl_domains(settings)) domain.push_back(std::move(d));
        run_limited(3, domain);
        run_limited(3, {"resolvectl", "flush-caches"});
    } catch (...) {
        log::warn(log::kDns, "resolvectl failed: {}; trying /etc/resolv.conf", Error::current().one_line());
        try {
            run_limited(3, {"resolvectl", "revert", tun});
        } catch (...) {
        }
        return std::nullopt;
    }
    if (settings.domains.empty()) log::info(log::kDns, "DNS via resolvectl on {}: {}", tun, server);
    else log::info(log::kDns, "DNS via resolvectl on {}: {} for {}", tun, server, joined(settings.domains, ", "));
    return DnsState{tun, kDnsMethodResolvectl, std::nullopt, servers.front(), std::nullopt};
}

// The context the forwarder answers on: a thread of its own, so that DNS
// answers never wait behind the bring-up or the packet path.
boost::asio::any_io_executor forwarder_executor() {
    static boost::asio::io_context& ctx = start_context_threads(1);
    return ctx.get_executor();
}

DnsChange apply_with_file(const DnsSettings& settings, const std::string& tun, const std::vector<std::string>& servers,
                          const BeforeChange& before_change) {
    std::error_code ec;
    fs::create_directories(settings.state_dir, ec);
    if (ec) throw Error(fmt::format("create {}", settings.state_dir.string()), Error::from_code(ec));

    const fs::path backup = dns_backup_path(settings.state_dir);
    const fs::path target = resolv_conf_path();
    std::string original;
    try {
        original = back_up(target, backup);
    } catch (...) {
        log::warn(log::kDns, "cannot back up {}: {}", target.string(), Error::current().one_line());
        return {};
    }
    // Names by domain: the resolver file names the forwarder, which must be
    // listening before it does.
    DnsChange change;
    std::vector<std::string> nameservers = servers;
    std::vector<std::string> host_servers;  // those of the other names
    if (!settings.domains.empty()) {
        try {
            DnsForwarderPlan plan = split_dns_plan(settings, tun, original);
            for (const auto& up : plan.host.servers) host_servers.push_back(ip_to_string(up.addr.ip));
            change.forwarder = DnsForwarder::start(std::move(plan), forwarder_executor());
        } catch (...) {
            log::warn(log::kDns, "cannot start the DNS forwarder: {}; DNS left unchanged",
                      Error::current().one_line());
            return {};
        }
        nameservers = {ip_to_string(change.forwarder->udp_endpoint().ip)};
    }
    // The backup first, then the record that names it, then the rewrite:
    // a crash between any two leaves the resolver file either untouched
    // or restorable from a backup the record names.
    announce(before_change, DnsState{tun, kDnsMethodResolvConf, backup, servers.front(), target});
    if (int err = write_file(target, resolver_file_text(original, nameservers, settings.search), 0644)) {
        log::warn(log::kDns, "cannot write {}: {}", target.string(), errno_text(err));
        // A write that failed half-way must not leave a truncated file.
        bool changed = false;
        try {
            changed = read_whole(target, 0).bytes != original;
        } catch (...) {
        }
        if (changed) {
            try {
                put_back(backup, target);
            } catch (...) {
                log::warn(log::kDns, "restore {}: {}", target.string(), Error::current().one_line());
            }
        }
        return {};
    }
    if (change.forwarder)
        log::info(log::kDns, "DNS via {}: forwarder on {}; {} to {}, other names to {}", target.string(),
                  nameservers.front(), joined(settings.domains, ", "), joined(servers, ", "),
                  joined(host_servers, ", "));
    else log::info(log::kDns, "DNS via {}: {}", target.string(), joined(servers, ", "));
    change.state = DnsState{tun, kDnsMethodResolvConf, backup, servers.front(), target};
    return change;
}

}  // namespace

std::string resolver_file_text(std::string_view original, const std::string& server) {
    return resolver_file_text(original, std::vector<std::string>{server}, {});
}

std::string resolver_file_text(std::string_view original, const std::vector<std::string>& servers,
                               const std::vector<std::string>& search) {
    std::string text;
    for (const auto& s : servers) text += fmt::format("nameserver {}\n", s);
    std::string own_search;  // the search list in effect: the last search or domain line's
    std::string kept;
    for (size_t start = 0; start < original.size();) {
        size_t end = original.find('\n', start);
        if (end == std::string_view::npos) end = original.size();
        std::string_view line = original.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = trim(line);
        size_t word_end = t.find_first_of(" \t");
        std::string_view keyword = t.substr(0, word_end);
        if (word_end == std::string_view::npos) continue;
        if (keyword == "search" || keyword == "domain") {
            if (search.empty()) kept.append(t).push_back('\n');
            else own_search = trim(t.substr(word_end));
        } else if (keyword == "options") {
            kept.append(t).push_back('\n');
        }
    }
    if (!search.empty()) {
        std::string line = "search";
        for (const auto& d : search) line += " " + d;
        if (!own_search.empty()) line += " " + own_search;
        text += line + "\n";
    }
    text += kept;
    text += "options edns0\n";
    return text;
}

void run_limited(unsigned limit_seconds, const std::vector<std::string>& args) {
    std::vector<std::string> limited{std::to_string(limit_seconds)};
    limited.insert(limited.end(), args.begin(), args.end());
    Output o;
    try {
        o = run_output(Command("timeout", limited));
    } catch (...) {
        try {
            o = run_output(Command(args.front(), std::vector<std::string>(args.begin() + 1, args.end())));
        } catch (...) {
            rethrow_with_context("run {}", join_args(args));
        }
    }
    if (!o.status.success()) throw Error::format("{}: {}", join_args(args), decode_trimmed(o.err));
}

fs::path dns_backup_path(const fs::path& state_dir) { return state_dir / kBackupName; }

fs::path resolv_conf_path() {
    const char* v = std::getenv("CORVANE_RESOLV_CONF");
    return v && *v ? fs::path(v) : fs::path(kDefaultResolvConf);
}

DnsChange apply_dns(const DnsSettings& settings, const std::string& tun, const BeforeChange& before_change) {
    if (!settings.change) return {};
    std::vector<std::string> servers;
    for (const IpAddr& a : settings.servers) servers.push_back(ip_to_string(a));
    if (resolvectl_usable()) {
        if (auto st = apply_with_resolvectl(settings, tun, servers, before_change)) return DnsChange{std::move(st), nullptr};
    }
    return apply_with_file(settings, tun, servers, before_change);
}

void restore_dns_change(const DnsState& state) {
    if (state.method == kDnsMethodResolvectl) {
        try {
            run_limited(5, {"resolvectl", "revert", state.tun});
        } catch (...) {
            // The link may be gone already, which undoes the change as well.
        }
        return;
    }
    if (state.method == kDnsMethodResolvConf) {
        if (!state.backup) throw Error("resolv.conf backup path is missing");
        const fs::path target = state.path ? *state.path : resolv_conf_path();
        std::error_code ec;
        if (state.intended && !fs::exists(*state.backup, ec)) return;  // the change never began
        try {
            put_back(*state.backup, target);
        } catch (...) {
            rethrow_with_context("restore {} from {}", target.string(), state.backup->string());
        }
        return;
    }
    throw Error::format("unknown DNS method {}", quote_debug(state.method));
}

DnsGuard& DnsGuard::operator=(DnsGuard&& o) noexcept {
    if (this != &o) {
        restore();
        state_ = std::exchange(o.state_, std::nullopt);
        forwarder_ = std::move(o.forwarder_);
    }
    return *this;
}

bool restore_dns_change_or_warn(const DnsState& state) noexcept {
    try {
        restore_dns_change(state);
        return true;
    } catch (...) {
        try {
            log::warn(log::kDns, "DNS restore failed: {}", Error::current().one_line());
        } catch (...) {
        }
        return false;
    }
}

void DnsGuard::restore() noexcept {
    std::optional<DnsState> st = std::exchange(state_, std::nullopt);
    if (st) restore_dns_change_or_warn(*st);
    // Only once the resolver file no longer names it.
    forwarder_.reset();
}

}  // namespace corvane
