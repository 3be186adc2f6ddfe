#include "host/routes.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/printable.hpp"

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

// `ip -j route show ...` whose failure (to run, or its own) is an error.
Output route_query(const Args& q) {
    Output o;
    try {
        o = run_captured(q);
    } catch (...) {
        rethrow_with_context("run ip -j route show");
    }
    if (!o.status.success()) throw Error::format("ip {}: {}", join_args(q), decode_trimmed(o.err));
    return o;
}

// Whether the main table has a route to exactly `prefix` (any type,
// gateway or metric).
bool has_route_to_exactly(const IpNet& prefix) {
    Output o =
        route_query(family(!prefix.is_v4(), {"-j", "route", "show", "exact", prefix.to_string(), "table", "main"}));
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
    if (route.role == RouteRole::tunnel || !recorder_) {
        run_ip(route.add_args(), route.del_args());
        changes_.back().route = route;
        return;
    }
    // Recorded first, as intended: a crash from here on leaves a record
    // that lists the route whether or not it came to exist.
    OwnedRoute planned = route;
    planned.intended = true;
    changes_.push_back(Change{route.del_args(), planned});
    const size_t at = changes_.size() - 1;
    auto forget = [&] {
        changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(at));
        try {
            recorder_();
        } catch (...) {
            log::warn(log::kRoutes, "record after a failed route change: {}", Error::current().one_line());
        }
    };
    try {
        recorder_();
    } catch (...) {
        changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(at));
        throw;
    }
    Output o;
    try {
        o = run_captured(route.add_args());
    } catch (...) {
        forget();
        rethrow_with_context("run ip");
    }
    if (!o.status.success()) {
        forget();
        throw Error::format("ip {}: {}", join_args(route.add_args()), decode_trimmed(o.err));
    }
    log::debug(log::kRoutes, "ip {}", join_args(route.add_args()));
    changes_[at].route->intended = false;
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
    const IpNet host{address, static_cast<uint8_t>(address.is_v4() ? 32 : 128)};
    if (!add_route_beside_tun(host, RouteRole::bypass)) return;
    OwnedRoute fallback;
    fallback.type = RouteType::blackhole;
    fallback.role = RouteRole::bypass;
    fallback.prefix = host;
    fallback.metric = kBypassFallbackMetric;
    add_owned(fallback);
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

std::vector<ListedRoute> parse_route_list(const std::string& json_text, bool v6) {
    std::vector<ListedRoute> out;
    if (decode_trimmed(json_text).empty()) return out;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(json_text);
    } catch (const std::exception& e) {
        throw Error("parse ip -j route show", Error(e.what()));
    }
    if (!j.is_array()) return out;
    for (const auto& r : j) {
        if (!r.is_object() || !r.contains("dst") || !r["dst"].is_string()) continue;
        ListedRoute l;
        const std::string dst = r["dst"].get<std::string>();
        if (dst == "default") {
            l.prefix = *parse_ip_net(v6 ? "::/0" : "0.0.0.0/0");
        } else if (auto n = parse_ip_net(dst)) {
            l.prefix = *n;
        } else if (auto a = parse_ip_addr(dst)) {
            l.prefix = IpNet{*a, static_cast<uint8_t>(a->is_v4() ? 32 : 128)};
        } else {
            continue;
        }
        if (l.prefix.is_v4() == v6) continue;
        // A multipath route names its first hop's device and gateway.
        const nlohmann::json* hop = &r;
        if (r.contains("nexthops") && r["nexthops"].is_array() && !r["nexthops"].empty() &&
            r["nexthops"].front().is_object())
            hop = &r["nexthops"].front();
        if (hop->contains("dev") && (*hop)["dev"].is_string()) l.dev = (*hop)["dev"].get<std::string>();
        if (hop->contains("gateway") && (*hop)["gateway"].is_string())
            l.gateway = parse_ip_addr((*hop)["gateway"].get<std::string>());
        if (r.contains("metric") && r["metric"].is_number_unsigned()) l.metric = r["metric"].get<uint32_t>();
        if (r.contains("type") && r["type"].is_string() && r["type"].get<std::string>() != "unicast") l.usable = false;
        auto down = [](const nlohmann::json& o) {
            if (!o.contains("flags") || !o["flags"].is_array()) return false;
            for (const auto& f : o["flags"])
                if (f.is_string() && (f.get<std::string>() == "linkdown" || f.get<std::string>() == "dead"))
                    return true;
            return false;
        };
        if (down(r) || down(*hop) || l.dev.empty()) l.usable = false;
        out.push_back(std::move(l));
    }
    return out;
}

std::optional<ListedRoute> choose_route(const std::vector<ListedRoute>& routes, const IpAddr& address,
                                        const std::string& tun, const std::vector<OwnedRoute>& own) {
    const ListedRoute* best = nullptr;
    for (const ListedRoute& r : routes) {
        if (r.dev == tun || !r.prefix.contains(address)) continue;
        const bool ours = std::any_of(own.begin(), own.end(), [&](const OwnedRoute& o) {
            return o.prefix == r.prefix && o.gateway == r.gateway && o.dev == r.dev && o.metric == r.metric;
        });
        if (ours) continue;
        if (!best || r.prefix.prefix > best->prefix.prefix ||
            (r.prefix.prefix == best->prefix.prefix && r.metric < best->metric))
            best = &r;
    }
    // A more specific route that cannot carry (a blackhole, a dead link)
    // still wins over a wider one: the kernel would not fall back either.
    if (!best || !best->usable) return std::nullopt;
    return *best;
}

std::optional<OwnedRoute> Routes::route_outside_tun(const IpAddr& address, const std::string& tun) const {
    const bool v6 = !address.is_v4();
    Output o = route_query(family(v6, {"-j", "route", "show", "table", "main"}));
    std::vector<OwnedRoute> own;
    for (const auto& c : changes_)
        if (c.route && c.route->role == RouteRole::bypass) own.push_back(*c.route);
    auto best = choose_route(parse_route_list(o.out, v6), address, tun, own);
    if (!best) return std::nullopt;
    OwnedRoute r;
    r.role = RouteRole::bypass;
    r.prefix = IpNet{address, static_cast<uint8_t>(v6 ? 128 : 32)};
    r.gateway = best->gateway;
    r.dev = best->dev;
    r.metric = default_metric(v6);
    return r;
}

std::optional<IpAddr> Routes::source_for(const IpAddr& address) {
    const std::string text = ip_to_string(address);
    try {
        Output o = run_captured(family(!address.is_v4(), {"-j", "route", "get", text}));
        if (!o.status.success()) return std::nullopt;
        auto j = nlohmann::json::parse(o.out);
        if (j.is_array() && !j.empty() && j.front().is_object() && j.front().contains("prefsrc") &&
            j.front()["prefsrc"].is_string())
            return parse_ip_addr(j.front()["prefsrc"].get<std::string>());
    } catch (...) {
        log::debug(log::kRoutes, "ip route get {}: {}", text, Error::current().one_line());
    }
    return std::nullopt;
}

bool Routes::owns_bypass(const IpAddr& address) const {
    const IpNet host{address, static_cast<uint8_t>(address.is_v4() ? 32 : 128)};
    return std::any_of(changes_.begin(), changes_.end(), [&](const Change& c) {
        return c.route && c.route->role == RouteRole::bypass && c.route->type == RouteType::unicast &&
               c.route->prefix == host;
    });
}

bool Routes::follow_bypass(const IpAddr& address, const std::optional<OwnedRoute>& wanted) {
    const IpNet host{address, static_cast<uint8_t>(address.is_v4() ? 32 : 128)};
    auto it = std::find_if(changes_.begin(), changes_.end(), [&](const Change& c) {
        return c.route && c.route->role == RouteRole::bypass && c.route->type == RouteType::unicast &&
               c.route->prefix == host;
    });
    if (it == changes_.end()) return false;
    const OwnedRoute current = *it->route;
    const size_t at = static_cast<size_t>(it - changes_.begin());
    // Whether the kernel still has our route (a device going down takes
    // its routes with it).
    bool present = false;
    {
        Output o = run_captured(family(!address.is_v4(), {"-j", "route", "show", "exact", host.to_string(), "table", "main"}));
        if (!o.status.success()) throw Error::format("ip route show exact {}: {}", host, decode_trimmed(o.err));
        for (const ListedRoute& l : parse_route_list(o.out, !address.is_v4()))
            if (l.prefix == current.prefix && l.gateway == current.gateway && l.dev == current.dev &&
                l.metric == current.metric)
                present = true;
    }
    auto record = [&] {
        if (recorder_) recorder_();
    };
    if (!wanted) {
        if (present) {
            Output o = run_captured(current.del_args());
            if (!o.status.success() && !is_missing_route(o.err))
                throw Error::format("ip {}: {}", join_args(current.del_args()), decode_trimmed(o.err));
            log::info(log::kRoutes, "no way to {} outside the tunnel; its bypass route is removed", address);
        }
        // Kept in the record as intended: the next answer re-adds it.
        changes_[at].route->intended = true;
        record();
        return present;
    }
    OwnedRoute next = *wanted;
    next.role = RouteRole::bypass;
    next.intended = false;
    OwnedRoute cur_cmp = current;
    cur_cmp.intended = false;
    if (present && cur_cmp == next) {
        if (current.intended) {
            changes_[at].route->intended = false;
            record();
        }
        return false;
    }
    // Both the old and the new route in the record before the kernel is
    // asked to swap them: `replace` changes the route with this prefix
    // and metric in one step, so ssh's packets never meet a gap.
    OwnedRoute planned = next;
    planned.intended = true;
    changes_[at].route->intended = true;
    changes_.insert(changes_.begin() + static_cast<std::ptrdiff_t>(at) + 1, Change{next.del_args(), planned});
    record();
    Args replace = next.add_args();
    *std::find(replace.begin(), replace.end(), "add") = "replace";
    Output o;
    try {
        o = run_captured(replace);
    } catch (...) {
        changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        record();
        rethrow_with_context("run ip");
    }
    if (!o.status.success()) {
        changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        record();
        throw Error::format("ip {}: {}", join_args(replace), decode_trimmed(o.err));
    }
    log::info(log::kRoutes, "bypass route to {} follows the network: {}{}", address,
              next.gateway ? fmt::format("via {} ", ip_to_string(*next.gateway)) : std::string(), "dev " + next.dev);
    // With the same device and gateway but a different prefix or metric the
    // kernel keeps the old route beside the new: then it is deleted too.
    if (!(current.prefix == next.prefix && current.metric == next.metric)) {
        Output d = run_captured(current.del_args());
        if (!d.status.success() && !is_missing_route(d.err))
            log::warn(log::kRoutes, "ip {}: {}", join_args(current.del_args()), decode_trimmed(d.err));
    }
    changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(at));
    changes_[at].route->intended = false;
    record();
    return true;
}

}  // namespace corvane
