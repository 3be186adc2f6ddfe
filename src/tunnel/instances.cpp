#include "tunnel/instances.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "config/profile.hpp"
#include "core/error.hpp"
#include "core/printable.hpp"
#include "tunnel/commands.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

bool is_profile_name(const std::string& name) {
    try {
        check_profile_name(name);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<Instance> instance_in(const fs::path& dir, std::optional<std::string> profile) {
    auto st = read_state(dir);
    if (!st) return std::nullopt;
    auto live = read_live_status(dir);
    // A file left by an earlier process (killed before it could remove it)
    // says nothing about this one.
    if (live && live->pid != st->pid) live.reset();
    return Instance{std::move(profile), dir, std::move(*st), std::move(live)};
}

bool holds_kill_switch(const State& s) {
    return std::any_of(s.routes.begin(), s.routes.end(),
                       [](const OwnedRoute& r) { return r.role == RouteRole::kill_switch; });
}

// "up", "reconnecting", "holding" (the process is gone, its kill switch
// still blocks traffic) or "stopped" (gone, a record left behind).
std::string state_word(const Instance& i, bool running) {
    if (!running) return holds_kill_switch(i.state) ? "holding" : "stopped";
    return i.live ? i.live->state : "up";
}

std::string utc_time(uint64_t secs) {
    time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char buf[32];
    ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

std::string duration_text(uint64_t secs) {
    const uint64_t d = secs / 86400, h = secs / 3600 % 24, m = secs / 60 % 60, s = secs % 60;
    if (d) return fmt::format("{}d {}h {}m", d, h, m);
    if (h) return fmt::format("{}h {}m {}s", h, m, s);
    if (m) return fmt::format("{}m {}s", m, s);
    return fmt::format("{}s", s);
}

std::string bytes_text(uint64_t b) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(b);
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) v /= 1024, ++u;
    return u == 0 ? fmt::format("{} B", b) : fmt::format("{:.2f} {}", v, units[u]);
}

std::string who(const Instance& i) { return i.profile ? "profile " + *i.profile : std::string("default instance"); }

std::string server_text(const LiveStatus& l) {
    std::string s = decode_trimmed(l.server);
    return l.port ? fmt::format("{} port {}", s, l.port) : s;
}

// The line every `status` has printed for an instance; scripts read it.
void print_record_line(const Instance& i, bool running, std::FILE* out) {
    fmt::print(out, "pid={} tun={} started={} running={} dns={}\n", i.state.pid, i.state.tun, i.state.started,
               running ? "true" : "false", i.state.dns ? i.state.dns->method : "off");
}

void print_brief(const Instance& i, bool running, uint64_t now, std::FILE* out) {
    print_record_line(i, running, out);
    std::string line = "  " + who(i);
    if (i.live) line += ", server " + server_text(*i.live);
    if (running)
        line += fmt::format(", up since {} ({})", utc_time(i.state.started),
                            duration_text(now > i.state.started ? now - i.state.started : 0));
    else
        line += ", " + state_word(i, running);
    fmt::print(out, "{}\n", line);
}

// "1.1.1.1, 9.9.9.9 for corp.example", "1.1.1.1 for every name", "off".
std::string dns_text(const LiveStatus& l) {
    auto joined = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v) out += (out.empty() ? "" : ", ") + decode_trimmed(s);
        return out;
    };
    if (l.dns_servers.empty()) return "off";
    return joined(l.dns_servers) + (l.dns_domains.empty() ? " for every name" : " for " + joined(l.dns_domains));
}

void print_verbose(const Instance& i, bool running, uint64_t now, std::FILE* out) {
    print_record_line(i, running, out);
    const uint64_t up = now > i.state.started ? now - i.state.started : 0;
    fmt::print(out, "  instance: {}\n", who(i));
    fmt::print(out, "  state: {}{}\n", state_word(i, running),
               state_word(i, running) == "holding" ? " (kill switch)" : "");
    if (i.live) {
        const LiveStatus& l = *i.live;
        fmt::print(out, "  server: {}\n", server_text(l));
        fmt::print(out, "  mode: {}\n", l.mode);
        fmt::print(out, "  dns: {}\n", dns_text(l));
    }
    if (running) fmt::print(out, "  uptime: {} (since {})\n", duration_text(up), utc_time(i.state.started));
    if (i.live && running) {
        const LiveStatus& l = *i.live;
        fmt::print(out, "  transfer: {} received, {} sent\n", bytes_text(l.bytes_in), bytes_text(l.bytes_out));
        fmt::print(out, "  tcp connections: {}\n", l.tcp_connections);
        fmt::print(out, "  udp flows: {}\n", l.udp_flows);
        fmt::print(out, "  reconnects: {}\n", l.reconnects);
        if (l.last_loss_at)
            fmt::print(out, "  last loss: {} ago: {}\n", duration_text(now > l.last_loss_at ? now - l.last_loss_at : 0),
                       decode_trimmed(l.last_loss));
        else
            fmt::print(out, "  last loss: none\n");
    }
}

ordered_json instance_json(const Instance& i, bool running, uint64_t now) {
    ordered_json j;
    j["profile"] = i.profile ? ordered_json(*i.profile) : ordered_json(nullptr);
    j["pid"] = i.state.pid;
    j["tun"] = i.state.tun;
    j["started"] = i.state.started;
    j["running"] = running;
    j["dns"] = i.state.dns ? i.state.dns->method : "off";
    j["state"] = state_word(i, running);
    j["uptime"] = running && now > i.state.started ? now - i.state.started : 0;
    const bool counters = i.live && running;
    auto num = [&](uint64_t v) { return counters ? ordered_json(v) : ordered_json(nullptr); };
    j["server"] = i.live ? ordered_json(i.live->server) : ordered_json(nullptr);
    j["port"] = i.live && i.live->port ? ordered_json(i.live->port) : ordered_json(nullptr);
    j["mode"] = i.live ? ordered_json(i.live->mode) : ordered_json(nullptr);
    j["dns_servers"] = i.live ? ordered_json(i.live->dns_servers) : ordered_json(nullptr);
    j["dns_domains"] = i.live ? ordered_json(i.live->dns_domains) : ordered_json(nullptr);
    j["bytes_in"] = num(counters ? i.live->bytes_in : 0);
    j["bytes_out"] = num(counters ? i.live->bytes_out : 0);
    j["tcp_connections"] = num(counters ? i.live->tcp_connections : 0);
    j["udp_flows"] = num(counters ? i.live->udp_flows : 0);
    j["reconnects"] = num(counters ? i.live->reconnects : 0);
    if (counters && i.live->last_loss_at) {
        ordered_json loss;
        loss["at"] = i.live->last_loss_at;
        loss["cause"] = i.live->last_loss;
        j["last_loss"] = std::move(loss);
    } else {
        j["last_loss"] = nullptr;
    }
    return j;
}

// The words that stop just this instance.
std::string down_words(const Instance& i) {
    if (i.profile) return "corvane down --profile " + *i.profile;
    return "corvane down --env-file FILE (the .env it was started with)";
}

Config with_state_dir(const Config& config, const fs::path& dir) {
    Config c = config;
    c.state_dir = dir;
    return c;
}

}  // namespace

std::vector<Instance> find_instances(const fs::path& root) {
    std::vector<Instance> out;
    if (auto own = instance_in(root, std::nullopt)) out.push_back(std::move(*own));
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Not followed: a profile's directory is a real one that root made.
        if (is_profile_name(name) && it->is_directory(ec) && !it->is_symlink(ec)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
        if (auto i = instance_in(root / n, n)) out.push_back(std::move(*i));
    return out;
}

void print_status(const std::vector<Instance>& instances, StatusView view, uint64_t now, std::FILE* out) {
    if (view == StatusView::json) {
        ordered_json list = ordered_json::array();
        for (const auto& i : instances) list.push_back(instance_json(i, pid_alive(i.state.pid), now));
        ordered_json doc;
        doc["instances"] = std::move(list);
        fmt::print(out, "{}\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    if (instances.empty()) {
        fmt::print(out, "corvane is not running\n");
        return;
    }
    for (const auto& i : instances) {
        const bool running = pid_alive(i.state.pid);
        if (view == StatusView::verbose) print_verbose(i, running, now, out);
        else print_brief(i, running, now, out);
    }
}

asio::awaitable<void> run_status_command(const Config& config, bool selected, std::optional<std::string> profile,
                                         StatusView view) {
    std::vector<Instance> found;
    if (selected) {
        if (auto i = instance_in(config.state_dir, std::move(profile))) found.push_back(std::move(*i));
    } else {
        found = find_instances(config.state_dir);
    }
    print_status(found, view, now_unix_seconds(), stdout);
    std::fflush(stdout);
    co_return;
}

asio::awaitable<void> run_down_command(const Config& config, bool selected, bool all) {
    if (selected) {
        co_await down_command(config, stdout);
        remove_live_status(config.state_dir);
        co_return;
    }
    std::vector<Instance> found = find_instances(config.state_dir);
    if (found.empty()) {
        fmt::print(stdout, "corvane is not running\n");
        std::fflush(stdout);
        co_return;
    }
    if (found.size() > 1 && !all) {
        std::string list;
        for (const auto& i : found)
            list += fmt::format("\n  {}    (pid {}, tun {})", down_words(i), i.state.pid, i.state.tun);
        throw Error::format("{} instances are running; none was stopped. Name one, or stop all with "
                            "`corvane down --all`:{}",
                            found.size(), list);
    }
    std::optional<Error> first;
    for (const auto& i : found) {
        try {
            co_await down_command(with_state_dir(config, i.state_dir), stdout);
            remove_live_status(i.state_dir);
        } catch (...) {
            // The first failure becomes the command's report; later ones are
            // said here.
            Error e = Error::current();
            if (!first) first = std::move(e);
            else fmt::print(stderr, "{}: {}\n", who(i), e.one_line());
        }
    }
    if (first) throw *first;
}

}  // namespace corvane
