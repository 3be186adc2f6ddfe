#include "host/routes.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace corvane {

namespace {

using Args = Routes::Args;

Output run_captured(const Args& args) { return run_output(Command("ip", args)); }

// The metric of routes that cover the whole address space: one behind a
// default route with metric 0, which keeps its place when the tunnel ends.
constexpr uint32_t kMetricBehindDefault = 1;

Args family(bool v6, std::initializer_list<std::string> rest) {
    Args a;
    if (v6) a.emplace_back("-6");
    a.insert(a.end(), rest);
    return a;
}

// Whether the main table holds a default route of the family with a metric
// below 1 (`ip -j` leaves "metric" out when it is 0). Such a route wins over
// the metric-1 routes we add for the whole address space, so they would
// capture nothing. A failed or unreadable query counts as no such route:
// the change that follows then reports whatever is wrong with `ip`.
bool has_default_below_metric_1(bool v6) {
    Args q = family(v6, {"-j", "route", "show", "default"});
    try {
        Output o = run_captured(q);
        if (!o.status.success()) {
            log::debug(log::kRoutes, "ip {}: {}", join_args(q), decode_trimmed(o.err));
            return false;
        }
        if (decode_trimmed(o.out).empty()) return false;
        auto j = nlohmann::json::parse(o.out);
        if (!j.is_array()) return false;
        for (const auto& r : j) {
            if (!r.is_object()) continue;
            auto m = r.find("metric");
            if (m == r.end()) return true;
            if (m->is_number() && m->get<double>() < 1) return true;
        }
    } catch (...) {
        log::debug(log::kRoutes, "ip {}: {}", join_args(q), Error::current().one_line());
    }
    return false;
}

// Whether the main table has a route to exactly `prefix` (any type,
// gateway or metric).
bool has_route_to_exactly(const IpNet& prefix) {
    Args q = family(!prefix.is_v4(), {"-j", "route", "show", "exact", prefix.to_string(), "table", "main"});
    Output o;
    try {
        o = run_captured(q);
    } catch (...) {
        rethrow_with_context("run ip -j route show");
    }
    if (!o.status.success()) throw Error::format("ip {}: {}", join_args(q), decode_trimmed(o.err));
    if (decode_trimmed(o.out).empty()) return false;
    try {
        auto j = nlohmann::json::parse(o.out);
        return j.is_array() && !j.empty();
    } catch (const std::exception& e) {
        throw Error("parse ip -j route show", Error(e.what()));
    }
}

// "No such process": the kernel's answer when the route to delete is gone.
bool is_missing_route(const std::string& err) { return err.find("No such process") != std::string::npos; }

}  // namespace

Args OwnedRoute::add_args() const {
    Args a = family(is_v6(), {"route", "add"});
    if (type == RouteType::blackhole) a.emplace_back("blackhole");
    a.push_back(prefix.to_string());
    if (gateway) {
        a.emplace_back("via");
        a.push_back(ip_to_string(*gateway));
    }
    if (!dev.empty()) {
        a.emplace_back("dev");
        a.push_back(dev);
    }
    a.emplace_back("metric");
    a.push_back(std::to_string(metric));
    return a;
}

Args OwnedRoute::del_args() const {
    Args a = add_args();
    *std::find(a.begin(), a.end(), "add") = "del";
    return a;
}

size_t remove_recorded_routes(const std::vector<OwnedRoute>& routes) noexcept {
    size_t removed = 0;
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        try {
            Args del = it->del_args();
            Output o = run_captured(del);
            if (o.status.success()) {
                log::debug(log::kRoutes, "ip {}", join_args(del));
                ++removed;
            } else if (is_missing_route(o.err)) {
                log::debug(log::kRoutes, "ip {}: already gone", join_args(del));
            } else {
                log::warn(log::kRoutes, "ip {}: {}", join_args(del), decode_trimmed(o.err));
            }
        } catch (...) {
            try {
                log::warn(log::kRoutes, "remove recorded route: {}", Error::current().one_line());
            } catch (...) {
            }
        }
    }
    return removed;
}

Routes::Routes(Routes&& o) noexcept : changes_(std::exchange(o.changes_, {})) {}

Routes& Routes::operator=(Routes&& o) noexcept {
    if (this != &o) {
        cleanup();
        changes_ = std::exchange(o.changes_, {});
    }
    return *this;
}

std::vector<Args> Routes::undo_commands() const {
    std::vector<Args> v;
    for (const auto& c : changes_) v.push_back(c.undo);
    return v;
}

std::vector<OwnedRoute> Routes::outside_tun() const {
    std::vector<OwnedRoute> v;
    for (const auto& c : changes_)
        if (c.route && c.route->role != RouteRole::tunnel) v.push_back(*c.route);
    return v;
}

Routes::~Routes() { cleanup(); }

void Routes::run_ip(const Args& args, Args undo) {
    Output o;
    try {
        o = run_captured(args);
    } catch (...) {
        rethrow_with_context("run ip");
    }
    if (!o.status.success()) throw Error::format("ip {}: {}", join_args(args), decode_trimmed(o.err));
    log::debug(log::kRoutes, "ip {}", join_args(args));
    changes_.push_back(Change{std::move(undo), std::nullopt});
}

void Routes::add_owned(const OwnedRoute& route) {
    run_ip(route.add_args(), route.del_args());
    changes_.back().route = route;
}

void Routes::add_tunnel_route(const IpNet& prefix, const std::string& tun, std::optional<uint32_t> metric) {
    Args args = family(!prefix.is_v4(), {"route", "add", prefix.prefix == 0 ? "default" : prefix.to_string(), "dev", tun});
    if (metric) {
        args.emplace_back("metric");
        args.push_back(std::to_string(*metric));
    }
    run_ip_undoable(args);
    OwnedRoute r;
    r.role = RouteRole::tunnel;
    r.prefix = prefix;
    r.dev = tun;
    r.metric = metric.value_or(default_metric(!prefix.is_v4()));
    changes_.back().route = r;
}

void Routes::run_ip_undoable(const Args& args) {
    Args undo = args;
    auto add = std::find(undo.begin(), undo.end(), "add");
    if (add != undo.end()) *add = "del";
    run_ip(args, std::move(undo));
}

void Routes::add_bypass_route(const IpAddr& address) {
    if (is_loopback(address)) return;
    add_route_beside_tun(IpNet{address, static_cast<uint8_t>(address.is_v4() ? 32 : 128)}, RouteRole::bypass);
}

bool Routes::add_route_beside_tun(const IpNet& network, RouteRole role) {
    const IpNet prefix = network.network();
    const bool v6 = !prefix.is_v4();
    if (has_route_to_exactly(prefix)) {
        log::info(log::kRoutes, "a route to {} exists already; using it and leaving it alone", prefix);
        return false;
    }
    const std::string text = ip_to_string(prefix.addr);

    Output o;
    try {
        o = run_captured(family(v6, {"-j", "route", "get", text}));
    } catch (...) {
        rethrow_with_context("run ip -j route get");
    }
    if (!o.status.success()) throw Error::format("ip route get {}: {}", text, decode_trimmed(o.err));

    nlohmann::json routes;
    try {
        routes = nlohmann::json::parse(o.out);
    } catch (const std::exception& e) {
        throw Error("parse ip -j route get", Error(e.what()));
    }
    if (!routes.is_array() || routes.empty()) throw Error("ip route get: empty result");
    const auto& first = routes.front();
    if (!first.is_object() || !first.contains("dev") || !first["dev"].is_string())
        throw Error("ip route get: no dev");

    OwnedRoute r;
    r.role = role;
    r.prefix = prefix;
    r.dev = first["dev"].get<std::string>();
    if (first.contains("gateway") && first["gateway"].is_string()) {
        r.gateway = parse_ip_addr(first["gateway"].get<std::string>());
        if (!r.gateway) throw Error::format("ip route get: bad gateway {}", first["gateway"].dump());
    }
    r.metric = default_metric(v6);
    add_owned(r);
    return true;
}

void Routes::add_ipv6_addr(const IpNet& network, const std::string& tun) {
    if (network.is_v4()) throw Error::format("add_ipv6_addr called with IPv4 {}", network);
    run_ip_undoable({"-6", "addr", "add", network.to_string(), "dev", tun});
}

void Routes::add_default_route(const std::string& tun) {
    if (has_default_below_metric_1(false)) {
        log::info(log::kRoutes,
                  "an IPv4 default route with metric 0 would win over one with metric 1; "
                  "routing 0.0.0.0/1 and 128.0.0.0/1 into {}",
                  tun);
        add_tunnel_route(*parse_ip_net("0.0.0.0/1"), tun, std::nullopt);
        add_tunnel_route(*parse_ip_net("128.0.0.0/1"), tun, std::nullopt);
        return;
    }
    add_tunnel_route(*parse_ip_net("0.0.0.0/0"), tun, kMetricBehindDefault);
}

void Routes::add_ipv6_default_route(const std::string& tun) {
    if (has_default_below_metric_1(true)) {
        log::info(log::kRoutes,
                  "an IPv6 default route with metric 0 would win over one with metric 1; "
                  "routing ::/1 and 8000::/1 into {}",
                  tun);
        add_tunnel_route(*parse_ip_net("::/1"), tun, std::nullopt);
        add_tunnel_route(*parse_ip_net("8000::/1"), tun, std::nullopt);
        return;
    }
    add_tunnel_route(*parse_ip_net("::/0"), tun, kMetricBehindDefault);
}

void Routes::block_ipv6(RouteRole role) noexcept {
    auto blackhole = [&](const char* prefix, uint32_t metric) {
        OwnedRoute r;
        r.type = RouteType::blackhole;
        r.role = role;
        r.prefix = *parse_ip_net(prefix);
        r.metric = metric;
        add_owned(r);
    };
    try {
        if (has_default_below_metric_1(true)) {
            log::info(log::kRoutes,
                      "an IPv6 default route with metric 0 would win over one with metric 1; "
                      "blocking ::/1 and 8000::/1 instead");
            blackhole("::/1", kDefaultMetricV6);
            blackhole("8000::/1", kDefaultMetricV6);
            return;
        }
        blackhole("::/0", kMetricBehindDefault);
    } catch (...) {
        try {
            log::warn(log::kRoutes, "cannot block IPv6: {}", Error::current().one_line());
        } catch (...) {
        }
    }
}

void Routes::block_ipv6_networks(const std::vector<IpNet>& networks, RouteRole role) noexcept {
    for (const IpNet& n : networks) {
        if (n.is_v4()) continue;
        try {
            OwnedRoute r;
            r.type = RouteType::blackhole;
            r.role = role;
            r.prefix = n.network();
            r.metric = kDefaultMetricV6;
            add_owned(r);
        } catch (...) {
            try {
                log::warn(log::kRoutes, "cannot block IPv6: {}", Error::current().one_line());
            } catch (...) {
            }
        }
    }
}

void Routes::add_split_routes(const std::vector<IpNet>& networks, const std::string& tun) {
    for (const IpNet& n : networks) add_tunnel_route(n, tun, std::nullopt);
}

void Routes::add_host_route(const IpAddr& address, const std::string& tun) {
    add_tunnel_route(IpNet{address, static_cast<uint8_t>(address.is_v4() ? 32 : 128)}, tun, std::nullopt);
}

void Routes::add_kill_switch() {
    std::vector<OwnedRoute> tunnel;
    for (const auto& c : changes_)
        if (c.route && c.route->role == RouteRole::tunnel) tunnel.push_back(*c.route);
    for (const OwnedRoute& t : tunnel) {
        OwnedRoute r;
        r.type = RouteType::blackhole;
        r.role = RouteRole::kill_switch;
        r.prefix = t.prefix;
        r.metric = t.metric + 1;
        add_owned(r);
    }
    log::info(log::kRoutes, "kill switch: {} blackhole routes behind the tunnel's", tunnel.size());
}

std::vector<OwnedRoute> Routes::cleanup_keeping_kill_switch() noexcept {
    std::vector<OwnedRoute> kept;
    std::erase_if(changes_, [&](const Change& c) {
        if (!c.route || c.route->role != RouteRole::kill_switch) return false;
        kept.push_back(*c.route);
        return true;
    });
    cleanup();
    return kept;
}

void Routes::cleanup() noexcept {
    std::vector<Change> list = std::exchange(changes_, {});
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        try {
            const std::string joined = join_args(it->undo);
            Output o;
            try {
                o = run_captured(it->undo);
            } catch (...) {
                log::warn(log::kRoutes, "cleanup ip {}: {}", joined, Error::current().one_line());
                continue;
            }
            if (o.status.success()) log::debug(log::kRoutes, "cleanup ip {}", joined);
            else log::warn(log::kRoutes, "cleanup ip {}: {}", joined, decode_trimmed(o.err));
        } catch (...) {
            // A step that cannot even be logged is skipped like a failed one.
        }
    }
}

}  // namespace corvane
