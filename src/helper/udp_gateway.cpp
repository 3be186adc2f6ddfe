// helper udp: frames on standard input become datagrams sent from one
// connected UDP socket per flow (ICMP echo: helper/echo); datagrams coming
// back become frames on standard output.
//
// Tasks: the main loop (reads frames, owns the flow table, sends), one reply
// task per flow (receives), and the writer (sole writer of standard output,
// fed through a bounded queue). All of them run on one single-threaded
// context: a flow's socket is never used from two threads at once, and no
// datagram or frame has to change threads on its way.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <list>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "helper/commands.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "helper/echo.hpp"
#include "udpgw/frame.hpp"

namespace corvane::helper {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kQueueFrames = 1024;
constexpr size_t kReceiveBuffer = 65535;
constexpr const char* kPortRangeFile = "/proc/sys/net/ipv4/ip_local_port_range";

// The flows of the gateway by id, each a connected socket, with their order
// of use: the least recently used is the one closed for a new flow when the
// table is full.
class FlowTable {
public:
    explicit FlowTable(size_t limit) : limit_(limit) {}

    std::shared_ptr<udp::socket> find(uint16_t id) {
        auto it = flows_.find(id);
        if (it == flows_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second.place);  // now the most recently used
        return it->second.socket;
    }
    // Adds a flow; when the table is full, the least recently used is
    // closed first. Returns the id of the flow closed, if any.
    std::optional<uint16_t> add(uint16_t id, std::shared_ptr<udp::socket> socket) {
        std::optional<uint16_t> evicted;
        if (flows_.size() >= limit_ && !order_.empty()) {
            evicted = order_.back();
            close(*evicted);
        }
        order_.push_front(id);
        flows_.emplace(id, Entry{std::move(socket), order_.begin()});
        return evicted;
    }
    size_t size() const { return flows_.size(); }
    // Closes the least recently used flow; its id, or nothing when empty.
    std::optional<uint16_t> close_least_recent() {
        if (order_.empty()) return std::nullopt;
        uint16_t id = order_.back();
        close(id);
        return id;
    }
    void close(uint16_t id) {
        auto it = flows_.find(id);
        if (it == flows_.end()) return;
        boost::system::error_code ignored;
        it->second.socket->close(ignored);
        order_.erase(it->second.place);
        flows_.erase(it);
    }

private:
    struct Entry {
        std::shared_ptr<udp::socket> socket;
        std::list<uint16_t>::iterator place;
    };
    size_t limit_;
    std::unordered_map<uint16_t, Entry> flows_;
    std::list<uint16_t> order_;  // the most recently used first
};

// The server's ephemeral port range, as ip_local_port_range says.
struct PortRange {
    unsigned lo = 0, hi = 0;
    size_t size() const { return hi - lo + 1; }
};

std::optional<PortRange> read_port_range() {
    try {
        std::string text = read_file(kPortRangeFile, 256);
        PortRange r;
        if (std::sscanf(text.c_str(), "%u %u", &r.lo, &r.hi) == 2 && r.hi >= r.lo && r.hi <= 65535) return r;
    } catch (...) {
    }
    return std::nullopt;
}

// The UDP sockets of this network namespace whose local port lies in
// `range` (/proc/net/udp and udp6: ours, other helpers' and everyone
// else's); nothing when neither can be read.
std::optional<size_t> udp_ports_in_use(const PortRange& range) {
    size_t n = 0;
    bool any = false;
    for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::string text;
        try {
            text = read_file(file, 64 * 1024 * 1024);
        } catch (...) {
            continue;
        }
        any = true;
        size_t pos = text.find('\n');  // the header
        while (pos != std::string::npos && pos + 1 < text.size()) {
            size_t end = text.find('\n', pos + 1);
            std::string_view line(text.data() + pos + 1, (end == std::string::npos ? text.size() : end) - pos - 1);
            pos = end;
            // "  sl  local_address ..." with local_address as HEXADDR:HEXPORT.
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            size_t addr = line.find_first_not_of(' ', colon + 1);
            size_t port_colon = addr == std::string_view::npos ? addr : line.find(':', addr);
            if (port_colon == std::string_view::npos) continue;
            unsigned port = 0;
            if (std::sscanf(std::string(line.substr(port_colon + 1, 4)).c_str(), "%x", &port) != 1) continue;
            if (port >= range.lo && port <= range.hi) ++n;
        }
    }
    if (!any) return std::nullopt;
    return n;
}

// How many more flows may open: each binds one ephemeral port, and at least
// half of the range stays free for the server's other users and its own
// resolver, counting every socket of the namespace. The count is read again
// every kRecount (a read costs about a millisecond per ten thousand
// sockets) and kept up to date in between by our own opens; the other
// gateway streams of the tunnel are kept apart by their share of the ports
// (run_udp).
class PortBudget {
public:
    PortBudget() : range_(read_port_range()) {}
    std::optional<size_t> cap() const {
        if (!range_) return std::nullopt;
        return range_->size() / 2;
    }
    // Whether one more port may be taken now.
    bool allows_one_more() {
        if (!range_) return true;
        const auto now = std::chrono::steady_clock::now();
        const size_t half = range_->size() / 2;
        if (!counted_ || now - counted_at_ >= kRecount) {
            counted_ = udp_ports_in_use(*range_);
            counted_at_ = now;
        }
        return !counted_ || *counted_ + 1 <= half;
    }
    void opened() {
        if (counted_) ++*counted_;
    }
    void closed() {
        if (counted_ && *counted_ > 0) --*counted_;
    }

private:
    static constexpr auto kRecount = std::chrono::milliseconds(250);
    std::optional<PortRange> range_;
    std::optional<size_t> counted_;
    std::chrono::steady_clock::time_point counted_at_;
};

asio::awaitable<void> writer(std::shared_ptr<FrameQueue> queue) {
    asio::posix::stream_descriptor out(co_await asio::this_coro::executor, STDOUT_FILENO);
    for (;;) {
        auto [ec, frame] = co_await queue->async_receive(kTuple);
        if (ec) break;
        auto [wec, n] = co_await asio::async_write(out, asio::buffer(frame), kTuple);
        if (wec) break;
    }
    out.release();  // standard output stays open for the rest of the process
}

// The one receive buffer of every flow: all flows run on one thread, and a
// datagram is copied into its frame before the next receive. (A buffer per
// flow held 64 KiB for each idle flow.)
std::span<uint8_t> shared_receive_buffer() {
    static std::vector<uint8_t> buf(kReceiveBuffer);
    return buf;
}

asio::awaitable<void> reply_task(std::shared_ptr<udp::socket> socket, uint16_t flow, SocketAddr peer,
                                 std::shared_ptr<FrameQueue> queue) {
    boost::system::error_code ignored;
    socket->non_blocking(true, ignored);
    for (;;) {
        // A closed flow closes its socket (on this same thread), which ends
        // the wait with operation_aborted.
        auto [ec] = co_await socket->async_wait(udp::socket::wait_read, kTuple);
        if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
        auto buf = shared_receive_buffer();
        size_t n = ec ? 0 : socket->receive(asio::buffer(buf.data(), buf.size()), 0, ec);
        if (ec == asio::error::would_block) continue;
        if (ec) {
            log::debug(log::kHelper, "UDP recv from {}: {}", peer, Error::from_code(ec).message());
            co_return;
        }
        log::debug(log::kHelper, "UDP reply {} <- {} ({} bytes)", flow, peer, n);
        std::vector<uint8_t> frame;
        try {
            frame = udpgw::encode_frame(udpgw::kFrameData, flow, peer, std::span(buf.data(), n));
        } catch (...) {
            log::debug(log::kHelper, "UDP encode: {}", Error::current().one_line());
            continue;
        }
        auto [sec] = co_await queue->async_send(boost::system::error_code{}, std::move(frame), kTuple);
        if (sec) co_return;
    }
}

// Opens a flow's socket: bound to the unspecified address of the
// destination's family, connected to the destination. Null on failure
// (logged; the next DATA frame for the id tries again).
std::shared_ptr<udp::socket> open_flow_socket(const asio::any_io_executor& ex, const SocketAddr& dst) {
    auto socket = std::make_shared<udp::socket>(ex);
    boost::system::error_code ec;
    const udp::endpoint any(dst.is_v4() ? udp::v4() : udp::v6(), 0);
    socket->open(any.protocol(), ec);
    if (!ec) socket->bind(any, ec);
    if (ec) {
        log::debug(log::kHelper, "UDP bind for {}: {}", dst, Error::from_code(ec).message());
        return nullptr;
    }
    socket->connect(dst.udp(), ec);
    if (ec) {
        log::debug(log::kHelper, "UDP connect {}: {}", dst, Error::from_code(ec).message());
        return nullptr;
    }
    return socket;
}

asio::awaitable<void> main_loop(std::shared_ptr<FrameQueue> queue, size_t max_flows) {
    const auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor in(ex, STDIN_FILENO);
    FlowTable flows(max_flows);
    PortBudget ports;
    EchoFlows echo(ex, queue);
    struct Release {  // leave standard input open for the rest of the process
        asio::posix::stream_descriptor& d;
        ~Release() { d.release(); }
    } release{in};

    while (auto frame = co_await udpgw::read_frame(in)) {
        if (frame->is_data()) {
            const SocketAddr& dst = *frame->addr;
            auto socket = flows.find(frame->flow_id);
            if (!socket) {
                // Short of ports: our least recently used flow makes room.
                while (!ports.allows_one_more() && flows.size() > 0) {
                    log::debug(log::kHelper, "UDP flow {} closed: half of the ephemeral ports are in use",
                               *flows.close_least_recent());
                    ports.closed();
                }
                if (!ports.allows_one_more()) {
                    log::debug(log::kHelper, "UDP flow {}: dropped, half of the ephemeral ports are in use",
                               frame->flow_id);
                    continue;
                }
                socket = open_flow_socket(ex, dst);
                if (!socket) continue;
                ports.opened();
                asio::co_spawn(ex, reply_task(socket, frame->flow_id, dst, queue), asio::detached);
                if (auto old = flows.add(frame->flow_id, socket)) {
                    ports.closed();
                    log::debug(log::kHelper, "UDP flow {} closed: {} flows at most", *old, max_flows);
                }
                log::debug(log::kHelper, "UDP flow {} -> {}", frame->flow_id, dst);
            }
            // Always to the flow's first destination: the socket is connected.
            auto [ec, n] = co_await socket->async_send(asio::buffer(frame->payload), kTuple);
            if (ec) log::debug(log::kHelper, "UDP send to {}: {}", dst, Error::from_code(ec).message());
        } else if (frame->is_echo()) {
            co_await echo.send(frame->flow_id, *frame->addr, frame->payload);
        } else if (frame->is_close()) {
            if (flows.find(frame->flow_id)) ports.closed();
            flows.close(frame->flow_id);
            echo.close(frame->flow_id);
        }
    }
}

}  // namespace

asio::awaitable<void> run_udp(uint32_t max_flows, uint32_t streams) {
    refuse_root();
    size_t limit = max_flows;
    // Each of the tunnel's `streams` gateways takes its share of half the
    // range, so that together they never hold more than half.
    if (auto half = PortBudget().cap(); half && *half / std::max<uint32_t>(streams, 1) < limit) {
        limit = std::max<size_t>(*half / std::max<uint32_t>(streams, 1), 1);
        log::debug(log::kHelper, "UDP flows: at most {} (a share of half the ephemeral port range)", limit);
    }
    raise_open_file_limit(log::kHelper);
    if (int err = write_all(STDOUT_FILENO, udpgw::kHandshake)) throw Error::from_errno(err);
    log::info(log::kHelper, "UDP gateway ready");

    auto& ctx = start_context_threads(1);
    auto queue = std::make_shared<FrameQueue>(ctx, kQueueFrames);
    asio::co_spawn(ctx, writer(queue), asio::detached);
    co_await asio::co_spawn(ctx, main_loop(queue, limit), asio::use_awaitable);
}

}  // namespace corvane::helper
