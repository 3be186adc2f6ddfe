// The echo side of helper udp: ICMP echo requests from ECHO frames are sent
// from unprivileged ICMP sockets (SOCK_DGRAM with IPPROTO_ICMP or
// IPPROTO_ICMPV6, which net.ipv4.ping_group_range allows on most
// distributions), one connected socket per flow; replies come back as ECHO
// frames. The kernel chooses the identifier of such a socket; the client
// keeps the application's own and puts it back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>

#include "core/addr.hpp"
#include "core/cancel.hpp"

namespace corvane::helper {

using FrameQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<uint8_t>)>;

class EchoFlows {
public:
    EchoFlows(boost::asio::any_io_executor ex, std::shared_ptr<FrameQueue> queue)
        : ex_(std::move(ex)), queue_(std::move(queue)) {}
    ~EchoFlows();

    // Sends one echo request (`seq_and_data`: the 2-byte sequence number and
    // the data) for flow `flow` to `dst`, opening the flow's socket first.
    // A server that refuses ICMP sockets is reported once, at WARN; its
    // requests go unanswered.
    boost::asio::awaitable<void> send(uint16_t flow, const SocketAddr& dst, std::span<const uint8_t> seq_and_data);
    // Forgets a flow (a CLOSE frame); unknown ids are ignored.
    void close(uint16_t flow);

private:
    using Socket = boost::asio::generic::datagram_protocol::socket;
    struct Flow {
        std::shared_ptr<Socket> socket;
        ShutdownToken token;
    };
    std::shared_ptr<Socket> open(const SocketAddr& dst);

    boost::asio::any_io_executor ex_;
    std::shared_ptr<FrameQueue> queue_;
    std::unordered_map<uint16_t, Flow> flows_;
    bool refused_reported_ = false;
};

}  // namespace corvane::helper
