// The packet path on lanes. A lane is one stack instance on one queue of the
// TUN, with its pumps, its TCP accept loop and forwarded connections and its
// UDP loop, all on one single-threaded executor (a thread of its own): no
// lock inside it, and other threads reach it only by posting to it. The
// kernel spreads flows over the queues (its flow hash is symmetric, and a
// flow stays on the queue its packets were last written from), so a TCP
// connection lives on one lane for its life; a UDP flow's replies are sent
// back to the lane that saw it.
//
// The packet path (PacketPath) holds the lanes and the one UDP path they
// share, and is what the host side drives: attach, detach, the endpoints'
// loss and replacement, the UDP streams, the counters. Its calls may be
// made from any thread; each is posted to the lanes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/cancel.hpp"
#include "netstack/device.hpp"
#include "netstack/settings.hpp"
#include "netstack/stack.hpp"
#include "socks5/client.hpp"
#include "socks5/end_notice.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/transport.hpp"
#include "udpgw/gateway.hpp"

namespace corvane {

// One lane's counters.
struct LaneStats {
    uint64_t bytes_in = 0, bytes_out = 0;  // of IP packets written to and read from its queue
    uint64_t tcp_connections = 0;          // held by its stack now
    uint64_t accepted = 0;                 // TCP connections its listener handed out so far
};

class Lane {
public:
    // `index` of `lanes`: the lane's gates hold its share of the bounds.
    Lane(boost::asio::any_io_executor ex, std::unique_ptr<netstack::PacketDevice> device, size_t index,
         size_t lanes, const netstack::StackSettings& settings);
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    // The stack's objects are let go on the lane.
    ~Lane();

    // Starts the accept loop, which ends with the token.
    void start(ShutdownToken token);
    // New connections go through these endpoints; the pidfds are the lane's
    // own (it closes them).
    // `loads` is shared by the lanes, so that each picks the endpoint with
    // the fewest connections over all of them.
    void attach(std::vector<SocksEndpoint> endpoints, std::vector<std::vector<int>> pidfds,
                std::shared_ptr<EndpointLoads> loads);
    // New connections are refused, and every connection is reset.
    void detach();
    void reset_all();
    void lose_endpoint(size_t index);
    void replace_endpoint(size_t index, SocksEndpoint endpoint, std::vector<int> pidfds);
    // Where end notices of endpoint `index`'s helper for connections of
    // this lane go: a function that posts them to the lane, and outlives it
    // (it holds what the posted call needs).
    std::function<void(size_t, std::vector<socks5::EndNotice>)> notice_sink() const;
    // The lane's counters, read on the lane.
    boost::asio::awaitable<LaneStats> stats();
    // The same from the counters the lane publishes (relaxed; any thread).
    LaneStats counters() const;

    const boost::asio::any_io_executor& executor() const { return ex_; }
    const std::shared_ptr<netstack::UdpSocket>& udp_socket() const { return s_->stack.udp; }

private:
    // What the posted calls work on (they hold it, not the Lane).
    struct State {
        size_t index = 0;
        size_t lanes = 1;
        netstack::StackHandles stack;
        std::shared_ptr<TcpTarget> target = std::make_shared<TcpTarget>();
    };
    static LaneStats published(const State& s);
    static boost::asio::awaitable<LaneStats> read_stats(std::shared_ptr<State> s);
    boost::asio::any_io_executor ex_;
    std::shared_ptr<State> s_;
};

class PacketPath {
public:
    // One lane per descriptor (the queues of one TUN; the path owns them).
    // The first lane runs on `first`, which is also where the UDP gateway
    // streams' tasks must run; each other lane on a thread of its own.
    PacketPath(boost::asio::any_io_executor first, std::vector<int> queues, netstack::DeviceCapabilities caps,
               const netstack::StackSettings& settings, size_t udp_streams);
    PacketPath(const PacketPath&) = delete;
    PacketPath& operator=(const PacketPath&) = delete;

    // Starts the lanes' loops; they end with `stop`.
    void start(ShutdownToken stop);
    // The transport is up: every lane takes its endpoints (each lane
    // watching its own copy of the pidfds, which the snapshot gives up), the
    // UDP path its gateway streams.
    void attach(TransportSnapshot snapshot);
    // The transport is gone: new connections are refused on every lane,
    // datagrams dropped, and every connection reset.
    void detach();
    void reset_all();
    // One endpoint lost (its connections reset on every lane) or put back.
    void lose_endpoint(size_t index);
    void replace_endpoint(size_t index, RebuiltEndpoint fresh);
    void install_udp_stream(size_t stream, udpgw::UdpGateway gateway);
    boost::asio::awaitable<std::vector<size_t>> take_udp_losses();
    // `tell` is called on the first lane whenever a UDP stream is lost (see
    // UdpPath::on_loss): it must only post.
    void on_udp_loss(std::function<void()> tell);
    // Detaches, then waits until every UDP gateway process is reaped (at
    // most `limit`).
    boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration limit);

    size_t lanes() const { return lanes_.size(); }
    const Lane& lane(size_t i) const { return *lanes_[i]; }
    // The lanes' counters, each read on its lane.
    boost::asio::awaitable<std::vector<LaneStats>> stats();
    // Their sum, from the published counters (any thread); and the UDP flows.
    LaneStats totals() const;
    uint64_t udp_flows() const;
    bool udp() const { return udp_ != nullptr; }

private:
    struct Notices;
    // Reads each endpoint's end notices (on the first lane) and hands them
    // to the lanes their connections live on; a new descriptor for an
    // endpoint ends its reader before (-1: none), and so does detach().
    void read_notices(size_t index, int fd);
    void read_no_notices();

    std::vector<std::unique_ptr<Lane>> lanes_;
    std::shared_ptr<UdpPath> udp_;
    std::shared_ptr<Notices> notices_;
};

// The number of lanes for a CORVANE_LANES value: 0 (auto) is one per core
// this process may run on, at most kAutoLanes.
inline constexpr unsigned kAutoLanes = 8;
unsigned lane_count(unsigned setting);

}  // namespace corvane
