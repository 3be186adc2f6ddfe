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

std::string host_prefix(const IpAddr& a) { return ip_to_string(a) + (a.is_v4() ? "/32" : "/128"); }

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

// Whether the main table has a route to exactly `prefix`.
bool has_route_to_exactly(const IpNet& prefix) {
    Args q = family(!prefix.is_v4(), {"-j", "route", "show", "exact", prefix.to_string()});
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

// The device and gateway of the host's route to `address` now.
struct CurrentPath {
    std::string dev;
    std::optional<std::string> gateway;
};

CurrentPath current_path(const IpAddr& address) {
    const std::string text = ip_to_string(address);
    Output o;
    try {
        o = run_captured(family(address.is_v6(), {"-j", "route", "get", text}));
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
    CurrentPath p{first["dev"].get<std::string>(), std::nullopt};
    if (first.contains("gateway") && first["gateway"].is_string()) p.gateway = first["gateway"].get<std::string>();
    return p;
}

// "via GATEWAY dev DEV", or "dev DEV" on the link itself.
void append_path(Args& args, const CurrentPath& p) {
    if (p.gateway) {
        args.emplace_back("via");
        args.push_back(*p.gateway);
    }
    args.emplace_back("dev");
    args.push_back(p.dev);
}

}  // namespace

Routes::Routes(Routes&& o) noexcept : undo_(std::exchange(o.undo_, {})) {}

Routes& Routes::operator=(Routes&& o) noexcept {
    if (this != &o) {
        cleanup();
        undo_ = std::exchange(o.undo_, {});
    }
    return *this;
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
    undo_.push_back(std::move(undo));
}

void Routes::run_ip_undoable(const Args& args) {
    Args undo = args;
    auto add = std::find(undo.begin(), undo.end(), "add");
    if (add != undo.end()) *add = "del";
    run_ip(args, std::move(undo));
}

void Routes::add_bypass_route(const IpAddr& address) {
    if (is_loopback(address)) return;
    const bool v6 = address.is_v6();
    const CurrentPath path = current_path(address);
    Args args = family(v6, {"route", "replace", host_prefix(address)});
    append_path(args, path);
    run_ip(args, family(v6, {"route", "del", host_prefix(address)}));
}

bool Routes::add_route_beside_tun(const IpNet& network) {
    const IpNet prefix = network.network();
    if (has_route_to_exactly(prefix)) {
        log::info(log::kRoutes, "a route to {} exists already; using it and leaving it alone", prefix);
        return false;
    }
    Args args = family(!prefix.is_v4(), {"route", "add", prefix.to_string()});
    append_path(args, current_path(prefix.addr));
    run_ip_undoable(args);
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
        run_ip_undoable({"route", "add", "0.0.0.0/1", "dev", tun});
        run_ip_undoable({"route", "add", "128.0.0.0/1", "dev", tun});
        return;
    }
    run_ip_undoable({"route", "add", "default", "dev", tun, "metric", "1"});
}

void Routes::add_ipv6_default_route(const std::string& tun) {
    if (has_default_below_metric_1(true)) {
        log::info(log::kRoutes,
                  "an IPv6 default route with metric 0 would win over one with metric 1; "
                  "routing ::/1 and 8000::/1 into {}",
                  tun);
        run_ip_undoable({"-6", "route", "add", "::/1", "dev", tun});
        run_ip_undoable({"-6", "route", "add", "8000::/1", "dev", tun});
        return;
    }
    run_ip_undoable({"-6", "route", "add", "default", "dev", tun, "metric", "1"});
}

void Routes::block_ipv6() noexcept {
    try {
        if (has_default_below_metric_1(true)) {
            log::info(log::kRoutes,
                      "an IPv6 default route with metric 0 would win over one with metric 1; "
                      "blocking ::/1 and 8000::/1 instead");
            run_ip_undoable({"-6", "route", "add", "blackhole", "::/1"});
            run_ip_undoable({"-6", "route", "add", "blackhole", "8000::/1"});
            return;
        }
        run_ip_undoable({"-6", "route", "add", "blackhole", "::/0", "metric", "1"});
    } catch (...) {
        try {
            log::warn(log::kRoutes, "cannot block IPv6: {}", Error::current().one_line());
        } catch (...) {
        }
    }
}

void Routes::block_ipv6_networks(const std::vector<IpNet>& networks) noexcept {
    for (const IpNet& n : networks) {
        if (n.is_v4()) continue;
        try {
            run_ip_undoable({"-6", "route", "add", "blackhole", n.to_string()});
        } catch (...) {
            try {
                log::warn(log::kRoutes, "cannot block IPv6: {}", Error::current().one_line());
            } catch (...) {
            }
        }
    }
}

void Routes::add_split_routes(const std::vector<IpNet>& networks, const std::string& tun) {
    for (const IpNet& n : networks) run_ip_undoable(family(!n.is_v4(), {"route", "add", n.to_string(), "dev", tun}));
}

void Routes::add_host_route(const IpAddr& address, const std::string& tun) {
    run_ip_undoable(family(address.is_v6(), {"route", "add", host_prefix(address), "dev", tun}));
}

void Routes::cleanup() noexcept {
    std::vector<Args> list = std::exchange(undo_, {});
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        try {
            const std::string joined = join_args(*it);
            Output o;
            try {
                o = run_captured(*it);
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
