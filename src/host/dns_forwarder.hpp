// A small DNS forwarder for names by domain under the resolver file method:
// the resolver file names it as the only nameserver, and it sends each query
// to one of two groups of servers by its name. Names in the tunnel's domains
// go to the tunnel's DNS servers from sockets bound to the TUN device (they
// enter the TUN and take the packet stack's UDP and TCP paths through the
// tunnel); all other names go to the nameservers the host had before, from
// sockets bound to the device the host reaches each of them through, so
// they never enter the TUN.
//
// Where it listens: on the TUN's own address. The host treats that address
// as local, so a query to it is delivered through loopback to this process's
// sockets and never enters the TUN: answering needs neither the packet stack
// nor the SSH side (other names keep resolving while the tunnel is being
// rebuilt), and nothing in the packet path has to pick DNS out of the
// traffic it forwards. The listening sockets are bound to the TUN device:
// the kernel hands a locally sent query to an address to the sockets of the
// device holding that address, while a query from another host arrives on
// the LAN's device, so only this machine is answered.
//
// Each upstream query goes out from a fresh socket (a fresh source port)
// with an id of its own, and only an answer from that server with that id
// and the same question is taken, within a time limit; the client's id is
// put back. A server that does not answer in time gives way to the next of
// its group; the one that answered last is tried first. A truncated answer
// is asked again over TCP from the same server and handed on whole when it
// fits what the client can take over UDP (else truncated, and the client
// asks again over TCP, which the forwarder serves as well). When no server
// of the group answers, the client gets SERVFAIL.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/addr.hpp"

namespace corvane {

// One upstream server and the device its sockets are bound to
// (SO_BINDTODEVICE), so that they leave where they must whatever the routes.
struct DnsUpstream {
    SocketAddr addr;
    std::optional<std::string> device;
};

// One group of upstream servers.
struct DnsUpstreams {
    std::vector<DnsUpstream> servers;  // in the order they are tried
    std::optional<IpAddr> source;      // source address (for servers of its family)
};

struct DnsForwarderPlan {
    SocketAddr listen;                         // UDP and TCP
    std::optional<std::string> listen_device;  // the TUN: answer only this machine
    std::vector<std::string> domains;          // lower case, no trailing dot
    DnsUpstreams tunnel;                       // names in `domains`
    DnsUpstreams host;                         // every other name
    // How long one server may take over UDP before the next is tried, and
    // over TCP (which crosses the tunnel's SOCKS5 path) before it fails.
    std::chrono::milliseconds udp_limit{2000};
    std::chrono::milliseconds tcp_limit{5000};
};

// Bounds of the forwarder: queries waiting for an upstream answer at once
// (beyond, a query is dropped and the client asks again), TCP clients at
// once, and how long a TCP client may stay silent.
inline constexpr size_t kDnsMaxPendingQueries = 512;
inline constexpr size_t kDnsMaxTcpClients = 64;
inline constexpr std::chrono::seconds kDnsTcpIdleLimit{10};

// The DNS message pieces the forwarder reads (RFC 1035 4.1, RFC 6891 6.2.3).
namespace dns_wire {
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kClassicUdpLimit = 512;
// The name of a message's only question, lower-cased, labels joined by "."
// ("." and "\" inside a label escaped with "\"; the root is ""). Nothing
// unless the message has exactly one question and it is well formed.
std::optional<std::string> question_name(std::span<const uint8_t> msg);
// Where the question section ends (nothing when it is malformed).
std::optional<size_t> question_end(std::span<const uint8_t> msg);
// The largest answer the sender of `query` takes over UDP: its EDNS
// payload size (at least 512), or 512 without EDNS.
size_t udp_limit(std::span<const uint8_t> query);
bool truncated(std::span<const uint8_t> msg);
uint16_t id(std::span<const uint8_t> msg);
// A SERVFAIL answer to `query` (its id, question and RD bit).
std::vector<uint8_t> servfail(std::span<const uint8_t> query);
}  // namespace dns_wire

// Whether `name` (as question_name gives it) is one of `domains` or below one.
bool name_in_domains(std::string_view name, const std::vector<std::string>& domains);

class DnsForwarder {
public:
    // Binds the listening sockets (throws Error when one cannot be bound)
    // and starts answering on `ex`, which must be single-threaded.
    static std::unique_ptr<DnsForwarder> start(DnsForwarderPlan plan, boost::asio::any_io_executor ex);
    // Stops listening; queries under way end within their time limits.
    ~DnsForwarder();
    DnsForwarder(const DnsForwarder&) = delete;
    DnsForwarder& operator=(const DnsForwarder&) = delete;

    SocketAddr udp_endpoint() const;
    SocketAddr tcp_endpoint() const;

    struct State;

private:
    explicit DnsForwarder(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// What a DNS change takes of the client's settings.
struct DnsSettings {
    bool change = true;                // CORVANE_DNS_MODE=override; off leaves DNS alone
    std::vector<IpAddr> servers;       // the tunnel's DNS servers, in the order they are tried
    std::vector<std::string> domains;  // CORVANE_DNS_DOMAINS (empty: every name)
    std::vector<std::string> search;   // CORVANE_DNS_SEARCH
    IpAddr tun_addr;                   // the TUN's IPv4 address, where the forwarder listens
    std::filesystem::path state_dir;   // where the resolver file's backup goes
};

// The forwarder for `settings` on the TUN `tun`: listening on the TUN's
// address, the tunnel's servers for CORVANE_DNS_DOMAINS, and for every other
// name the nameservers of `original` (the resolver file before the change;
// 127.0.0.1 when it names none, as the C library assumes), each bound to the
// device the main routing table reaches it through outside the TUN.
DnsForwarderPlan split_dns_plan(const DnsSettings& settings, const std::string& tun, std::string_view original);

// The nameserver addresses of a resolver file, at most kMaxDnsServers, in
// order (a "%scope" suffix is dropped; its device is not kept).
std::vector<IpAddr> resolver_nameservers(std::string_view text);

// The device of the most specific unicast route to `address` in the main
// table whose device is not `tun` (the lowest metric among equals), as
// `ip -j route show table main` lists them. Nothing when there is none.
std::optional<std::string> device_outside_tun(const IpAddr& address, const std::string& tun,
                                              std::string_view routes_json);

}  // namespace corvane
