#include "host/kill_switch.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/printable.hpp"

namespace corvane {

namespace {

std::string elements(const std::vector<IpNet>& nets, bool v4) {
    std::string out;
    for (const IpNet& n : nets) {
        if (n.is_v4() != v4) continue;
        if (!out.empty()) out += ", ";
        out += n.network().to_string();
    }
    return out;
}

// A named set of networks; an empty set has no elements clause.
std::string set_text(const char* name, const std::vector<IpNet>& nets, bool v4) {
    std::string e = elements(nets, v4);
    std::string s = fmt::format("    set {} {{\n        type {}; flags interval; auto-merge;\n", name,
                                v4 ? "ipv4_addr" : "ipv6_addr");
    if (!e.empty()) s += fmt::format("        elements = {{ {} }}\n", e);
    s += "    }\n";
    return s;
}

}  // namespace

std::string kill_switch_table_name(const std::string& tun) {
    std::string name = "corvane_";
    for (char c : tun) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return name;
}

std::string kill_switch_ruleset(const KillSwitchRules& r) {
    // Creating the table first makes the delete valid when it is missing;
    // the three statements are one transaction.
    std::string t = fmt::format("table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n", r.table);
    t += set_text("allowed4", r.allowed, true);
    t += set_text("allowed6", r.allowed, false);
    if (!r.full) {
        t += set_text("guarded4", r.guarded, true);
        t += set_text("guarded6", r.guarded, false);
    }
    t += "    chain output {\n        type filter hook output priority filter - 10; policy accept;\n";
    t += "        oifname \"lo\" accept\n";
    t += fmt::format("        oifname \"{}\" accept\n", r.tun);
    for (const SocketAddr& s : r.ssh)
        t += fmt::format("        {} daddr {} tcp dport {} accept\n", s.ip.is_v4() ? "ip" : "ip6", ip_to_string(s.ip),
                         s.port);
    // Neighbour discovery and multicast listener reports stay on the link
    // and carry nothing; without them an SSH server over IPv6 is
    // unreachable.
    t += "        icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, mld-listener-report, "
         "mld2-listener-report } accept\n";
    t += "        ip daddr @allowed4 accept\n        ip6 daddr @allowed6 accept\n";
    if (r.full) {
        t += "        counter drop\n";
    } else {
        t += "        ip daddr @guarded4 counter drop\n        ip6 daddr @guarded6 counter drop\n";
    }
    t += "    }\n}\n";
    return t;
}

void apply_kill_switch(const KillSwitchRules& rules) {
    const std::string text = kill_switch_ruleset(rules);
    Output o;
    try {
        o = run_output(Command("nft", {"-f", "-"}), &text);
    } catch (...) {
        rethrow_with_context("run nft");
    }
    if (!o.status.success()) throw Error::format("nft -f (table inet {}): {}", rules.table, decode_trimmed(o.err));
    log::debug(log::kRoutes, "nft: table inet {} written", rules.table);
}

bool remove_kill_switch(const std::string& table) noexcept {
    try {
        Output o = run_output(Command("nft", {"delete", "table", "inet", table}));
        if (o.status.success()) return true;
        const std::string err = decode_trimmed(o.err);
        if (err.find("No such file or directory") == std::string::npos)
            log::warn(log::kRoutes, "nft delete table inet {}: {}", table, err);
    } catch (...) {
        try {
            log::warn(log::kRoutes, "nft delete table inet {}: {}", table, Error::current().one_line());
        } catch (...) {
        }
    }
    return false;
}

std::vector<IpNet> on_link_networks(const std::string& tun) noexcept {
    std::vector<IpNet> out;
    for (bool v6 : {false, true}) {
        try {
            std::vector<std::string> args;
            if (v6) args.emplace_back("-6");
            for (const char* a : {"-j", "route", "show", "table", "main", "scope", "link"}) args.emplace_back(a);
            Output o = run_output(Command("ip", args));
            if (!o.status.success() || decode_trimmed(o.out).empty()) continue;
            auto j = nlohmann::json::parse(o.out);
            if (!j.is_array()) continue;
            for (const auto& r : j) {
                if (!r.is_object() || !r.contains("dst") || !r["dst"].is_string()) continue;
                if (r.contains("dev") && r["dev"].is_string() && r["dev"].get<std::string>() == tun) continue;
                if (r.contains("type") && r["type"].is_string() && r["type"].get<std::string>() != "unicast")
                    continue;
                const std::string dst = r["dst"].get<std::string>();
                if (auto n = parse_ip_net(dst)) out.push_back(n->network());
                else if (auto a = parse_ip_addr(dst)) out.push_back(IpNet{*a, static_cast<uint8_t>(a->is_v4() ? 32 : 128)});
            }
        } catch (...) {
            try {
                log::warn(log::kRoutes, "list on-link networks: {}", Error::current().one_line());
            } catch (...) {
            }
        }
    }
    std::sort(out.begin(), out.end(), [](const IpNet& a, const IpNet& b) { return a.to_string() < b.to_string(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace corvane
