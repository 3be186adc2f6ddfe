#include "helper/echo.hpp"

#include <netinet/in.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "udpgw/frame.hpp"

namespace corvane::helper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReceiveBuffer = 65535;
// An echo message: type, code, checksum, identifier (8 bytes with the
// sequence number), then the data.
constexpr size_t kEchoHeader = 8;
constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0, kEchoRequest6 = 128, kEchoReply6 = 129;

int icmp_protocol(const SocketAddr& a) { return a.is_v4() ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}; }

asio::generic::datagram_protocol::endpoint icmp_endpoint(const SocketAddr& a) {
    auto ep = a.udp();
    return {ep.data(), ep.size(), icmp_protocol(a)};
}

asio::awaitable<void> reply_task(std::shared_ptr<asio::generic::datagram_protocol::socket> socket, uint16_t flow,
                                 SocketAddr peer, std::shared_ptr<FrameQueue> queue, ShutdownToken token) {
    std::vector<uint8_t> buf(kReceiveBuffer, 0);
    const uint8_t reply_type = peer.is_v4() ? kEchoReply4 : kEchoReply6;
    for (;;) {
        auto r = co_await (socket->async_receive(asio::buffer(buf), kTuple) || token.wait());
        if (r.index() == 1) co_return;
        auto [ec, n] = std::get<0>(r);
        if (ec) {
            log::debug(log::kHelper, "ICMP recv from {}: {}", peer, Error::from_code(ec).message());
            co_return;
        }
        if (n < kEchoHeader || buf[0] != reply_type) continue;
        std::vector<uint8_t> frame;
        try {
            frame = udpgw::encode_frame(udpgw::kFrameEcho, flow, SocketAddr(peer.ip, 0),
                                        std::span(buf.data() + kEchoHeader - 2, n - (kEchoHeader - 2)));
        } catch (...) {
            continue;
        }
        auto [sec] = co_await queue->async_send(boost::system::error_code{}, std::move(frame), kTuple);
        if (sec) co_return;
    }
}

}  // namespace

EchoFlows::~EchoFlows() {
    for (auto& [id, f] : flows_) f.token.cancel();
}

std::shared_ptr<EchoFlows::Socket> EchoFlows::open(const SocketAddr& dst) {
    auto socket = std::make_shared<Socket>(ex_);
    boost::system::error_code ec;
    socket->open(asio::generic::datagram_protocol(dst.is_v4() ? AF_INET : AF_INET6, icmp_protocol(dst)), ec);
    if (ec) {
        if (!refused_reported_) {
            refused_reported_ = true;
            log::warn(log::kHelper,
                      "this server refuses ICMP sockets ({}): ping through the tunnel goes unanswered "
                      "(allow the account's group in net.ipv4.ping_group_range)",
                      Error::from_code(ec).message());
        }
        return nullptr;
    }
    socket->connect(icmp_endpoint(dst), ec);
    if (ec) {
        log::debug(log::kHelper, "ICMP connect {}: {}", dst.ip, Error::from_code(ec).message());
        return nullptr;
    }
    return socket;
}

asio::awaitable<void> EchoFlows::send(uint16_t flow, const SocketAddr& dst, std::span<const uint8_t> seq_and_data) {
    if (seq_and_data.size() < 2) co_return;
    auto it = flows_.find(flow);
    if (it == flows_.end()) {
        auto socket = open(dst);
        if (!socket) co_return;
        Flow f{socket, ShutdownToken()};
        asio::co_spawn(ex_, reply_task(socket, flow, dst, queue_, f.token), asio::detached);
        it = flows_.emplace(flow, std::move(f)).first;
        log::debug(log::kHelper, "ICMP echo flow {} -> {}", flow, dst.ip);
    }
    // Type, code, checksum and identifier are the kernel's to fill in.
    std::vector<uint8_t> msg(kEchoHeader - 2 + seq_and_data.size(), 0);
    msg[0] = dst.is_v4() ? kEchoRequest4 : kEchoRequest6;
    std::copy(seq_and_data.begin(), seq_and_data.end(), msg.begin() + (kEchoHeader - 2));
    auto [ec, n] = co_await it->second.socket->async_send(asio::buffer(msg), kTuple);
    if (ec) log::debug(log::kHelper, "ICMP send to {}: {}", dst.ip, Error::from_code(ec).message());
}

void EchoFlows::close(uint16_t flow) {
    if (auto it = flows_.find(flow); it != flows_.end()) {
        it->second.token.cancel();
        flows_.erase(it);
    }
}

}  // namespace corvane::helper
