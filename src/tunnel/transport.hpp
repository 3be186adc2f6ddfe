// What carries a tunnel's traffic, as the host side and the supervisor see
// it: the SOCKS5 endpoints (with their credentials and what each depends
// on), the UDP gateway streams, the addresses that must leave outside the
// tunnel, word of a loss, and an end. Two kinds exist: the built-in SSH
// connections with the helper (ssh_transport.hpp) and a SOCKS5 proxy of the
// user's own (proxy_transport.hpp). The supervisor drives either through
// this interface only, so a fake one can stand in for both in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/addr.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/timeout.hpp"
#include "socks5/client.hpp"
#include "udpgw/gateway.hpp"

namespace corvane {

// Whether the tunnel carries IPv6, leaves it alone, or blocks it.
enum class Ipv6Decision { on, off, block };

// The decision a CORVANE_IPV6 of on, off or block makes by itself (nothing
// for auto, which asks the server).
std::optional<Ipv6Decision> fixed_ipv6(Ipv6Mode mode);
// auto without a server that has global IPv6: blocked (and logged).
Ipv6Decision no_server_ipv6();

// What the packet path is handed when a transport is up: per endpoint its
// address and credentials and the pidfds of the processes it depends on
// (while they run, an end of stream from the endpoint is the remote end's;
// none for a user's own proxy), and the UDP gateway streams, moved in; per
// endpoint also the descriptor its helper's end notices come on (a copy for
// the packet path to own and close), or -1.
struct TransportSnapshot {
    std::vector<SocksEndpoint> endpoints;
    std::vector<std::vector<int>> pidfds;
    std::vector<udpgw::UdpGateway> gateways;
    std::vector<int> notices;
};

// A connection rebuilt alone: its new endpoint, what that depends on, and
// its end notices' descriptor (or -1), as in TransportSnapshot.
struct RebuiltEndpoint {
    SocksEndpoint endpoint;
    std::vector<int> pidfds;
    int notices = -1;
};

// The addresses the transport's own connections go to, which must keep the
// host's way out: the SSH server (`ssh_hostname` set; its IPv6 addresses are
// used only when the tunnel carries IPv6), or the user's proxy (its one
// address, in whichever list).
struct Bypass {
    std::optional<std::string> ssh_hostname;
    uint16_t port = 0;
    std::vector<IpAddr> ipv4;
    std::vector<IpAddr> ipv6;
};

// A loss the transport noticed: one of its connections ended (`connection`
// set: it may be rebuilt alone while others carry on), or something the
// whole transport depends on.
struct TransportLoss {
    std::optional<size_t> connection;
    Error cause;
};

// What asks the tunnel to end: the first stop signal (SIGINT, SIGTERM,
// SIGHUP) or a test. `token` is cancelled at the request, so every waiting
// step can race it. Copies share one state.
class Stop {
public:
    Stop() : sig_(std::make_shared<std::atomic<int>>(0)) {}
    // Records `sig` (the first one only) and cancels the token.
    void request(int sig);
    // The signal that asked for the end; 0 while none did.
    int signal() const { return sig_->load(); }
    // Throws "interrupted by SIGTERM during bring-up" once the end was asked.
    void check() const;

    ShutdownToken token;

private:
    std::shared_ptr<std::atomic<int>> sig_;
};

const char* signal_name(int sig);

// `op`, unless the end is asked first: then the step is abandoned (its
// child processes are killed as their handles go) and the interruption is
// thrown.
template <typename T>
boost::asio::awaitable<T> unless_stopped(boost::asio::awaitable<T> op, const Stop& stop) {
    auto r = co_await detail::race(std::move(op), stop.token.wait());
    if (!r) {
        stop.check();
        throw Error("interrupted during bring-up");
    }
    co_return std::move(*r);
}
inline boost::asio::awaitable<void> unless_stopped(boost::asio::awaitable<void> op, const Stop& stop) {
    // (The result kept out of the condition: g++ 12 mishandles the
    // temporaries of a co_await there.)
    const bool finished = co_await detail::race(std::move(op), stop.token.wait());
    if (!finished) {
        stop.check();
        throw Error("interrupted during bring-up");
    }
}

// One transport, built whole by a Connector and ended with shutdown(). Used
// on the supervisor's single-threaded context only.
class Transport {
public:
    virtual ~Transport() = default;

    // The endpoints, one per connection (for the log).
    virtual std::vector<SocksEndpoint> endpoints() const = 0;
    // What the packet path is handed; the gateway streams move out, so this
    // is taken once per bring-up.
    virtual TransportSnapshot take_snapshot() = 0;
    virtual Bypass bypass() const = 0;

    // Completes at the first loss among the connections that are up (at once
    // when one is lost already); never for a transport that cannot be lost.
    // Cancelling it (as a lost race does) is safe; it may be awaited again.
    virtual boost::asio::awaitable<TransportLoss> lost() = 0;

    // The connections that can be lost and rebuilt one at a time.
    virtual size_t connections() const = 0;
    // Whether connection `c` is up: not dropped, and its processes run.
    virtual bool up(size_t c) = 0;
    // Ends connection `c` (lost), which stays down until rebuilt.
    virtual boost::asio::awaitable<void> drop(size_t c) = 0;
    // Builds connection `c` again in its place; throws when that fails.
    virtual boost::asio::awaitable<RebuiltEndpoint> rebuild(size_t c, const Stop& stop) = 0;

    // A new UDP gateway stream over a connection that is up; throws when
    // none is or the stream fails to start.
    virtual boost::asio::awaitable<udpgw::UdpGateway> start_udp_stream() = 0;

    // Whether the server can be asked whether it still answers, and the
    // asking: the cause of the loss when it does not within its limit;
    // `after` says what had the tunnel checked ("a suspend"). The check
    // holds nothing of the transport: it may run on after the transport is
    // gone.
    virtual bool can_probe() const = 0;
    virtual boost::asio::awaitable<std::optional<Error>> probe(const char* after) = 0;

    // Ends everything; never fails.
    virtual boost::asio::awaitable<void> shutdown() = 0;
};

// Brings transports up: the first time (which also settles IPv6, as far as
// it depends on the server) and again after a loss.
class Connector {
public:
    virtual ~Connector() = default;
    virtual boost::asio::awaitable<std::unique_ptr<Transport>> connect_first(const Stop& stop, Ipv6Decision& v6) = 0;
    virtual boost::asio::awaitable<std::unique_ptr<Transport>> reconnect(const Stop& stop) = 0;
};

}  // namespace corvane
