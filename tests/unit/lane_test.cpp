// The packet path on two lanes, each over one end of a packet socket pair
// standing for a queue of the TUN, with the test as the kernel on the other
// ends: what the host side asks of the path reaches every lane, and a UDP
// flow's replies come back on the lane its datagrams came from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/thread.hpp"
#include "netstack/wire/ip.hpp"
#include "netstack/wire/tcp.hpp"
#include "netstack/wire/udp.hpp"
#include "tunnel/lane.hpp"
#include "udpgw/frame.hpp"

using namespace corvane;
namespace wire = netstack::wire;
using namespace wire::tcp_flags;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

wire::Addr addr(const char* text) { return wire::Addr::from_ip(*parse_ip_addr(text)); }

// The kernel's ends of the queues, and the path on the other ends.
struct TwoLanes {
    static constexpr size_t kLanes = 2;
    std::vector<int> kernel;
    std::unique_ptr<PacketPath> path;
    ShutdownToken stop;

    explicit TwoLanes(bool udp) {
        std::vector<int> queues;
        for (size_t i = 0; i < kLanes; ++i) {
            int sp[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) throw std::runtime_error("socketpair");
            ::fcntl(sp[1], F_SETFL, O_NONBLOCK);
            kernel.push_back(sp[0]);
            queues.push_back(sp[1]);
        }
        path = std::make_unique<PacketPath>(start_context_threads(1).get_executor(), queues,
                                            netstack::DeviceCapabilities{1500, false},
                                            netstack::StackSettings{.mtu = 1500, .udp = udp, .defer_handshake = true},
                                            1);
        path->start(stop);
    }
    ~TwoLanes() {
        stop.cancel();
        path.reset();
        for (int fd : kernel) ::close(fd);
    }
    void send(size_t lane, const std::vector<uint8_t>& packet) const {
        ASSERT_EQ(::write(kernel[lane], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    }
    // The next packet the lane writes, within `limit`.
    std::optional<std::vector<uint8_t>> receive(size_t lane, std::chrono::milliseconds limit = 5s) const {
        pollfd p{kernel[lane], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        std::vector<uint8_t> buf(65536);
        ssize_t n = ::read(kernel[lane], buf.data(), buf.size());
        if (n <= 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
};

std::vector<uint8_t> syn(const char* app, uint16_t sport) {
    wire::TcpHeader h;
    h.src_port = sport;
    h.dst_port = 80;
    h.seq = 1000;
    h.flags = kSyn;
    h.window = 65535;
    std::vector<uint8_t> buf(200);
    buf.resize(wire::emit_tcp(buf, addr(app), addr("10.99.0.2"), h, {}, {}, 1));
    return buf;
}

std::optional<wire::TcpHeader> tcp_of(const std::vector<uint8_t>& packet) {
    auto ip = wire::parse_ip(packet);
    if (!ip || ip->protocol != wire::kProtoTcp) return std::nullopt;
    return wire::parse_tcp(*ip);
}

// The transport goes (the SSH side lost): every lane's connections are
// reset, not only those of the lane the host side happens to know first.
TEST(PacketPath, DetachResetsTheConnectionsOfEveryLane) {
    // A proxy that takes connections and never answers: each connection
    // stays in its opening, its handshake held.
    asio::io_context io;
    asio::ip::tcp::acceptor proxy(io, {asio::ip::make_address("127.0.0.1"), 0});
    TwoLanes lanes(false);
    TransportSnapshot snapshot;
    snapshot.endpoints.push_back(SocksEndpoint{SocketAddr(proxy.local_endpoint().address(), proxy.local_endpoint().port()), std::nullopt});
    snapshot.pidfds.emplace_back();
    lanes.path->attach(std::move(snapshot));
    std::vector<asio::ip::tcp::socket> held;
    for (size_t lane = 0; lane < TwoLanes::kLanes; ++lane) {
        lanes.send(lane, syn("10.7.0.1", static_cast<uint16_t>(40000 + lane)));
        // The lane's connection reaches the proxy.
        pollfd p{proxy.native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "lane " << lane << " did not open its connection";
        held.push_back(proxy.accept());
        EXPECT_FALSE(lanes.receive(lane, 50ms)) << "lane " << lane << " answered before the proxy did";
    }
    lanes.path->detach();
    for (size_t lane = 0; lane < TwoLanes::kLanes; ++lane) {
        auto p = lanes.receive(lane);
        ASSERT_TRUE(p) << "lane " << lane << " wrote nothing";
        auto h = tcp_of(*p);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->flags, kRst | kAck) << "lane " << lane;
        EXPECT_EQ(h->dst_port, 40000 + lane);
    }
}

// A UDP flow seen on lane 1 has its reply written by lane 1 (where the
// kernel steers the flow), and one seen on lane 0 by lane 0, though the one
// gateway stream they share runs on lane 0's thread.
TEST(PacketPath, AUdpFlowsReplyReturnsToItsLane) {
    TwoLanes lanes(true);
    int to_gw[2], from_gw[2];
    ASSERT_EQ(::pipe2(to_gw, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_gw, O_CLOEXEC), 0);
    // The gateway's tasks run where the path says they must: lane 0.
    udpgw::UdpGateway gw;
    udpgw::start_gateway_tasks(gw, lanes.path->lane(0).executor(), to_gw[1], from_gw[0]);
    TransportSnapshot snapshot;
    snapshot.gateways.push_back(std::move(gw));
    lanes.path->attach(std::move(snapshot));
    const SocketAddr remote(*parse_ip_addr("10.99.0.53"), 53);
    for (size_t lane : {size_t{1}, size_t{0}}) {
        SCOPED_TRACE(lane);
        const uint16_t sport = static_cast<uint16_t>(5000 + lane);
        std::vector<uint8_t> query(4, 0x42), packet;
        wire::emit_udp(addr("10.7.0.1"), addr("10.99.0.53"), sport, 53, query, 1500, 1,
                       [&](size_t n) {
                           packet.resize(n);
                           return packet.data();
                       },
                       [](uint8_t*, size_t) {});
        lanes.send(lane, packet);
        // The helper's side: the frame, then a reply on the same flow.
        uint8_t prefix[2];
        ASSERT_EQ(::read(to_gw[0], prefix, 2), 2);
        std::vector<uint8_t> body((size_t{prefix[0]} << 8) | prefix[1]);
        ASSERT_EQ(::read(to_gw[0], body.data(), body.size()), static_cast<ssize_t>(body.size()));
        auto frame = udpgw::decode_frame_body(std::move(body));
        auto reply = udpgw::encode_frame(udpgw::kFrameData, frame.flow_id, remote, std::vector<uint8_t>{7, 7});
        ASSERT_EQ(::write(from_gw[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
        auto got = lanes.receive(lane);
        ASSERT_TRUE(got) << "no reply on the flow's lane";
        auto ip = wire::parse_ip(*got);
        ASSERT_TRUE(ip);
        auto uh = wire::parse_udp(*ip);
        ASSERT_TRUE(uh);
        EXPECT_EQ(uh->dst_port, sport);
        EXPECT_FALSE(lanes.receive(1 - lane, 50ms)) << "the other lane wrote a packet";
    }
    lanes.path->detach();
    ::close(to_gw[0]);
    ::close(from_gw[1]);
}

}  // namespace
