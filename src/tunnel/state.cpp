#include "tunnel/state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <deque>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tunnel/commands.hpp"
#include "tunnel/json_fields.hpp"
#include "tunnel/live_status.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/trust.hpp"
#include "config/local.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace json_fields;

namespace {

constexpr const char* kStateFileName = "state.json";
constexpr const char* kProgramName = "corvane";
// The file this program writes is a few hundred bytes.
constexpr size_t kStateFileLimit = 64 * 1024;
// /proc/PID/comm holds at most 15 bytes and a line feed; more is not a comm file.
constexpr size_t kCommFileLimit = 4096;

ordered_json optional_path(const std::optional<fs::path>& p) {
    if (!p) return nullptr;
    return p->string();
}

// The file name of an executable path as /proc shows it, without the
// " (deleted)" that marks a replaced binary.
std::string exe_name(std::string link) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (link.size() > kDeleted.size() && link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
    return fs::path(link).filename().string();
}

std::optional<std::string> read_link(const std::string& path, int& err) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) {
        err = errno;
        return std::nullopt;
    }
    return std::string(buf, static_cast<size_t>(n));
}

// Names a running instance of this program can have: "corvane", and the
// name of the running executable (an installation under another name).
bool is_program_name(const std::string& name, size_t max_len = std::string::npos) {
    auto same = [&](std::string want) {
        if (want.size() > max_len) want.resize(max_len);
        return !want.empty() && name == want;
    };
    if (same(kProgramName)) return true;
    int err = 0;
    auto self = read_link("/proc/self/exe", err);
    return self && same(exe_name(*self));
}

// Whether the existing process `pid` runs this program.
bool runs_this_program(pid_t pid) {
    const std::string dir = fmt::format("/proc/{}", pid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        // Without /proc there is nothing to compare: trust the record.
        return ::access("/proc/self", F_OK) != 0;
    }
    int err = 0;
    if (auto exe = read_link(dir + "/exe", err)) return is_program_name(exe_name(*exe));
    // ENOENT: a zombie or a kernel thread, neither an instance.
    if (err == ENOENT || err == ESRCH) return false;
    // Another user's process: its command name (at most 15 bytes) is still
    // readable; when even that is hidden, count it as alive.
    std::string name;
    try {
        name = read_file(dir + "/comm", kCommFileLimit);
    } catch (...) {
        return true;
    }
    if (name.empty()) return true;
    name.resize(std::min(name.size(), name.find('\n')));
    return is_program_name(name, 15);
}

const char* route_type_name(RouteType t) { return t == RouteType::blackhole ? "blackhole" : "unicast"; }

const char* route_role_name(RouteRole r) {
    switch (r) {
        case RouteRole::tunnel: return "tunnel";
        case RouteRole::bypass: return "bypass";
        case RouteRole::ipv6_block: return "ipv6-block";
        case RouteRole::kill_switch: return "kill-switch";
    }
    return "tunnel";
}

ordered_json encode_route(const OwnedRoute& r) {
    ordered_json j;
    j["type"] = route_type_name(r.type);
    j["role"] = route_role_name(r.role);
    j["prefix"] = r.prefix.to_string();
    j["gateway"] = r.gateway ? ordered_json(ip_to_string(*r.gateway)) : ordered_json(nullptr);
    j["dev"] = r.dev;
    j["metric"] = r.metric;
    if (r.intended) j["intended"] = true;
    return j;
}

// An interface name as the kernel allows it (at most 15 bytes, no '/',
// no blank), and not one that `ip` would read as an option or keyword.
bool plausible_dev(const std::string& d) {
    constexpr size_t kMaxIfName = 15;
    if (d.size() > kMaxIfName || d.starts_with('-')) return false;
    return std::none_of(d.begin(), d.end(), [](char c) { return c == '/' || c <= ' ' || c == 0x7f; });
}

OwnedRoute decode_route(const json& j) {
    if (!j.is_object()) throw Error::format("invalid type for a route: expected an object, found {}", j.type_name());
    OwnedRoute r;
    const std::string type = string_member(j, "type");
    if (type == "blackhole") r.type = RouteType::blackhole;
    else if (type != "unicast") throw Error::format("invalid route type `{}`", type);
    const std::string role = string_member(j, "role");
    bool known = false;
    for (RouteRole c : {RouteRole::tunnel, RouteRole::bypass, RouteRole::ipv6_block, RouteRole::kill_switch})
        if (role == route_role_name(c)) r.role = c, known = true;
    if (!known) throw Error::format("invalid route role `{}`", role);
    const std::string prefix = string_member(j, "prefix");
    auto net = parse_ip_net(prefix);
    if (!net) throw Error::format("invalid route prefix `{}`", prefix);
    r.prefix = *net;
    auto g = j.find("gateway");
    if (g != j.end() && !g->is_null()) {
        if (!g->is_string()) throw Error("invalid type for `gateway`: expected a string or null");
        r.gateway = parse_ip_addr(g->get<std::string>());
        if (!r.gateway || r.gateway->is_v4() != r.prefix.is_v4())
            throw Error::format("invalid route gateway `{}`", g->get<std::string>());
    }
    r.dev = string_member(j, "dev");
    if (!plausible_dev(r.dev)) throw Error::format("invalid route device `{}`", r.dev);
    if ((r.type == RouteType::blackhole) != r.dev.empty()) throw Error("a route needs a device unless it is a blackhole");
    r.metric = integer_member<uint32_t>(j, "metric");
    r.intended = bool_member_or(j, "intended", false);
    return r;
}

}  // namespace

State make_state(const std::string& tun, const std::optional<DnsState>& dns) {
    State s;
    s.pid = static_cast<int32_t>(::getpid());
    s.tun = tun;
    s.started = now_unix_seconds();
    s.dns = dns;
    try {
        s.owner_uid = calling_user().uid;
    } catch (...) {
        // An owner that cannot be named: only root may stop the tunnel.
    }
    return s;
}

fs::path state_file_path(const fs::path& state_dir) { return state_dir / kStateFileName; }

std::string encode_state(const State& state) {
    ordered_json j;
    j["pid"] = state.pid;
    j["tun"] = state.tun;
    j["started"] = state.started;
    if (state.dns) {
        const DnsState& d = *state.dns;
        ordered_json dj;
        dj["tun"] = d.tun;
        dj["method"] = d.method;
        dj["backup"] = optional_path(d.backup);
        dj["server"] = d.server;
        dj["path"] = optional_path(d.path);
        if (d.intended) dj["intended"] = true;
        j["dns"] = std::move(dj);
    } else {
        j["dns"] = nullptr;
    }
    ordered_json routes = ordered_json::array();
    for (const OwnedRoute& r : state.routes) routes.push_back(encode_route(r));
    j["routes"] = std::move(routes);
    if (state.owner_uid) j["owner_uid"] = *state.owner_uid;
    if (state.kill_switch) {
        ordered_json k;
        k["table"] = state.kill_switch->table;
        k["intended"] = state.kill_switch->intended;
        j["kill_switch"] = std::move(k);
    }
    try {
        return j.dump(2);
    } catch (const json::type_error& e) {
        // 316: a string that is not valid UTF-8; only paths can be.
        if (e.id == 316) throw Error("path contains invalid UTF-8 characters");
        throw Error(e.what());
    }
}

State decode_state(const std::string& text) {
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        throw Error(e.what());
    }
    if (!j.is_object()) throw Error::format("invalid type: expected an object, found {}", j.type_name());
    State s;
    s.pid = integer_member<int32_t>(j, "pid");
    s.tun = string_member(j, "tun");
    s.started = integer_member<uint64_t>(j, "started");
    auto d = j.find("dns");
    if (d != j.end() && !d->is_null()) {
        if (!d->is_object()) throw Error::format("invalid type for `dns`: expected an object, found {}", d->type_name());
        DnsState ds;
        ds.tun = string_member(*d, "tun");
        ds.method = string_member(*d, "method");
        ds.backup = optional_path_member(*d, "backup");
        ds.server = string_member(*d, "server");
        ds.path = optional_path_member(*d, "path");
        ds.intended = bool_member_or(*d, "intended", false);
        s.dns = std::move(ds);
    }
    auto routes = j.find("routes");
    if (routes != j.end() && !routes->is_null()) {
        if (!routes->is_array())
            throw Error::format("invalid type for `routes`: expected an array, found {}", routes->type_name());
        for (const auto& r : *routes) s.routes.push_back(decode_route(r));
    }
    if (j.contains("owner_uid")) s.owner_uid = integer_member<uint32_t>(j, "owner_uid");
    auto k = j.find("kill_switch");
    if (k != j.end() && !k->is_null()) {
        if (!k->is_object())
            throw Error::format("invalid type for `kill_switch`: expected an object, found {}", k->type_name());
        KillSwitchRecord ks;
        ks.table = string_member(*k, "table");
        // The table is handed to nft: only a name this program makes.
        if (ks.table.empty() || ks.table.size() > 64 || !ks.table.starts_with("corvane_") ||
            !std::all_of(ks.table.begin(), ks.table.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
            throw Error::format("invalid kill switch table `{}`", ks.table);
        ks.intended = bool_member_or(*k, "intended", false);
        s.kill_switch = std::move(ks);
    }
    return s;
}

std::optional<State> read_state(const fs::path& state_dir) {
    const fs::path path = state_file_path(state_dir);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;

    std::optional<std::string> text;
    try {
        text = read_file_nofollow(path, kStateFileLimit);
    } catch (...) {
        rethrow_with_context("read {}", path.string());
    }
    if (!text) return std::nullopt;  // gone since the lstat
    try {
        return decode_state(*text);
    } catch (...) {
        rethrow_with_context("parse {}", path.string());
    }
}

void write_state(const fs::path& state_dir, const State& state) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    if (ec) throw Error(fmt::format("create {}", state_dir.string()), Error::from_code(ec));

    std::string bytes;
    try {
        bytes = encode_state(state);
    } catch (...) {
        rethrow_with_context("serialize state");
    }

    const fs::path path = state_file_path(state_dir);
    if (int err = replace_file(path, bytes, 0666)) throw_errno(fmt::format("write {}", path.string()), err);
}

void remove_state_file(const fs::path& state_dir) noexcept {
    std::error_code ec;
    fs::remove(state_file_path(state_dir), ec);
}

bool pid_alive(pid_t pid) {
    // Zero and negative values would address process groups.
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    return runs_this_program(pid);
}

void restore_stale_dns(const State& state) noexcept {
    if (state.dns && restore_dns_change_or_warn(*state.dns))
        log::debug(log::kDns, "restored the DNS change of stopped pid {}", state.pid);
}

namespace {

// Removes the kill switch and the routes of a dead process's record; the
// lines that say so (empty when there were none). Routes recorded as
// intended that never came to exist are not counted.
std::string remove_state_routes(const State& state) noexcept {
    std::string said;
    try {
        bool released = false;
        if (state.kill_switch) released = remove_kill_switch(state.kill_switch->table);
        // Older records: the kill switch was blackhole routes.
        const bool kill_switch_routes = std::any_of(state.routes.begin(), state.routes.end(), [](const OwnedRoute& r) {
            return r.role == RouteRole::kill_switch;
        });
        if (!state.routes.empty()) {
            const size_t n = remove_recorded_routes(state.routes);
            const size_t made = static_cast<size_t>(std::count_if(state.routes.begin(), state.routes.end(),
                                                                  [](const OwnedRoute& r) { return !r.intended; }));
            said = fmt::format("removed {} of {} routes left by pid {}{}", n, std::max(made, n), state.pid,
                               kill_switch_routes && !released ? "; the kill switch is released" : "");
        }
        if (released) {
            if (!said.empty()) said += "\n";
            said += fmt::format("removed the kill switch (nftables table inet {}) of pid {}; the kill switch is released",
                                state.kill_switch->table, state.pid);
        }
    } catch (...) {
    }
    return said;
}

}  // namespace

void clear_stale_record(const fs::path& state_dir, const State& state) noexcept {
    if (std::string said = remove_state_routes(state); !said.empty()) {
        try {
            log::info(log::kRoutes, "{}", said);
        } catch (...) {
        }
    }
    restore_stale_dns(state);
    remove_control_dirs(state.pid);
    remove_write_leftovers(state_dir);
    remove_state_file(state_dir);
}

void remove_write_leftovers(const fs::path& state_dir) noexcept {
    // replace_file's temporaries: the target's name, ".", six characters.
    constexpr size_t kSuffix = 7;
    const std::string names[] = {kStateFileName, dns_backup_path(state_dir).filename().string(),
                                 live_status_path(state_dir).filename().string()};
    std::error_code ec;
    for (fs::directory_iterator it(state_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool leftover = std::any_of(std::begin(names), std::end(names), [&](const std::string& n) {
            return name.size() == n.size() + kSuffix && name.starts_with(n + ".") &&
                   std::all_of(name.begin() + static_cast<std::ptrdiff_t>(n.size() + 1), name.end(),
                               [](unsigned char c) { return std::isalnum(c); });
        });
        std::error_code type_ec;
        if (leftover && it->symlink_status(type_ec).type() == fs::file_type::regular) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

void remove_control_dirs(pid_t pid) noexcept {
    if (pid <= 0) return;
    try {
        std::vector<fs::path> roots{"/run/corvane"};
        try {
            const char* tmp = std::getenv("TMPDIR");
            roots.push_back(fs::path(tmp ? tmp : "/tmp") / fmt::format("corvane-{}", invoking_user().uid));
        } catch (...) {
        }
        const std::string name = std::to_string(pid);
        for (const fs::path& root : roots) {
            std::error_code ec;
            for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string n = it->path().filename().string();
                // PID, or PID.N for the further sessions of that process.
                const bool ours = n == name || (n.starts_with(name + ".") && n.size() > name.size() + 1 &&
                                                std::all_of(n.begin() + static_cast<std::ptrdiff_t>(name.size()) + 1,
                                                            n.end(), [](char c) { return c >= '0' && c <= '9'; }));
                if (!ours) continue;
                // Only what a control directory holds: its socket.
                std::error_code lec;
                bool only_socket = it->is_directory(lec) && !it->is_symlink(lec);
                for (fs::directory_iterator in(it->path(), lec), e; only_socket && !lec && in != e; in.increment(lec))
                    only_socket = in->path().filename() == "control";
                if (!only_socket || lec) continue;
                std::error_code rec;
                // (remove_all does not follow links inside.)
                fs::remove_all(it->path(), rec);
                if (!rec) log::debug(log::kMain, "removed the control directory {} of pid {}", it->path().string(), pid);
            }
        }
    } catch (...) {
    }
}

void check_state_dir(const fs::path& state_dir) { check_root_owned_dir(state_dir, "state directory"); }

void check_own_backup(const State& state, const fs::path& state_dir) {
    if (!state.dns || !state.dns->backup) return;
    const fs::path own = dns_backup_path(state_dir);
    if (*state.dns->backup != own)
        throw Error::format("state file names the DNS backup {}, not this state directory's {}; not restoring it",
                            state.dns->backup->string(), own.string());
}

void check_no_running_instance(const fs::path& state_dir) {
    check_state_dir(state_dir);
    auto st = read_state(state_dir);
    if (!st) return;
    if (pid_alive(st->pid)) throw Error::format("already running (pid {}, tun {})", st->pid, st->tun);
    check_own_backup(*st, state_dir);
    clear_stale_record(state_dir, *st);
}

asio::awaitable<void> status_command(const Config& config, std::FILE* out) {
    auto st = read_state(config.state_dir);
    if (!st) {
        fmt::print(out, "corvane is not running\n");
    } else {
        fmt::print(out, "pid={} tun={} started={} running={} dns={}\n", st->pid, st->tun, st->started,
                   pid_alive(st->pid) ? "true" : "false", st->dns ? st->dns->method : "off");
    }
    std::fflush(out);
    co_return;
}

void check_may_stop(const Config& config, const State& state) {
    const InvokingUser caller = calling_user();
    if (caller.uid == 0 || config.profile) return;
    if (state.owner_uid == caller.uid) return;
    if (!state.owner_uid)
        throw Error::format("pid {} (tun {}) was started by an older corvane that did not record who started it; "
                            "only root may stop it",
                            state.pid, state.tun);
    std::string owner = fmt::format("uid {}", *state.owner_uid);
    for (const PasswdEntry& e : read_passwd())
        if (e.uid == *state.owner_uid) {
            owner = fmt::format("{} (uid {})", e.name, e.uid);
            break;
        }
    throw Error::format("pid {} (tun {}) belongs to {}; only that user or root may stop it", state.pid, state.tun,
                        owner);
}

asio::awaitable<void> down_command(const Config& config, std::FILE* out) {
    check_state_dir(config.state_dir);
    auto st = read_state(config.state_dir);
    if (!st) {
        fmt::print(out, "corvane is not running\n");
        std::fflush(out);
        co_return;
    }
    check_may_stop(config, *st);
    check_own_backup(*st, config.state_dir);
    fmt::print(out, "stopping pid {} (tun {})\n", st->pid, st->tun);
    std::fflush(out);

    const pid_t pid = st->pid;
    if (pid_alive(pid)) {
        if (::kill(pid, SIGTERM) != 0 && errno == EPERM) throw Error::format("need root to stop pid {}", pid);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        bool gone = false;
        for (int check = 0; check < 50; ++check) {
            if (!pid_alive(pid)) {
                gone = true;
                break;
            }
            timer.expires_after(std::chrono::milliseconds(100));
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Checked once more so that a process that went (and a pid reused
        // meanwhile) never gets SIGKILL.
        if (!gone && pid_alive(pid)) ::kill(pid, SIGKILL);
    }

    // A process that stopped in order removed its record with everything
    // else; a record still there (a crash, a kill switch left holding) is
    // undone here: its routes, then DNS.
    if (auto left = read_state(config.state_dir); left && left->pid == pid && !pid_alive(pid)) {
        if (std::string said = remove_state_routes(*left); !said.empty()) {
            fmt::print(out, "{}\n", said);
            std::fflush(out);
        }
    }
    if (st->dns) restore_dns_change(*st->dns);
    if (!pid_alive(pid)) {
        remove_control_dirs(pid);
        remove_write_leftovers(config.state_dir);
    }
    remove_state_file(config.state_dir);
}

}  // namespace corvane
