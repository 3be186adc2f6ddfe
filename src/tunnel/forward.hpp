// TCP and UDP forwarding: what carries each connection and datagram that the
// packet stack hands out to its real destination. Both sides live as long as
// the host side of the tunnel; the transport they use (the SOCKS5 endpoint,
// the UDP gateway) is installed and removed as the SSH side comes and goes.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/addr.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "netstack/stack.hpp"
#include "socks5/client.hpp"
#include "udpgw/gateway.hpp"

namespace corvane {

// At most kMaxOpening connections of one endpoint in their SOCKS5 exchange
// at once; the others wait their turn (up to a time limit). ssh accepts the
// forward's connections from a listen backlog of 128: in a burst, a
// connection that the kernel completed beyond it was reset later, with the
// application's request already sent. Used only on the packet path's thread.
class OpenGate {
public:
    static constexpr size_t kMaxOpening = 64;
    explicit OpenGate(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    // Whether a slot was had within `limit`; each slot had is given back
    // with leave().
    boost::asio::awaitable<bool> enter(std::chrono::steady_clock::duration limit);
    void leave();

private:
    struct Waiter;
    boost::asio::any_io_executor ex_;
    size_t opening_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The tunnel's SOCKS5 endpoints (one per SSH connection, or the external
// proxy) with the number of connections each carries now. Used only on the
// packet path's thread, so it needs no lock.
class EndpointPool {
public:
    EndpointPool(std::vector<SocksEndpoint> endpoints, boost::asio::any_io_executor ex);
    // The endpoint with the fewest connections (the first of equals); it
    // counts one more until release().
    size_t acquire();
    void release(size_t index);
    const SocksEndpoint& at(size_t index) const { return endpoints_[index]; }
    const std::shared_ptr<OpenGate>& gate(size_t index) const { return gates_[index]; }

private:
    std::vector<SocksEndpoint> endpoints_;
    std::vector<std::shared_ptr<OpenGate>> gates_;
    std::vector<size_t> active_;
};

// Where new TCP connections go: the endpoints of the SSH side that is up,
// or nothing while it is rebuilt. Thread-safe (the pool it hands out is used
// on the packet path's thread only).
class TcpTarget {
public:
    void set(std::shared_ptr<EndpointPool> endpoints) {
        std::lock_guard lock(mu_);
        endpoints_ = std::move(endpoints);
    }
    std::shared_ptr<EndpointPool> get() const {
        std::lock_guard lock(mu_);
        return endpoints_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<EndpointPool> endpoints_;
};

// Accepts connections from the stack until the token is cancelled or the
// listener ends, and carries each through the least loaded endpoint of the
// target; while there is none, a new connection is refused at once with RST.
boost::asio::awaitable<void> tcp_accept_loop(std::shared_ptr<netstack::TcpListener> listener,
                                             std::shared_ptr<const TcpTarget> target, ShutdownToken token);

// One accepted connection: SOCKS5 connect, then the relay.
boost::asio::awaitable<void> tcp_connection(netstack::TcpAccepted conn, SocksEndpoint endpoint,
                                            std::shared_ptr<OpenGate> gate);

// The UDP side of the packet path. One loop takes datagrams from the stack
// for the whole tunnel and sends each through one of the installed gateway
// streams (CORVANE_UDP_CHANNELS of them, each a `helper udp` of its own), or
// drops it while there is none. A flow keeps its stream for its life: the
// stream whose flow table holds it; a new flow goes to the installed stream
// with the fewest flows. Each installed gateway gets a reply loop; when a
// gateway ends by itself (its ssh process or the helper died), it is
// uninstalled, its flows end with it (their next datagram starts a new flow
// on a stream still up), and its stream is kept for take_losses().
// Thread-safe; the loops and the killing and reaping of gateway processes
// run on `data`. Made with make_shared: its loops hold it while they run.
class UdpPath : public std::enable_shared_from_this<UdpPath> {
public:
    UdpPath(std::shared_ptr<netstack::UdpSocket> socket, boost::asio::any_io_executor data, size_t streams = 1);
    UdpPath(const UdpPath&) = delete;
    UdpPath& operator=(const UdpPath&) = delete;

    // Starts the loop that takes datagrams from the stack (call once).
    void start(ShutdownToken token);
    // Puts a gateway in stream `stream` (below the count given at
    // construction); one already there is ended.
    void install(size_t stream, udpgw::UdpGateway gateway);
    // Kills every installed gateway and forgets them (no loss is reported).
    void uninstall();
    // The streams whose gateway ended by itself since the last call (each
    // logged with its cause when it ended), in the order they ended.
    std::vector<size_t> take_losses();
    // Whether every gateway process started so far has been reaped.
    bool all_reaped() const { return live_.load() == 0; }
    // The flows of the installed gateways now (for `status`).
    size_t flow_count() const;

private:
    struct Installed;
    struct Route {
        std::shared_ptr<Installed> gw;
        std::optional<uint16_t> id;
    };
    boost::asio::awaitable<void> outbound(ShutdownToken token);
    boost::asio::awaitable<void> inbound(std::shared_ptr<Installed> gw);
    Route stream_of(const SocketAddr& local, const SocketAddr& remote);
    void retire(std::vector<std::shared_ptr<Installed>> gone);
    void end(const std::shared_ptr<Installed>& gw);

    std::shared_ptr<netstack::UdpSocket> socket_;
    boost::asio::any_io_executor data_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Installed>> streams_;  // null: not installed
    std::vector<size_t> lost_;
    std::atomic<int> live_{0};
};

}  // namespace corvane
