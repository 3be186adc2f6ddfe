// The kill switch's nftables table, written into a throwaway network
// namespace: what it lets out while the tunnel is up and while it holds,
// proved with packets sent through a veth and counted by the table's drop
// rule.
#include "host/kill_switch.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "host_test_support.hpp"

using namespace corvane;
using namespace corvane::testing_support;

namespace {

std::string run(const std::vector<std::string>& argv) {
    Output o = run_output(Command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end())));
    return o.out + o.err;
}

class KillSwitchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_test_logging(); }
    void SetUp() override {
        enter_throwaway_netns();
        for (auto& a : std::vector<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                 {"ip", "link", "set", "v0", "up"},
                 {"ip", "link", "set", "v1", "up"},
                 {"ip", "addr", "add", "192.0.2.1/24", "dev", "v0"},
                 {"ip", "route", "add", "default", "via", "192.0.2.254"},
                 {"ip", "neigh", "add", "192.0.2.254", "lladdr", "02:00:00:00:00:fe", "dev", "v0"},
                 {"ip", "neigh", "add", "192.0.2.9", "lladdr", "02:00:00:00:00:09", "dev", "v0"}})
            run(a);
    }
    // Packets the table dropped so far.
    long dropped() {
        std::string out = run({"nft", "list", "table", "inet", table_});
        auto at = out.find("counter packets ");
        return at == std::string::npos ? -1 : std::stol(out.substr(at + 16));
    }
    // A UDP datagram to `addr` (to port `port`), sent in the clear.
    void send_udp(const std::string& addr, int port) {
        run({"bash", "-c", "echo x >/dev/udp/" + addr + "/" + std::to_string(port) + " 2>/dev/null; true"});
    }
    KillSwitchRules rules(bool holding) {
        KillSwitchRules r;
        r.table = table_;
        r.tun = "t0";
        r.ssh = {SocketAddr(*parse_ip_addr("198.51.100.10"), 22)};
        if (!holding) r.allowed = {*parse_ip_net("192.0.2.0/24"), *parse_ip_net("2001:db8:5::/48")};
        return r;
    }
    const std::string table_ = kill_switch_table_name("t0");
};

TEST(KillSwitchName, OnlyLettersDigitsAndUnderscores) {
    EXPECT_EQ(kill_switch_table_name("corvane0"), "corvane_corvane0");
    EXPECT_EQ(kill_switch_table_name("tun-1.a"), "corvane_tun_1_a");
}

TEST_F(KillSwitchTest, UpLetsTheLanOutHoldingOnlySsh) {
    apply_kill_switch(rules(false));
    EXPECT_EQ(dropped(), 0);
    // While up: the LAN passes, other destinations are dropped.
    send_udp("192.0.2.9", 53);
    EXPECT_EQ(dropped(), 0);
    send_udp("203.0.113.5", 53);
    EXPECT_EQ(dropped(), 1);
    // Replaced in one transaction: holding drops the LAN too, and another
    // port of the SSH server; the table is new (its counter starts again).
    apply_kill_switch(rules(true));
    send_udp("192.0.2.9", 53);
    send_udp("198.51.100.10", 53);
    EXPECT_EQ(dropped(), 2);
    const std::string listed = run({"nft", "list", "table", "inet", table_});
    EXPECT_NE(listed.find("ip daddr 198.51.100.10 tcp dport 22 accept"), std::string::npos) << listed;
    EXPECT_NE(listed.find("oifname \"t0\" accept"), std::string::npos) << listed;

    EXPECT_TRUE(remove_kill_switch(table_));
    EXPECT_FALSE(remove_kill_switch(table_));  // gone already: quietly false
    send_udp("203.0.113.5", 53);
    EXPECT_EQ(dropped(), -1);
}

TEST_F(KillSwitchTest, SplitModeDropsOnlyWhatTheTunnelCarries) {
    KillSwitchRules r = rules(true);
    r.full = false;
    r.guarded = {*parse_ip_net("203.0.113.0/24"), *parse_ip_net("2001:db8:9::/48")};
    apply_kill_switch(r);
    send_udp("198.18.0.1", 53);  // not carried by the tunnel: untouched
    send_udp("203.0.113.5", 53);
    const std::string listed = run({"nft", "list", "table", "inet", table_});
    EXPECT_NE(listed.find("ip daddr @guarded4 counter packets 1"), std::string::npos) << listed;
    EXPECT_TRUE(remove_kill_switch(table_));
}

}  // namespace
