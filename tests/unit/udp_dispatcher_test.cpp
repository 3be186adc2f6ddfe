// The UDP path between the stack's UDP socket and the gateway's queues,
// with the stack fed packets directly and the test as the gateway.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/interface.hpp"
#include "netstack/stack.hpp"
#include "netstack/wire/udp.hpp"
#include "tunnel/forward.hpp"
#include "udpgw/frame.hpp"
#include "udpgw/gateway.hpp"

using namespace corvane;
namespace asio = boost::asio;
namespace wire = netstack::wire;

namespace {

wire::Addr addr(const char* text) { return wire::Addr::from_ip(*parse_ip_addr(text)); }

// One IPv6 UDP packet from the application, as large as the family allows
// when `payload` says so (never fragmented here: the test is the device).
std::vector<uint8_t> udp6(size_t payload, uint16_t sport, uint16_t dport = 53) {
    std::vector<uint8_t> data(payload, 0x5a), out;
    wire::emit_udp(addr("fd00:7::1"), addr("2001:db8::53"), sport, dport, data, 1 << 17, 1,
                   [&](size_t n) {
                       out.resize(n);
                       return out.data();
                   },
                   [](uint8_t*, size_t) {});
    return out;
}

// A gateway whose queues the test holds; no process behind it.
udpgw::UdpGateway fake_gateway(asio::io_context& io) {
    udpgw::UdpGateway gw;
    gw.outgoing = std::make_shared<udpgw::FrameChannel>(io.get_executor(), udpgw::kQueueCapacity);
    gw.replies = std::make_shared<udpgw::ReplyChannel>(io.get_executor(), udpgw::kQueueCapacity);
    gw.flows = std::make_shared<udpgw::FlowTable>();
    return gw;
}

// A datagram too large for any frame is dropped; the UDP path carries on
// with the next one instead of ending for good.
TEST(UdpDispatcher, ADatagramTooLargeForAFrameIsDroppedAndTheNextOneGoes) {
    asio::io_context io;
    auto core = std::make_shared<netstack::detail::Interface>(io.get_executor(), netstack::StackSettings{1500, true});
    auto socket = std::make_shared<netstack::UdpSocket>(core);
    udpgw::UdpGateway gw = fake_gateway(io);
    auto outgoing = gw.outgoing;
    ASSERT_GT(wire::max_udp_payload(true), udpgw::kMaxPayloadIpv6);
    auto t = netstack::tcp::Clock::now();
    ASSERT_TRUE(core->input(udp6(wire::max_udp_payload(true), 1111), t));
    ASSERT_TRUE(core->input(udp6(10, 2222), t));

    ShutdownToken token;
    std::optional<udpgw::UdpFrame> frame;
    auto path = std::make_shared<UdpPath>(socket, io.get_executor());
    path->install(0, std::move(gw));
    path->start(token);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ec, bytes] = co_await outgoing->async_receive(asio::as_tuple(asio::use_awaitable));
            if (!ec) frame = udpgw::decode_frame_body({bytes.begin() + 2, bytes.end()});
            token.cancel();
            path->uninstall();
            core->stop();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(frame) << "no frame reached the gateway";
    EXPECT_EQ(frame->payload.size(), 10u);
    EXPECT_TRUE(path->all_reaped());
}

// Several gateway streams: a new flow goes to the stream with the fewest
// flows (the first of equals) and keeps it; a stream that ends by itself is
// reported, and its flows go on through the streams still up, the others
// staying where they are.
TEST(UdpDispatcher, FlowsSpreadOverStreamsAndALostStreamsFlowsMove) {
    asio::io_context io;
    auto core = std::make_shared<netstack::detail::Interface>(io.get_executor(), netstack::StackSettings{1500, true});
    auto socket = std::make_shared<netstack::UdpSocket>(core);
    std::vector<std::shared_ptr<udpgw::FrameChannel>> outgoing;
    std::vector<std::shared_ptr<udpgw::ReplyChannel>> replies;
    ShutdownToken token;
    auto path = std::make_shared<UdpPath>(socket, io.get_executor(), 3);
    for (size_t i = 0; i < 3; ++i) {
        udpgw::UdpGateway gw = fake_gateway(io);
        outgoing.push_back(gw.outgoing);
        replies.push_back(gw.replies);
        path->install(i, std::move(gw));
    }
    path->start(token);
    // Each flow is its own destination port; the frame names it.
    auto send = [&](uint16_t flow) { ASSERT_TRUE(core->input(udp6(8, 5000, flow), netstack::tcp::Clock::now())); };
    // Which destination ports each stream carried, in order.
    std::vector<std::vector<uint16_t>> carried(3);
    auto drain = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(100));
        co_await t.async_wait(asio::use_awaitable);
        for (size_t i = 0; i < 3; ++i)
            while (outgoing[i]->try_receive([&](boost::system::error_code ec, std::vector<uint8_t> bytes) {
                if (ec) return;
                auto f = udpgw::decode_frame_body({bytes.begin() + 2, bytes.end()});
                if (f.addr) carried[i].push_back(f.addr->port);
            })) {
            }
    };
    std::vector<size_t> losses;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (uint16_t flow : {1, 2, 3, 1, 4, 2}) send(flow);
            co_await drain();
            // Stream 1 ends by itself: its reader marks the end.
            replies[1]->try_send(boost::system::error_code{}, std::optional<udpgw::UdpReply>{});
            asio::steady_timer t(co_await asio::this_coro::executor);
            for (int i = 0; i < 50 && losses.empty(); ++i) {
                t.expires_after(std::chrono::milliseconds(100));
                co_await t.async_wait(asio::use_awaitable);
                losses = co_await path->take_losses();
            }
            for (uint16_t flow : {2, 3, 1}) send(flow);
            co_await drain();
            token.cancel();
            path->uninstall();
            core->stop();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(losses, std::vector<size_t>{1});
    // Flow 2 (stream 1's) went to stream 2, which had one flow against two.
    EXPECT_EQ(carried[0], (std::vector<uint16_t>{1, 1, 4, 1}));
    EXPECT_EQ(carried[1], (std::vector<uint16_t>{2, 2}));
    EXPECT_EQ(carried[2], (std::vector<uint16_t>{3, 2, 3}));
    EXPECT_TRUE(path->all_reaped());
}

}  // namespace
