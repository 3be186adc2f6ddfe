// The UDP path between the stack's UDP socket and the gateway's queues,
// with the stack fed packets directly and the test as the gateway.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
std::vector<uint8_t> udp6(size_t payload, uint16_t sport) {
    std::vector<uint8_t> data(payload, 0x5a), out;
    wire::emit_udp(addr("fd00:7::1"), addr("2001:db8::53"), sport, 53, data, 1 << 17, 1,
                   [&](size_t n) {
                       out.resize(n);
                       return out.data();
                   },
                   [](uint8_t*, size_t) {});
    return out;
}

// A datagram too large for any frame is dropped; the UDP path carries on
// with the next one instead of ending for good.
TEST(UdpDispatcher, ADatagramTooLargeForAFrameIsDroppedAndTheNextOneGoes) {
    asio::io_context io;
    auto core = std::make_shared<netstack::detail::Interface>(io.get_executor(), netstack::StackSettings{1500, true});
    auto socket = std::make_shared<netstack::UdpSocket>(core);
    udpgw::UdpGateway gw;
    gw.outgoing = std::make_shared<udpgw::FrameChannel>(io.get_executor(), udpgw::kQueueCapacity);
    gw.replies = std::make_shared<udpgw::ReplyChannel>(io.get_executor(), udpgw::kQueueCapacity);
    gw.flows = std::make_shared<udpgw::FlowTable>();
    auto outgoing = gw.outgoing;
    ASSERT_GT(wire::max_udp_payload(true), udpgw::kMaxPayloadIpv6);
    auto t = netstack::tcp::Clock::now();
    ASSERT_TRUE(core->input(udp6(wire::max_udp_payload(true), 1111), t));
    ASSERT_TRUE(core->input(udp6(10, 2222), t));

    ShutdownToken token;
    std::optional<udpgw::UdpFrame> frame;
    UdpPath path(socket, io.get_executor());
    path.start(token);
    path.install(std::move(gw));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ec, bytes] = co_await outgoing->async_receive(asio::as_tuple(asio::use_awaitable));
            if (!ec) frame = udpgw::decode_frame_body({bytes.begin() + 2, bytes.end()});
            token.cancel();
            path.uninstall();
            core->stop();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(frame) << "no frame reached the gateway";
    EXPECT_EQ(frame->payload.size(), 10u);
    EXPECT_TRUE(path.all_reaped());
}

}  // namespace
