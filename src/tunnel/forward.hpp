// TCP and UDP forwarding: what carries each connection and datagram that the
// packet stack hands out to its real destination.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/addr.hpp"
#include "core/cancel.hpp"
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

// Accepts connections from the stack until the token is cancelled or the
// listener ends, and carries each through the least loaded endpoint.
boost::asio::awaitable<void> tcp_accept_loop(std::shared_ptr<netstack::TcpListener> listener,
                                             std::shared_ptr<EndpointPool> endpoints, ShutdownToken token);

// One accepted connection: SOCKS5 connect, then the relay.
boost::asio::awaitable<void> tcp_connection(netstack::TcpAccepted conn, SocksEndpoint endpoint,
                                            std::shared_ptr<OpenGate> gate);

// Moves datagrams between the stack's UDP socket and the gateway until the
// token is cancelled or either side ends; ending kills the gateway's ssh
// process. `gone` is set once the token was cancelled and that process has
// been reaped.
boost::asio::awaitable<void> udp_dispatcher(std::shared_ptr<netstack::UdpSocket> socket,
                                            udpgw::UdpGateway gateway, ShutdownToken token,
                                            std::shared_ptr<std::atomic<bool>> gone);

}  // namespace corvane
