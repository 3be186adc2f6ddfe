// TCP and UDP forwarding: what carries each connection and datagram that the
// packet stack hands out to its real destination. Both sides live as long as
// the host side of the tunnel; the transport they use (the SOCKS5 endpoint,
// the UDP gateway) is installed and removed as the SSH side comes and goes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/addr.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "netstack/stack.hpp"
#include "udpgw/gateway.hpp"

namespace corvane {

// Where new TCP connections go: the SOCKS5 endpoint of the SSH side that is
// up, or nothing while it is rebuilt. Thread-safe.
class TcpTarget {
public:
    void set(std::optional<SocketAddr> endpoint) {
        std::lock_guard lock(mu_);
        endpoint_ = std::move(endpoint);
    }
    std::optional<SocketAddr> get() const {
        std::lock_guard lock(mu_);
        return endpoint_;
    }

private:
    mutable std::mutex mu_;
    std::optional<SocketAddr> endpoint_;
};

// Accepts connections from the stack until the token is cancelled or the
// listener ends, and carries each through the target's endpoint; while
// there is none, a new connection is refused at once with RST.
boost::asio::awaitable<void> tcp_accept_loop(std::shared_ptr<netstack::TcpListener> listener,
                                             std::shared_ptr<const TcpTarget> target, ShutdownToken token);

// One accepted connection: SOCKS5 connect (10 s limit), then the relay.
boost::asio::awaitable<void> tcp_connection(netstack::TcpAccepted conn, SocketAddr endpoint);

// The UDP side of the packet path. One loop takes datagrams from the stack
// for the whole tunnel and sends each through the installed gateway, or
// drops it while there is none. Each installed gateway gets a reply loop;
// when the gateway ends by itself (its ssh process or the helper died), it
// is uninstalled and the cause kept for take_loss(). Thread-safe; the loops
// and the killing and reaping of gateway processes run on `data`.
class UdpPath {
public:
    UdpPath(std::shared_ptr<netstack::UdpSocket> socket, boost::asio::any_io_executor data);
    UdpPath(const UdpPath&) = delete;
    UdpPath& operator=(const UdpPath&) = delete;

    // Starts the loop that takes datagrams from the stack (call once).
    void start(ShutdownToken token);
    void install(udpgw::UdpGateway gateway);
    // Kills the installed gateway and forgets it (no loss is reported).
    void uninstall();
    // Why the last installed gateway ended by itself; once.
    std::optional<Error> take_loss();
    // Whether every gateway process started so far has been reaped.
    bool all_reaped() const { return live_.load() == 0; }

private:
    struct Installed;
    boost::asio::awaitable<void> outbound(ShutdownToken token);
    boost::asio::awaitable<void> inbound(std::shared_ptr<Installed> gw);
    void end(const std::shared_ptr<Installed>& gw);

    std::shared_ptr<netstack::UdpSocket> socket_;
    boost::asio::any_io_executor data_;
    mutable std::mutex mu_;
    std::shared_ptr<Installed> current_;
    std::optional<Error> loss_;
    std::atomic<int> live_{0};
};

}  // namespace corvane
