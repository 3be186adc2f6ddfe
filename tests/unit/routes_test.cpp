// Routes against a real kernel routing table: every test runs in its own
// throwaway network namespace with a veth (the "uplink") and a TUN made by
// `ip tuntap`, and compares the tables before, during and after.
#include "host/routes.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "host_test_support.hpp"

using namespace corvane;
using namespace corvane::testing_support;
using Args = Routes::Args;

namespace {

// Runs ip in the test's namespace; the output, or a test failure.
std::string ip(const Args& args) {
    Output o = run_output(Command("ip", args));
    EXPECT_TRUE(o.status.success()) << "ip " << ::testing::PrintToString(args) << ": " << o.err;
    return o.out;
}

// Exit status and output of `ip route get` for a destination.
std::string route_get(const std::string& dst) {
    Args a;
    if (dst.find(':') != std::string::npos) a.push_back("-6");
    a.insert(a.end(), {"route", "get", dst});
    Output o = run_output(Command("ip", a));
    return o.status.success() ? o.out : "failed: " + o.err;
}

std::string tables() {
    return ip({"route", "show", "table", "main"}) + "--\n" + ip({"-6", "route", "show", "table", "main"}) +
           "--\n" + ip({"-6", "addr", "show", "dev", "t0"});
}

Args split(const std::string& s) {
    Args out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

std::vector<Args> splits(std::initializer_list<const char*> lines) {
    std::vector<Args> out;
    for (const char* l : lines) out.push_back(split(l));
    return out;
}

class RoutesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_test_logging(); }

    // An uplink v0 (192.0.2.1/24, 2001:db8::1/64) with default routes via
    // 192.0.2.254 (metric `v4_metric`, none for 0) and 2001:db8::fe, and
    // the TUN t0.
    void SetUp() override { enter_throwaway_netns(); }

    void build(const std::optional<std::string>& v4_metric = "100") {
        ip({"link", "set", "lo", "up"});
        ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        ip({"link", "set", "v0", "up"});
        // The peer end carries nothing: without a link-local address its
        // fe80::/64 route cannot turn up between two snapshots.
        ip({"link", "set", "v1", "addrgenmode", "none"});
        ip({"link", "set", "v1", "up"});
        ip({"addr", "add", "192.0.2.1/24", "dev", "v0"});
        ip({"-6", "addr", "add", "2001:db8::1/64", "dev", "v0", "nodad"});
        Args def{"route", "add", "default", "via", "192.0.2.254"};
        if (v4_metric) def.insert(def.end(), {"metric", *v4_metric});
        ip(def);
        ip({"-6", "route", "add", "default", "via", "2001:db8::fe"});
        ip({"tuntap", "add", "dev", "t0", "mode", "tun"});
        ip({"link", "set", "t0", "up"});
    }
};

TEST_F(RoutesTest, BypassRoutesFollowTheCurrentPathAndAreUndone) {
    build();
    const std::string before = tables();
    struct Case {
        const char* address;
        const char* undo;
        const char* route;  // what `ip route show` then lists for the host prefix
    } cases[] = {
        {"198.51.100.10", "route del 198.51.100.10/32 via 192.0.2.254 dev v0 metric 0",
         "198.51.100.10 via 192.0.2.254 dev v0"},
        {"192.0.2.9", "route del 192.0.2.9/32 dev v0 metric 0", "192.0.2.9 dev v0"},
        {"2001:db8:99::5", "-6 route del 2001:db8:99::5/128 via 2001:db8::fe dev v0 metric 1024",
         "2001:db8:99::5 via 2001:db8::fe dev v0"},
        {"2001:db8::9", "-6 route del 2001:db8::9/128 dev v0 metric 1024", "2001:db8::9 dev v0"},
    };
    Routes routes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        IpAddr a = *parse_ip_addr(c.address);
        routes.add_bypass_route(a);
        // The route, then the blackhole behind it.
        const auto undo = routes.undo_commands();
        ASSERT_GE(undo.size(), 2u);
        EXPECT_EQ(undo[undo.size() - 2], split(c.undo));
        EXPECT_EQ(undo.back(), split(fmt::format("{}route del blackhole {} metric 2147483647",
                                                 a.is_v4() ? "" : "-6 ", IpNet{a, static_cast<uint8_t>(a.is_v4() ? 32 : 128)}.to_string())));
        std::string prefix = std::string(c.address) + (a.is_v4() ? "/32" : "/128");
        Args show = a.is_v4() ? Args{"route", "show", prefix} : Args{"-6", "route", "show", prefix};
        EXPECT_NE(ip(show).find(c.route), std::string::npos) << ip(show);
    }
    // Loopback addresses get nothing.
    routes.add_bypass_route(*parse_ip_addr("127.0.0.1"));
    routes.add_bypass_route(*parse_ip_addr("::1"));
    EXPECT_EQ(routes.undo_commands().size(), 8u);

    routes.cleanup();
    EXPECT_EQ(tables(), before);
}

// Excluded networks go the way the host reaches them now, beside the
// routes into the TUN; a route to exactly the prefix is used and never
// touched, not even by cleanup.
TEST_F(RoutesTest, ExclusionsBesideTheTunnelLeaveExistingRoutesAlone) {
    build();
    ip({"route", "add", "203.0.113.0/24", "via", "192.0.2.7", "dev", "v0"});  // someone else's
    const std::string before = tables();
    Routes routes;
    EXPECT_TRUE(routes.add_route_beside_tun(*parse_ip_net("198.51.100.0/24")));
    EXPECT_TRUE(routes.add_route_beside_tun(*parse_ip_net("2001:db8:99::/48")));
    EXPECT_FALSE(routes.add_route_beside_tun(*parse_ip_net("203.0.113.0/24")));
    EXPECT_FALSE(routes.add_route_beside_tun(*parse_ip_net("192.0.2.0/24")));  // the link's own route
    EXPECT_EQ(routes.undo_commands(), splits({"route del 198.51.100.0/24 via 192.0.2.254 dev v0 metric 0",
                                              "-6 route del 2001:db8:99::/48 via 2001:db8::fe dev v0 metric 1024"}));
    routes.add_default_route("t0");
    for (const char* dst : {"198.51.100.7", "2001:db8:99::7", "203.0.113.5", "192.0.2.9"})
        EXPECT_NE(route_get(dst).find("dev v0"), std::string::npos) << dst << ": " << route_get(dst);
    EXPECT_NE(route_get("8.8.8.8").find("dev t0"), std::string::npos) << route_get("8.8.8.8");
    routes.cleanup();
    EXPECT_EQ(tables(), before);
}

TEST_F(RoutesTest, FullModeCapturesIpv4AlsoOverAMetricZeroDefault) {
    struct Case {
        std::optional<std::string> uplink_metric;
        std::vector<Args> undo;
        bool explains;
    } cases[] = {
        {"100",
         splits({"route del 198.51.100.10/32 via 192.0.2.254 dev v0 metric 0",
                 "route del blackhole 198.51.100.10/32 metric 2147483647", "route del default dev t0 metric 1"}),
         false},
        {std::nullopt,
         splits({"route del 198.51.100.10/32 via 192.0.2.254 dev v0 metric 0",
                 "route del blackhole 198.51.100.10/32 metric 2147483647", "route del 0.0.0.0/1 dev t0",
                 "route del 128.0.0.0/1 dev t0"}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uplink_metric.value_or("none"));
        enter_throwaway_netns();
        build(c.uplink_metric);
        const std::string before = tables();
        {
            Routes routes;
            CaptureStderr log;
            routes.add_bypass_route(*parse_ip_addr("198.51.100.10"));
            routes.add_default_route("t0");
            std::string logged = log.finish();
            EXPECT_EQ(routes.undo_commands(), c.undo);
            EXPECT_EQ(logged.find("0.0.0.0/1 and 128.0.0.0/1 into t0") != std::string::npos, c.explains) << logged;
            for (const char* dst : {"8.8.8.8", "100.64.1.1", "200.1.2.3"})
                EXPECT_NE(route_get(dst).find("dev t0"), std::string::npos) << dst << ": " << route_get(dst);
            EXPECT_NE(route_get("198.51.100.10").find("via 192.0.2.254 dev v0"), std::string::npos);
            EXPECT_NE(route_get("192.0.2.7").find("dev v0"), std::string::npos);
        }  // dropping Routes undoes everything
        EXPECT_EQ(tables(), before);
    }
}

TEST_F(RoutesTest, Ipv6ThroughTheTunnel) {
    build();
    const std::string before = tables();
    Routes routes;
    EXPECT_THROW(
        {
            try {
                routes.add_ipv6_addr(*parse_ip_net("10.7.0.1/24"), "t0");
            } catch (const Error& e) {
                EXPECT_EQ(e.one_line(), "add_ipv6_addr called with IPv4 10.7.0.1/24");
                throw;
            }
        },
        Error);
    routes.add_ipv6_addr(*parse_ip_net("fd00:7::1/64"), "t0");
    routes.add_ipv6_default_route("t0");
    EXPECT_EQ(routes.undo_commands(),
              splits({"-6 addr del fd00:7::1/64 dev t0", "-6 route del default dev t0 metric 1"}));
    EXPECT_NE(ip({"-6", "addr", "show", "dev", "t0"}).find("fd00:7::1/64"), std::string::npos);
    EXPECT_NE(route_get("2001:db8:5::1").find("dev t0"), std::string::npos) << route_get("2001:db8:5::1");
    routes.cleanup();
    EXPECT_EQ(tables(), before);
}

TEST_F(RoutesTest, SplitRoutesMixFamiliesAndHostRoutes) {
    build();
    const std::string before = tables();
    Routes routes;
    routes.add_split_routes({*parse_ip_net("10.0.0.0/8"), *parse_ip_net("2001:db8:1::/48")}, "t0");
    routes.add_host_route(*parse_ip_addr("1.1.1.1"), "t0");
    routes.add_host_route(*parse_ip_addr("2606:4700::1111"), "t0");
    EXPECT_EQ(routes.undo_commands(), splits({"route del 10.0.0.0/8 dev t0", "-6 route del 2001:db8:1::/48 dev t0",
                                              "route del 1.1.1.1/32 dev t0",
                                              "-6 route del 2606:4700::1111/128 dev t0"}));
    for (const char* dst : {"10.1.2.3", "2001:db8:1::7", "1.1.1.1", "2606:4700::1111"})
        EXPECT_NE(route_get(dst).find("dev t0"), std::string::npos) << dst << ": " << route_get(dst);
    for (const char* dst : {"8.8.8.8", "2001:db8:2::7", "1.1.1.2"})
        EXPECT_NE(route_get(dst).find("dev v0"), std::string::npos) << dst << ": " << route_get(dst);
    routes.cleanup();
    EXPECT_EQ(tables(), before);
}

TEST_F(RoutesTest, BlockIpv6AndItsFailureOnlyWarns) {
    build();
    const std::string before = tables();
    {
        Routes routes;
        routes.block_ipv6();
        EXPECT_EQ(routes.undo_commands(), splits({"-6 route del blackhole ::/0 metric 1"}));
        EXPECT_EQ(route_get("2001:db8:5::1").rfind("failed", 0), 0u) << route_get("2001:db8:5::1");
        EXPECT_NE(route_get("2001:db8::7").find("dev v0"), std::string::npos);  // on-link stays
    }
    EXPECT_EQ(tables(), before);

    // The same blackhole present already: the block fails, is logged, and
    // nothing is recorded.
    ip({"-6", "route", "add", "blackhole", "::/0", "metric", "1"});
    Routes routes;
    CaptureStderr log;
    routes.block_ipv6();
    auto lines = log_lines(log.finish());
    EXPECT_TRUE(routes.undo_commands().empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "WARN corvane::routes: cannot block IPv6: ip -6 route add blackhole ::/0 metric 1: "
              "RTNETLINK answers: File exists");
}

TEST_F(RoutesTest, FailedAddKeepsEarlierChangesForCleanupWhichRunsOnce) {
    build();
    ip({"route", "add", "default", "dev", "t0", "metric", "1"});  // makes our own add fail
    const std::string before = tables();
    Routes routes;
    routes.add_bypass_route(*parse_ip_addr("198.51.100.10"));
    routes.add_ipv6_addr(*parse_ip_net("fd00:7::1/64"), "t0");
    try {
        routes.add_default_route("t0");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "ip route add default dev t0 metric 1: RTNETLINK answers: File exists");
    }
    EXPECT_EQ(routes.undo_commands(),
              splits({"route del 198.51.100.10/32 dev t0 metric 0",
                      "route del blackhole 198.51.100.10/32 metric 2147483647", "-6 addr del fd00:7::1/64 dev t0"}));

    CaptureStderr first;
    routes.cleanup();
    EXPECT_EQ(log_lines(first.finish()),
              (std::vector<std::string>{"DEBUG corvane::routes: cleanup ip -6 addr del fd00:7::1/64 dev t0",
                                        "DEBUG corvane::routes: cleanup ip route del blackhole 198.51.100.10/32 "
                                        "metric 2147483647",
                                        "DEBUG corvane::routes: cleanup ip route del 198.51.100.10/32 dev t0 "
                                        "metric 0"}));
    EXPECT_EQ(tables(), before);  // the route that was there before stays

    CaptureStderr second;
    routes.cleanup();
    EXPECT_EQ(second.finish(), "");
}

TEST_F(RoutesTest, CleanupGoesNewestFirstAndCarriesOnAfterAFailedUndo) {
    build();
    const std::string before = tables();
    Routes routes;
    routes.add_host_route(*parse_ip_addr("10.9.9.9"), "t0");
    routes.add_split_routes({*parse_ip_net("10.8.0.0/16")}, "t0");
    routes.run_ip(split("route add 10.6.0.0/16 dev t0"), split("route del 10.6.0.0/16 dev t0"));
    ip({"route", "del", "10.9.9.9/32", "dev", "t0"});  // gone behind our back

    CaptureStderr log;
    routes.cleanup();
    EXPECT_EQ(log_lines(log.finish()),
              (std::vector<std::string>{
                  "DEBUG corvane::routes: cleanup ip route del 10.6.0.0/16 dev t0",
                  "DEBUG corvane::routes: cleanup ip route del 10.8.0.0/16 dev t0",
                  "WARN corvane::routes: cleanup ip route del 10.9.9.9/32 dev t0: RTNETLINK answers: No such process"}));
    EXPECT_EQ(tables(), before);
}

// Each route outside the TUN is in the record, marked intended, before
// `ip` is asked to add it; a failed add is taken out of the record again.
TEST_F(RoutesTest, RecordedAsIntendedBeforeEachChange) {
    build();
    Routes routes;
    std::vector<std::pair<std::vector<OwnedRoute>, std::string>> seen;  // the record, and the kernel's table then
    routes.set_recorder([&] { seen.emplace_back(routes.outside_tun(), ip({"route", "show", "198.51.100.10/32"})); });
    routes.add_bypass_route(*parse_ip_addr("198.51.100.10"));
    // The route and its blackhole, each recorded before it exists.
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[0].first.size(), 1u);
    EXPECT_TRUE(seen[0].first[0].intended);
    EXPECT_EQ(seen[0].second, "");  // not yet made
    ASSERT_EQ(seen[1].first.size(), 2u);
    EXPECT_FALSE(seen[1].first[0].intended);
    EXPECT_TRUE(seen[1].first[1].intended);
    EXPECT_EQ(seen[1].second, "198.51.100.10 via 192.0.2.254 dev v0 \n");
    ASSERT_EQ(routes.outside_tun().size(), 2u);
    EXPECT_FALSE(routes.outside_tun()[1].intended);
    // Routes into the TUN vanish with it and are not recorded.
    routes.add_default_route("t0");
    EXPECT_EQ(seen.size(), 2u);
    // A failed add: recorded, then forgotten.
    ip({"route", "add", "blackhole", "::/0", "metric", "1"});
    routes.block_ipv6();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].first.size(), 3u);
    EXPECT_EQ(seen[3].first.size(), 2u);
    EXPECT_EQ(routes.outside_tun().size(), 2u);
}

// The best way out for an address from the listed routes, leaving out the
// TUN's and our own: what a bypass route is derived from again.
TEST(RouteChoice, MostSpecificUsableRouteOutsideTheTunnel) {
    const std::string listed = R"([
        {"dst":"default","gateway":"192.0.2.254","dev":"v0","metric":100,"flags":[]},
        {"dst":"default","gateway":"203.0.113.254","dev":"w0","metric":50,"flags":[]},
        {"dst":"0.0.0.0/1","dev":"t0","scope":"link","flags":[]},
        {"dst":"192.0.2.0/24","dev":"v0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.1","flags":[]},
        {"dst":"198.51.100.10","gateway":"192.0.2.254","dev":"v0","flags":[]},
        {"dst":"10.9.0.0/16","gateway":"192.0.2.7","dev":"v0","flags":["linkdown"]},
        {"type":"blackhole","dst":"10.8.0.0/16","flags":[]},
        {"dst":"172.16.0.0/12","nexthops":[{"gateway":"192.0.2.5","dev":"v0","weight":1,"flags":[]}],"flags":[]}
    ])";
    const auto routes = parse_route_list(listed, false);
    ASSERT_EQ(routes.size(), 8u);
    const std::vector<OwnedRoute> own{OwnedRoute{RouteType::unicast, RouteRole::bypass,
                                                 *parse_ip_net("198.51.100.10/32"), parse_ip_addr("192.0.2.254"),
                                                 "v0", 0}};
    struct Case {
        const char* address;
        const char* dev;  // nullptr: no way out
        const char* gateway;
    } cases[] = {
        {"8.8.8.8", "w0", "203.0.113.254"},         // the lower metric of two defaults; not the TUN's /1
        {"198.51.100.10", "w0", "203.0.113.254"},   // our own stale route does not answer for itself
        {"192.0.2.9", "v0", nullptr},               // on-link
        {"10.9.1.1", nullptr, nullptr},             // a more specific route on a link that is down
        {"10.8.1.1", nullptr, nullptr},             // a blackhole
        {"172.16.5.5", "v0", "192.0.2.5"},          // multipath: its first hop
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = choose_route(routes, *parse_ip_addr(c.address), "t0", own);
        if (!c.dev) {
            EXPECT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dev, c.dev);
        EXPECT_EQ(r->gateway, c.gateway ? parse_ip_addr(c.gateway) : std::nullopt);
    }
    EXPECT_FALSE(choose_route(parse_route_list("", false), *parse_ip_addr("8.8.8.8"), "t0", {}));
}

// A bypass route follows the network under the routes into the TUN: a new
// uplink with a better default takes it over in place (recorded old and new
// first), a network with no way out removes it (still recorded, as
// intended), and the old way back brings it back.
TEST_F(RoutesTest, BypassRouteFollowsTheNetwork) {
    build();
    const std::string before = tables();
    Routes routes;
    std::vector<std::vector<OwnedRoute>> records;
    routes.set_recorder([&] { records.push_back(routes.outside_tun()); });
    const IpAddr server = *parse_ip_addr("198.51.100.10");
    routes.add_bypass_route(server);
    routes.add_default_route("t0");
    auto follow = [&] { return routes.follow_bypass(server, routes.route_outside_tun(server, "t0")); };
    // The host route's line (the blackhole behind it stays throughout).
    auto unicast = [&] {
        std::istringstream in(ip({"route", "show", "198.51.100.10/32"}));
        std::string line, found;
        while (std::getline(in, line))
            if (line.starts_with("198.51.100.10")) found = line;
        return found;
    };
    EXPECT_FALSE(follow());  // nothing changed
    EXPECT_FALSE(routes.follow_bypass(*parse_ip_addr("198.51.100.11"), std::nullopt));  // not ours: left alone

    ip({"link", "add", "w0", "type", "veth", "peer", "name", "w1"});
    ip({"link", "set", "w0", "up"});
    ip({"link", "set", "w1", "up"});
    ip({"addr", "add", "203.0.113.1/24", "dev", "w0"});
    ip({"route", "add", "default", "via", "203.0.113.254", "metric", "50"});
    records.clear();
    EXPECT_TRUE(follow());
    EXPECT_EQ(unicast(), "198.51.100.10 via 203.0.113.254 dev w0 ");
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.front().size(), 3u);  // old and new (and the blackhole), before the swap
    ASSERT_EQ(records.back().size(), 2u);
    EXPECT_EQ(records.back()[0].dev, "w0");
    EXPECT_FALSE(records.back()[0].intended);

    // No way out at all (no default route; w0's own network is not the
    // server's): the stale route goes.
    ip({"route", "del", "default", "via", "203.0.113.254"});
    ip({"route", "del", "default", "via", "192.0.2.254"});
    EXPECT_TRUE(follow());
    EXPECT_EQ(unicast(), "");
    EXPECT_EQ(route_get("198.51.100.10").find("dev t0"), std::string::npos)
        << "ssh's packets must not enter the TUN: " << route_get("198.51.100.10");
    ASSERT_EQ(routes.outside_tun().size(), 2u);
    EXPECT_TRUE(routes.outside_tun()[0].intended);

    ip({"link", "del", "w0"});
    ip({"route", "add", "default", "via", "192.0.2.254", "metric", "100"});
    EXPECT_TRUE(follow());
    EXPECT_EQ(unicast(), "198.51.100.10 via 192.0.2.254 dev v0 ");
    routes.cleanup();
    EXPECT_EQ(tables(), before);
}

// With a stand-in `ip` first (and only) on PATH: the exact commands that
// run, and the answers of a route query the kernel would never give.
class RoutesStandInTest : public RoutesTest {
protected:
    void SetUp() override {
        RoutesTest::SetUp();
        path_.emplace("PATH", dir_.path().string());
        write_script(dir_ / "ip",
                     "printf '%s\\n' \"$*\" >> \"$IP_LOG\"\n"
                     "case \"$*\" in\n"
                     "  *'-j route show default') printf '%s' \"$IP_DEFAULTS\" ;;\n"
                     "  *'-j route get '*) printf '%s' \"$IP_ROUTE_GET\"; printf '%s' \"$IP_ERR\" >&2;"
                     " exit \"${IP_STATUS:-0}\" ;;\n"
                     "esac\n"
                     "exit 0\n");
        fs::create_directory(dir_ / "empty");
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_ / "log"));
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }
    TempDir dir_;
    std::optional<ScopedEnv> path_;
    ScopedEnv log_{"IP_LOG", (dir_ / "log").string()};
};

TEST_F(RoutesStandInTest, LoopbackServerGetsNoQuery) {
    Routes routes;
    for (const char* a : {"127.0.0.1", "127.3.4.5", "::1"}) routes.add_bypass_route(*parse_ip_addr(a));
    EXPECT_TRUE(routes.undo_commands().empty());
    EXPECT_TRUE(calls().empty());
}

TEST_F(RoutesStandInTest, Ipv6RoutesAndBlockOverAMetricZeroDefault) {
    ScopedEnv defaults("IP_DEFAULTS", R"([{"dst":"default","gateway":"fe80::1","dev":"v0","metric":0}])");
    Routes routes;
    routes.add_ipv6_default_route("t0");
    routes.block_ipv6();
    EXPECT_EQ(calls(), (std::vector<std::string>{"-6 -j route show default", "-6 route add ::/1 dev t0",
                                                 "-6 route add 8000::/1 dev t0", "-6 -j route show default",
                                                 "-6 route add blackhole ::/1 metric 1024",
                                                 "-6 route add blackhole 8000::/1 metric 1024"}));
    EXPECT_EQ(routes.undo_commands(),
              splits({"-6 route del ::/1 dev t0", "-6 route del 8000::/1 dev t0", "-6 route del blackhole ::/1 metric 1024",
                      "-6 route del blackhole 8000::/1 metric 1024"}));
    routes.cleanup();
    EXPECT_EQ(calls().back(), "-6 route del ::/1 dev t0");
}

TEST_F(RoutesStandInTest, RouteQueryFailures) {
    struct Case {
        const char* output;
        const char* status;
        const char* message;  // the error's one-line form, up to its cause
    } cases[] = {
        {"[{\"dst\":\"198.51.100.10\",\"dev\":\"v0\"}]", "0", nullptr},
        {"", "2", "ip route get 198.51.100.10: RTNETLINK answers: \xef\xbf\xbd\xef\xbf\xbdNetwork is unreachable"},
        {"not json", "0", "parse ip -j route get: "},
        {"[]", "0", "ip route get: empty result"},
        {"{\"dev\":\"v0\"}", "0", "ip route get: empty result"},
        {"[{\"gateway\":\"192.0.2.254\"}]", "0", "ip route get: no dev"},
        {"[{\"dev\":7}]", "0", "ip route get: no dev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ScopedEnv out("IP_ROUTE_GET", std::string(c.output));
        ScopedEnv st("IP_STATUS", std::string(c.status));
        ScopedEnv err("IP_ERR", std::string(" RTNETLINK answers: \xff\xe2\x82Network is unreachable\n"));
        Routes routes;
        try {
            routes.add_bypass_route(*parse_ip_addr("198.51.100.10"));
            EXPECT_EQ(c.message, nullptr);
            EXPECT_EQ(routes.undo_commands(), splits({"route del 198.51.100.10/32 dev v0 metric 0",
                                                      "route del blackhole 198.51.100.10/32 metric 2147483647"}));
        } catch (const Error& e) {
            ASSERT_NE(c.message, nullptr) << e.one_line();
            EXPECT_EQ(e.one_line().rfind(c.message, 0), 0u) << e.one_line();
            EXPECT_TRUE(routes.undo_commands().empty());
        }
    }
    // Never `replace`: only an add when no route to exactly that prefix exists.
    EXPECT_EQ(calls()[0], "-j route show exact 198.51.100.10/32 table main");
    EXPECT_EQ(calls()[1], "-j route get 198.51.100.10");
    EXPECT_EQ(calls()[2], "route add 198.51.100.10/32 dev v0 metric 0");
}

TEST_F(RoutesStandInTest, IpThatCannotStart) {
    ScopedEnv path("PATH", (dir_ / "empty").string());
    Routes routes;
    try {
        routes.add_bypass_route(*parse_ip_addr("2001:db8::10"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "run ip -j route show: No such file or directory (os error 2)");
    }
    try {
        routes.add_host_route(*parse_ip_addr("1.1.1.1"), "t0");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "run ip: No such file or directory (os error 2)");
    }
    routes.block_ipv6();  // logs, never throws
    EXPECT_TRUE(routes.undo_commands().empty());
}

}  // namespace

// Routes that were there before are never replaced or deleted: a route to
// exactly the server's address (the user's own, or a running instance's) is
// used and left alone, and a deletion takes only the route that was added,
// not another one to the same prefix.
TEST_F(RoutesTest, RoutesOfOthersAreUsedAndLeftAlone) {
    build();
    ip({"route", "add", "198.51.100.10/32", "via", "192.0.2.7", "metric", "5"});
    const std::string before = tables();
    {
        Routes routes;
        EXPECT_FALSE(routes.add_route_beside_tun(*parse_ip_net("198.51.100.10/32")));
        routes.add_bypass_route(*parse_ip_addr("198.51.100.10"));
        EXPECT_TRUE(routes.undo_commands().empty());
        EXPECT_TRUE(routes.outside_tun().empty());
        // A network beside the TUN, with host bits in the text.
        EXPECT_TRUE(routes.add_route_beside_tun(*parse_ip_net("203.0.113.77/24")));
        ASSERT_EQ(routes.outside_tun().size(), 1u);
        EXPECT_EQ(routes.outside_tun()[0].prefix.to_string(), "203.0.113.0/24");
        // Someone adds a second route to that prefix meanwhile: it stays.
        ip({"route", "add", "203.0.113.0/24", "via", "192.0.2.8", "metric", "7"});
    }
    EXPECT_NE(ip({"route", "show", "203.0.113.0/24"}).find("via 192.0.2.8 dev v0 metric 7"), std::string::npos);
    ip({"route", "del", "203.0.113.0/24", "via", "192.0.2.8", "metric", "7"});
    EXPECT_EQ(tables(), before);
}

