// TCP and UDP forwarding: what carries each connection and datagram that the
// packet stack hands out to its real destination.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/addr.hpp"
#include "core/cancel.hpp"
#include "netstack/stack.hpp"
#include "socks5/client.hpp"
#include "udpgw/gateway.hpp"

namespace corvane {

// The tunnel's SOCKS5 endpoints (one per SSH connection, or the external
// proxy) with the number of connections each carries now. Used only on the
// packet path's thread, so it needs no lock.
class EndpointPool {
public:
    explicit EndpointPool(std::vector<SocksEndpoint> endpoints);
    // The endpoint with the fewest connections (the first of equals); it
    // counts one more until release().
    size_t acquire();
    void release(size_t index);
    const SocksEndpoint& at(size_t index) const { return endpoints_[index]; }

private:
    std::vector<SocksEndpoint> endpoints_;
    std::vector<size_t> active_;
};

// Accepts connections from the stack until the token is cancelled or the
// listener ends, and carries each through the least loaded endpoint.
boost::asio::awaitable<void> tcp_accept_loop(std::shared_ptr<netstack::TcpListener> listener,
                                             std::shared_ptr<EndpointPool> endpoints, ShutdownToken token);

// One accepted connection: SOCKS5 connect, then the relay.
boost::asio::awaitable<void> tcp_connection(netstack::TcpAccepted conn, SocksEndpoint endpoint);

// Moves datagrams between the stack's UDP socket and the gateway until the
// token is cancelled or either side ends; ending kills the gateway's ssh
// process. `gone` is set once the token was cancelled and that process has
// been reaped.
boost::asio::awaitable<void> udp_dispatcher(std::shared_ptr<netstack::UdpSocket> socket,
                                            udpgw::UdpGateway gateway, ShutdownToken token,
                                            std::shared_ptr<std::atomic<bool>> gone);

}  // namespace corvane
