// What the rtnetlink watch reports for changes made in a throwaway network
// namespace: any change, a change of the way out (a link or a default
// route), the addresses that went, and nothing for the ignored device.
#include "host/net_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host_test_support.hpp"

using namespace corvane;
using namespace corvane::testing_support;

namespace {

void ip(std::vector<std::string> args) {
    Output o = run_output(Command("ip", args));
    ASSERT_TRUE(o.status.success()) << o.err;
}

// What the watch has seen once the kernel had a moment to tell it.
NetChange settle(NetWatch& w) {
    NetChange all;
    for (int i = 0; i < 5; ++i) {
        all.merge(w.take());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return all;
}

TEST(NetWatch, ReportsTheWayOutAndGoneAddressesButNotTheIgnoredDevice) {
    init_test_logging();
    enter_throwaway_netns();
    ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    ip({"tuntap", "add", "dev", "t0", "mode", "tun"});
    ip({"link", "set", "t0", "up"});
    NetWatch watch("t0");
    EXPECT_FALSE(settle(watch).any);

    // The ignored device's own routes and addresses are ours: nothing.
    ip({"addr", "add", "10.7.0.1/24", "dev", "t0"});
    ip({"route", "add", "default", "dev", "t0", "metric", "1"});
    EXPECT_FALSE(settle(watch).any);

    ip({"link", "set", "v0", "up"});
    ip({"link", "set", "v1", "up"});
    NetChange up = settle(watch);
    EXPECT_TRUE(up.any);
    EXPECT_TRUE(up.uplink);

    ip({"addr", "add", "192.0.2.1/24", "dev", "v0"});
    NetChange addr = settle(watch);
    EXPECT_TRUE(addr.any);
    EXPECT_TRUE(addr.addresses_gone.empty());

    // A host route is a change, not a new way out; a default route is.
    ip({"route", "add", "198.51.100.10/32", "via", "192.0.2.254"});
    NetChange host = settle(watch);
    EXPECT_TRUE(host.any);
    EXPECT_FALSE(host.uplink);
    ip({"route", "add", "default", "via", "192.0.2.254"});
    EXPECT_TRUE(settle(watch).uplink);

    ip({"addr", "flush", "dev", "v0"});
    NetChange gone = settle(watch);
    // (The link-local IPv6 address goes with the flush too.)
    EXPECT_NE(std::find(gone.addresses_gone.begin(), gone.addresses_gone.end(), *parse_ip_addr("192.0.2.1")),
              gone.addresses_gone.end());
    EXPECT_TRUE(gone.uplink);  // the default route went with the address, untold
}

}  // namespace
