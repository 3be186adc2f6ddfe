// TCP and UDP forwarding: what carries each connection and datagram that the
// packet stack hands out to its real destination. Both sides live as long as
// the host side of the tunnel; the transport they use (the SOCKS5 endpoint,
// the UDP gateway) is installed and removed as the SSH side comes and goes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/addr.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "netstack/stack.hpp"
#include "socks5/client.hpp"
#include "udpgw/gateway.hpp"

namespace corvane {

// At most `max` connections in one stage of their opening at once; the
// others wait their turn in order (up to a time limit). Used only on its
// lane's executor.
class OpenGate {
public:
    OpenGate(boost::asio::any_io_executor ex, size_t max) : ex_(std::move(ex)), max_(max) {}
    // Whether a slot was had within `limit`; each slot had is given back
    // with leave().
    boost::asio::awaitable<bool> enter(std::chrono::steady_clock::duration limit);
    void leave();
    // No slot taken and nobody waiting.
    bool idle() const { return opening_ == 0 && waiters_.empty(); }

private:
    struct Waiter;
    boost::asio::any_io_executor ex_;
    size_t max_;
    size_t opening_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Admission of new connections, in two gates, so that no application can
// hold back the connections of another:
//   - per endpoint, at most kMaxOpening connections between the TCP connect
//     to the forward and the helper's first answer (ssh has then accepted
//     the connection and opened its channel). ssh accepts the forward's
//     connections from a listen backlog of 128: in a burst, a connection
//     that the kernel completed beyond it was reset later. The slot is
//     given back before the CONNECT is answered, so a destination that
//     does not answer holds it only as long as ssh takes to open a channel.
//   - per destination address, at most kMaxOpeningPerHost connections in
//     their whole SOCKS5 exchange: a host that drops SYNs keeps waiting only
//     the connections to itself, and never more than that many of them hold
//     the endpoint's gate or a channel.
// With several packet lanes each lane has its own gates, each holding a
// share of these bounds (share()), so that the lanes together never exceed
// them. Used only on its lane's executor.
class Admission {
public:
    static constexpr size_t kMaxOpening = 64;
    static constexpr size_t kMaxOpeningPerHost = 32;
    // One lane's part of a bound held by `lanes` lanes: at least one.
    static size_t share(size_t bound, size_t lanes) { return lanes <= 1 ? bound : std::max<size_t>(1, bound / lanes); }
    explicit Admission(boost::asio::any_io_executor ex, size_t per_host = kMaxOpeningPerHost)
        : ex_(std::move(ex)), per_host_(per_host) {}
    // The destination's gate (made on first use, forgotten once idle).
    std::shared_ptr<OpenGate> host(const IpAddr& destination);
    void forget_if_idle(const IpAddr& destination);

private:
    boost::asio::any_io_executor ex_;
    size_t per_host_;
    std::map<IpAddr, std::shared_ptr<OpenGate>> hosts_;
};

// How many connections ride on each endpoint, over every lane (relaxed
// counters: a lane's choice may miss another lane's latest connection).
struct EndpointLoads {
    explicit EndpointLoads(size_t endpoints) : count(endpoints) {}
    std::vector<std::atomic<uint32_t>> count;
};

// What the connections of one endpoint ride on: one SSH connection with its
// helper (or the user's own proxy). Lost when one of its processes ends (or
// when told): each connection on it is reset at once, the connections of
// the other carriers go on, and a connection whose proxy stream ended just
// before learns of it within its settle time (an end of stream from a dying
// ssh is not the remote end's FIN). With a helper that announces the genuine
// ends (socks5/end_notice.hpp), a connection's end whose notice came with
// the bytes it received goes on at once. Each lane has its own for each
// endpoint, used only on the lane's executor; made with make_shared (its
// process watches hold it).
class Carrier : public std::enable_shared_from_this<Carrier> {
public:
    explicit Carrier(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    // Counts its connections in `loads` (at `index`) as well. `lane`: the
    // lane it is used on, which the numbers of its connections name.
    Carrier(boost::asio::any_io_executor ex, std::shared_ptr<EndpointLoads> loads, size_t index, size_t lane = 0)
        : ex_(std::move(ex)), loads_(std::move(loads)), index_(index), lane_(lane) {}
    using Handle = std::list<std::weak_ptr<netstack::TcpStream>>::iterator;
    Handle add(const std::shared_ptr<netstack::TcpStream>& stream);
    void remove(Handle h) {
        streams_.erase(h);
        if (loads_) loads_->count[index_].fetch_sub(1, std::memory_order_relaxed);
    }
    size_t connections() const { return streams_.size(); }
    bool lost() const { return lost_; }
    // Resets every connection on it; later ones are not given to it.
    void lose();
    // Whether it is (or becomes) lost within `settle` (at once when it
    // watches no process: nothing would tell).
    boost::asio::awaitable<bool> lost_within(std::chrono::steady_clock::duration settle);
    // Takes the pidfds of the processes it depends on; lost when the first
    // of them ends.
    void watch(std::vector<int> pidfds);

    // A new number for a connection whose end is to be announced, unique
    // over all lanes; its low bits are the lane's (end_notice_lane()). The
    // notice is kept for it until forget_end().
    uint64_t expect_end();
    void forget_end(uint64_t connection);
    // The helper's notice: `connection`'s destination ended after `bytes`
    // (dropped for a number not expected).
    void end_notice(uint64_t connection, uint64_t bytes);
    // At the end of a proxy stream after `received` bytes: whether the
    // connection must be reset, because the carrier is (or becomes) lost
    // within `settle` or because the helper sent more than came. The
    // notice of `connection` (when it has one) that matches ends the wait
    // at once; without one this is lost_within(settle).
    boost::asio::awaitable<bool> end_lost(std::optional<uint64_t> connection, uint64_t received,
                                          std::chrono::steady_clock::duration settle);

private:
    struct Waiter;
    struct Expected {
        std::optional<uint64_t> bytes;   // the notice, once it came
        std::shared_ptr<Waiter> waiter;  // the connection's end_lost(), while it waits
    };
    std::optional<bool> end_verdict(std::optional<uint64_t> connection, uint64_t received) const;
    boost::asio::any_io_executor ex_;
    std::shared_ptr<EndpointLoads> loads_;
    size_t index_ = 0;
    size_t lane_ = 0;
    bool lost_ = false;
    bool watching_ = false;
    std::list<std::weak_ptr<netstack::TcpStream>> streams_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
    std::unordered_map<uint64_t, Expected> ends_;
};

// The lane a connection number of Carrier::expect_end() belongs to.
inline constexpr unsigned kEndNoticeLaneBits = 8;
inline size_t end_notice_lane(uint64_t connection) { return connection & ((1u << kEndNoticeLaneBits) - 1); }

// The pidfds of `pids` (those still there); for Carrier::watch.
std::vector<int> open_pidfds(const std::vector<int>& pids);

// The tunnel's SOCKS5 endpoints (one per SSH connection, or the external
// proxy), each with its carrier and its opening gate. Each lane has its
// own, used only on the lane's executor, so it needs no lock.
class EndpointPool {
public:
    // `pidfds[i]`: what endpoint i depends on (none for a proxy of the user's).
    // `opening`: the size of each endpoint's gate (this lane's share).
    // `loads`: the endpoints' connections over every lane (null: this
    // pool's own).
    // `lane`: the lane it is used on (for its carriers).
    EndpointPool(std::vector<SocksEndpoint> endpoints, std::vector<std::vector<int>> pidfds,
                 boost::asio::any_io_executor ex, size_t opening = Admission::kMaxOpening,
                 std::shared_ptr<EndpointLoads> loads = nullptr, size_t lane = 0);
    // The endpoint that carries the fewest connections over every lane (the
    // first of equals), lost ones left out; nothing when all are lost.
    std::optional<size_t> pick() const;
    size_t size() const { return endpoints_.size(); }
    const SocksEndpoint& at(size_t index) const { return endpoints_[index]; }
    const std::shared_ptr<OpenGate>& gate(size_t index) const { return gates_[index]; }
    const std::shared_ptr<Carrier>& carrier(size_t index) const { return carriers_[index]; }
    // One endpoint is lost (its connections reset) or put back with a new
    // carrier (its SSH connection rebuilt); the others are untouched.
    void lose(size_t index) { carriers_[index]->lose(); }
    void replace(size_t index, SocksEndpoint endpoint, std::vector<int> pidfds);

private:
    boost::asio::any_io_executor ex_;
    size_t opening_;
    std::shared_ptr<EndpointLoads> loads_;
    size_t lane_;
    std::vector<SocksEndpoint> endpoints_;
    std::vector<std::shared_ptr<OpenGate>> gates_;
    std::vector<std::shared_ptr<Carrier>> carriers_;
};

// Where a lane's new TCP connections go: the endpoints of the transport
// that is up, or nothing while it is rebuilt. Used only on its lane's
// executor (the lane's posted calls set it); `accepted` is read elsewhere.
class TcpTarget {
public:
    void set(std::shared_ptr<EndpointPool> endpoints) { endpoints_ = std::move(endpoints); }
    const std::shared_ptr<EndpointPool>& get() const { return endpoints_; }
    // Connections handed out by the lane's listener so far.
    std::atomic<uint64_t> accepted{0};

private:
    std::shared_ptr<EndpointPool> endpoints_;
};

// Accepts connections from the stack until the token is cancelled or the
// listener ends, and carries each through the least loaded endpoint of the
// target; while there is none, a new connection is refused at once with RST.
// The stack defers each handshake: the application's connection is
// established once the destination accepted it, and refused with RST when
// the destination refused it, could not be reached or did not answer in
// time, so its connect() fails as it would without the tunnel.
// Runs on the listener's lane; `per_host` is the lane's share of the
// per-destination gate.
boost::asio::awaitable<void> tcp_accept_loop(std::shared_ptr<netstack::TcpListener> listener,
                                             std::shared_ptr<TcpTarget> target, ShutdownToken token,
                                             size_t per_host = Admission::kMaxOpeningPerHost);

// The UDP side of the packet path. Each lane's loop takes datagrams from
// its stack and hands them, in batches, to the path's home executor (the
// first lane's, where the gateway streams' tasks run), which sends each
// through one of the installed gateway streams (CORVANE_UDP_CHANNELS of
// them, each a `helper udp` of its own), or drops it while there is none.
// A flow keeps its stream for its life: the stream whose flow table holds
// it; a new flow goes to the installed stream with the fewest flows. A
// flow's replies go back to the lane its datagrams came from, and are
// written to the TUN from that lane's queue: the kernel steers a flow to
// the queue its packets were last written from, so the flow stays on one
// lane. Each installed gateway gets a reply loop; when a gateway ends by
// itself (its ssh process or the helper died), it is uninstalled, its flows
// end with it (their next datagram starts a new flow on a stream still
// up), its stream is kept for take_losses(), and whoever asked with
// on_loss() is told.
// Its state lives on the home executor: install(), uninstall() and
// on_loss() post there and may be called from any thread; take_losses()
// and wait_reaped() run there; all_reaped() and flow_count() read counters.
// Made with make_shared: its loops hold it while they run.
class UdpPath : public std::enable_shared_from_this<UdpPath> {
public:
    // `home`: where the gateway streams' tasks run (their queues' executor).
    explicit UdpPath(boost::asio::any_io_executor home, size_t streams = 1);
    // One lane, on the home executor.
    UdpPath(std::shared_ptr<netstack::UdpSocket> socket, boost::asio::any_io_executor home, size_t streams = 1);
    UdpPath(const UdpPath&) = delete;
    UdpPath& operator=(const UdpPath&) = delete;

    // Adds a lane's UDP socket, used on `lane` (call before start()); lanes
    // are numbered in the order they are added, from 0.
    void add_lane(std::shared_ptr<netstack::UdpSocket> socket, boost::asio::any_io_executor lane);
    // Starts each lane's loop (call once); they end with the token.
    void start(ShutdownToken token);
    // Puts a gateway in stream `stream` (below the count given at
    // construction); one already there is ended.
    void install(size_t stream, udpgw::UdpGateway gateway);
    // Kills every installed gateway and forgets them (no loss is reported).
    void uninstall();
    // The streams whose gateway ended by itself since the last call (each
    // logged with its cause when it ended), in the order they ended.
    boost::asio::awaitable<std::vector<size_t>> take_losses();
    // `tell` is called (on the home executor, so it must only post) each
    // time a stream is lost, and at once when one was lost before and not
    // yet taken. It only wakes: the losses are still take_losses()'s.
    void on_loss(std::function<void()> tell);
    // Whether every gateway process started so far has been reaped.
    bool all_reaped() const { return live_.load() == 0; }
    // Waits until all_reaped() or `limit` passed; whether they were reaped.
    boost::asio::awaitable<bool> wait_reaped(std::chrono::steady_clock::duration limit);
    // The flows of the installed gateways (for `status`: as of the last
    // new flow or the last second).
    size_t flow_count() const { return flows_.load(std::memory_order_relaxed); }

private:
    struct Installed;
    struct Lane {
        std::shared_ptr<netstack::UdpSocket> socket;
        boost::asio::any_io_executor ex;
    };
    struct Route {
        std::shared_ptr<Installed> gw;
        std::optional<uint16_t> id;
    };
    boost::asio::awaitable<void> outbound(size_t lane, ShutdownToken token);
    boost::asio::awaitable<void> send_out(std::vector<netstack::Datagram> batch, size_t lane);
    boost::asio::awaitable<void> inbound(std::shared_ptr<Installed> gw);
    boost::asio::awaitable<bool> deliver(std::vector<netstack::Datagram> replies, size_t lane);
    boost::asio::awaitable<void> publish(ShutdownToken token);
    boost::asio::awaitable<std::vector<size_t>> take_losses_here();
    boost::asio::awaitable<bool> wait_reaped_here(std::chrono::steady_clock::duration limit);
    void install_here(size_t stream, std::shared_ptr<Installed> gw);
    void uninstall_here();
    Route stream_of(const SocketAddr& local, const SocketAddr& remote, size_t lane);
    void retire(std::vector<std::shared_ptr<Installed>> gone);
    void end(const std::shared_ptr<Installed>& gw);
    void warn_flow_limit(size_t stream);
    void count_flows();
    void lose(size_t stream);

    boost::asio::any_io_executor home_;
    std::vector<Lane> lanes_;
    // On the home executor only.
    std::vector<std::shared_ptr<Installed>> streams_;  // null: not installed
    std::vector<size_t> lost_;
    std::function<void()> tell_loss_;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> reap_waiters_;
    std::optional<std::chrono::steady_clock::time_point> last_flow_warn_;
    // Read from any thread.
    std::atomic<int> live_{0};
    std::atomic<size_t> flows_{0};
};

}  // namespace corvane
