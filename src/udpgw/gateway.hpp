// The client end of the UDP gateway: starts `helper udp` on the server over
// the master connection, checks its handshake, and moves frames over the ssh
// process's standard input and output through a writer and a reader task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/addr.hpp"
#include "core/error.hpp"
#include "core/process.hpp"

namespace corvane::ssh {
struct SshMaster;
struct SshInvocation;
}

namespace corvane::udpgw {

using Clock = std::chrono::steady_clock;

// A reply from the gateway for the dispatcher.
// A UDP datagram, or an ICMP echo reply (from an ECHO frame: the payload is
// the sequence number and the data; local's port is the echo identifier).
enum class ReplyKind { udp, echo };

struct UdpReply {
    SocketAddr local;   // the flow's source: where the reply is delivered
    SocketAddr remote;  // where the reply came from
    std::vector<uint8_t> payload;
    ReplyKind kind = ReplyKind::udp;
};

// How long a flow may stay idle (no datagram either way) before it is
// forgotten on both ends. A DNS flow (remote port 53) that has been answered
// is usually done: it goes sooner.
struct FlowExpiry {
    std::chrono::milliseconds idle{60000};
    std::chrono::milliseconds answered_dns_idle{5000};
};

// (local, remote) <-> 16-bit flow id, shared by the dispatcher and the reader
// under one short lock.
class FlowTable {
public:
    using Pair = std::pair<SocketAddr, SocketAddr>;

    // The id of the pair, allocating the next free one (1, 2, 3 ... wrapping
    // from 65535 to 1; 0 is never used). nullopt when every id is in use.
    std::optional<uint16_t> flow_id_for(const SocketAddr& local, const SocketAddr& remote,
                                        Clock::time_point now = Clock::now());
    // The id of the pair if the table holds it (counted as activity, as
    // flow_id_for), without allocating one.
    std::optional<uint16_t> known_id(const SocketAddr& local, const SocketAddr& remote,
                                     Clock::time_point now = Clock::now());
    // The pair of an id; counts as activity (an answer) on the flow.
    std::optional<Pair> addresses_of(uint16_t id, Clock::time_point now = Clock::now());
    // Removes flows idle for longer than the limits and returns their ids.
    std::vector<uint16_t> expire(Clock::time_point now, const FlowExpiry& limits);
    size_t size() const;

private:
    std::optional<uint16_t> touch_locked(const Pair& key, Clock::time_point now);
    struct Flow {
        Pair pair;
        Clock::time_point last;
        bool answered = false;
    };
    mutable std::mutex mutex_;
    std::map<Pair, uint16_t> by_addr_;
    std::unordered_map<uint16_t, Flow> by_id_;
    uint16_t next_id_ = 0;
};

// Encoded frames towards the gateway; a closed channel means the writer has
// ended.
using FrameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<uint8_t>)>;
// Replies towards the dispatcher; an empty optional marks the end of the
// reader (closing would discard replies still queued).
using ReplyChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<UdpReply>)>;

inline constexpr size_t kQueueCapacity = 1024;

// The running gateway. Dropping it kills the ssh process; the remote gateway
// then sees the end of its input and exits.
struct UdpGateway {
    Child child;
    std::shared_ptr<FrameChannel> outgoing;
    std::shared_ptr<FlowTable> flows;
    std::shared_ptr<ReplyChannel> replies;
    FlowExpiry expiry;
    // Why the reader ended, when the gateway's output was not a clean
    // sequence of frames (set by the reader before it marks the end of the
    // replies; read on the same executor once that end is received).
    std::shared_ptr<std::optional<Error>> failure;

    UdpGateway() = default;
    UdpGateway(UdpGateway&&) = default;
    UdpGateway& operator=(UdpGateway&&) = default;
    ~UdpGateway();
};

// How long the remote gateway has to send its handshake line.
inline constexpr std::chrono::milliseconds kHandshakeTimeout = std::chrono::seconds(10);

// Starts the gateway through the master's control socket (`master` null: no
// built-in SSH connection). The writer, reader and expiry tasks run on
// `tasks` when given (the executor of the code that will use the queues, so
// that frames do not cross threads), else on the caller's executor.
boost::asio::awaitable<UdpGateway> start_udp_gateway(ssh::SshInvocation ssh, const ssh::SshMaster* master,
                                                     const std::string& remote_helper_path,
                                                     boost::asio::any_io_executor tasks = {},
                                                     std::chrono::milliseconds handshake_limit = kHandshakeTimeout);

// Starts the writer and reader tasks over already-open descriptors (used by
// start_udp_gateway after the handshake; exposed for tests).
void start_gateway_tasks(UdpGateway& gw, boost::asio::any_io_executor ex, int stdin_fd, int stdout_fd);

}  // namespace corvane::udpgw
