#include "udpgw/gateway.hpp"

#include <unistd.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "ssh/argv.hpp"
#include "ssh/master.hpp"
#include "udpgw/frame.hpp"

namespace corvane::udpgw {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- FlowTable ----------------------------------------------------------

std::optional<uint16_t> FlowTable::flow_id_for(const SocketAddr& local, const SocketAddr& remote,
                                               Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Pair key{local, remote};
    if (auto id = touch_locked(key, now)) return id;
    if (by_id_.size() >= 65535) return std::nullopt;
    uint16_t id = next_id_;
    do {
        id = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
    } while (by_id_.count(id));
    next_id_ = id;
    by_addr_.emplace(key, id);
    by_id_.emplace(id, Flow{key, now, false});
    return id;
}

std::optional<uint16_t> FlowTable::known_id(const SocketAddr& local, const SocketAddr& remote,
                                            Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return touch_locked(Pair{local, remote}, now);
}

std::optional<uint16_t> FlowTable::touch_locked(const Pair& key, Clock::time_point now) {
    auto it = by_addr_.find(key);
    if (it == by_addr_.end()) return std::nullopt;
    by_id_[it->second].last = now;
    return it->second;
}

std::optional<FlowTable::Pair> FlowTable::addresses_of(uint16_t id, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    it->second.last = now;
    it->second.answered = true;
    return it->second.pair;
}

std::vector<uint16_t> FlowTable::expire(Clock::time_point now, const FlowExpiry& limits) {
    std::lock_guard lock(mutex_);
    std::vector<uint16_t> gone;
    for (auto it = by_id_.begin(); it != by_id_.end();) {
        const Flow& f = it->second;
        auto limit = f.answered && f.pair.second.port == 53 ? limits.answered_dns_idle : limits.idle;
        if (now - f.last >= limit) {
            gone.push_back(it->first);
            by_addr_.erase(f.pair);
            it = by_id_.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

size_t FlowTable::size() const {
    std::lock_guard lock(mutex_);
    return by_id_.size();
}

// ---- tasks --------------------------------------------------------------

UdpGateway::~UdpGateway() {
    if (outgoing) outgoing->close();
    // `child` is killed and reaped by its own destructor.
}

namespace {

// Writes queued frames to the gateway's standard input, several per write
// when they are waiting. Ends on the first write error or when the queue
// closes; ending closes the gateway's input.
asio::awaitable<void> writer_task(std::shared_ptr<FrameChannel> queue, int fd) {
    asio::posix::stream_descriptor out(co_await asio::this_coro::executor, fd);
    std::vector<uint8_t> batch;
    for (;;) {
        auto received = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(received)) break;
        batch.swap(std::get<1>(received));
        // Gather whatever else is already queued, up to a bounded size.
        while (batch.size() < 256 * 1024) {
            bool got = queue->try_receive([&](boost::system::error_code e, std::vector<uint8_t> more) {
                if (!e) batch.insert(batch.end(), more.begin(), more.end());
            });
            if (!got) break;
        }
        auto [wec, n] = co_await asio::async_write(out, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (wec) break;
        batch.clear();
    }
    queue->close();
}

// The gateway writes each frame in one piece: a body that has not come
// whole this long after its length prefix is not late but cut short, and
// what follows would be read as frames out of step.
constexpr auto kFrameBodyLimit = 2s;

// One frame, as read_frame reads it (nullopt at a clean end), with the body
// bounded by kFrameBodyLimit.
asio::awaitable<std::optional<UdpFrame>> read_bounded_frame(asio::posix::stream_descriptor& in) {
    std::array<uint8_t, 2> prefix{};
    auto [ec, n] = co_await asio::async_read(in, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) throw Error::from_code(ec);
    const size_t length = (size_t{prefix[0]} << 8) | prefix[1];
    std::vector<uint8_t> body(length);
    if (length > 0) {
        auto r = co_await with_timeout(asio::async_read(in, asio::buffer(body), asio::as_tuple(asio::use_awaitable)),
                                       kFrameBodyLimit);
        if (!r) throw Error::format("truncated frame: {} bytes announced, not all there after {} s", length,
                                    std::chrono::seconds(kFrameBodyLimit).count());
        auto [ec2, n2] = *r;
        if (ec2 == asio::error::eof)
            throw Error::format("truncated frame: {} bytes announced, the stream ended first", length);
        if (ec2) throw Error::from_code(ec2);
    }
    std::optional<UdpFrame> frame;
    try {
        frame = decode_frame_body(std::move(body));
    } catch (...) {
        rethrow_with_context("malformed frame");
    }
    co_return frame;
}

// Turns the gateway's DATA frames into replies. Ends at the end of the
// stream, on a truncated or undecodable frame (recorded in `failure`), or
// when the dispatcher is gone; then it marks the end of the reply queue.
asio::awaitable<void> reader_task(std::shared_ptr<FlowTable> flows, std::shared_ptr<ReplyChannel> replies,
                                  std::shared_ptr<std::optional<Error>> failure, int fd) {
    asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd);
    for (;;) {
        std::optional<UdpFrame> frame;
        try {
            frame = co_await read_bounded_frame(in);
        } catch (...) {
            *failure = Error::current();
            break;
        }
        if (!frame) break;
        if (!frame->addr) continue;  // only DATA and ECHO frames carry one
        auto pair = flows->addresses_of(frame->flow_id);
        if (!pair) continue;
        UdpReply r{pair->first, *frame->addr, std::move(frame->payload),
                   frame->is_echo() ? ReplyKind::echo : ReplyKind::udp};
        auto [ec] = co_await replies->async_send(boost::system::error_code{}, std::optional<UdpReply>(std::move(r)),
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
    co_await replies->async_send(boost::system::error_code{}, std::optional<UdpReply>{},
                                 asio::as_tuple(asio::use_awaitable));
}

// Forgets idle flows on both ends: the gateway is sent a CLOSE frame for each
// so that it releases the flow's socket. Ends with the writer.
asio::awaitable<void> expiry_task(std::weak_ptr<FrameChannel> weak_queue, std::shared_ptr<FlowTable> flows,
                                  FlowExpiry limits) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto period = std::min<std::chrono::milliseconds>(limits.answered_dns_idle, 5000ms);
    if (period < 100ms) period = 100ms;
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto queue = weak_queue.lock();
        if (!queue || !queue->is_open()) co_return;
        for (uint16_t id : flows->expire(Clock::now(), limits)) {
            log::debug(log::kUdpgw, "UDP flow {} expired", id);
            auto frame = encode_frame(kFrameClose, id, std::nullopt, {});
            auto [ec] = co_await queue->async_send(boost::system::error_code{}, std::move(frame),
                                                   asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    }
}

std::string byte_list(const uint8_t* p, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(p[i]);
    return s + "]";
}

}  // namespace

void start_gateway_tasks(UdpGateway& gw, asio::any_io_executor ex, int stdin_fd, int stdout_fd) {
    gw.outgoing = std::make_shared<FrameChannel>(ex, kQueueCapacity);
    gw.flows = std::make_shared<FlowTable>();
    gw.replies = std::make_shared<ReplyChannel>(ex, kQueueCapacity);
    gw.failure = std::make_shared<std::optional<Error>>();
    asio::co_spawn(ex, writer_task(gw.outgoing, stdin_fd), asio::detached);
    asio::co_spawn(ex, reader_task(gw.flows, gw.replies, gw.failure, stdout_fd), asio::detached);
    asio::co_spawn(ex, expiry_task(gw.outgoing, gw.flows, gw.expiry), asio::detached);
}

asio::awaitable<UdpGateway> start_udp_gateway(ssh::SshInvocation ssh, const ssh::SshMaster* master,
                                              const std::string& remote_helper_path, asio::any_io_executor tasks,
                                              std::chrono::milliseconds handshake_limit) {
    if (!master) throw Error("UDP gateway needs the built-in SSH tunnel");
    auto ex = co_await asio::this_coro::executor;

    // Its streams as the builder sets them: frames in and out, the helper's
    // log lines on our standard error.
    const Command cmd = ssh::ssh_udp_gateway_command(ssh, *master, remote_helper_path);
    UdpGateway gw;
    try {
        gw.child = Child::spawn(cmd);
    } catch (...) {
        rethrow_with_context("spawn UDP helper");
    }
    int out_fd = gw.child.take_stdout();
    if (out_fd < 0) throw Error("UDP helper stdout");

    // The handshake: exactly ten bytes within the limit.
    {
        asio::posix::stream_descriptor out(ex, out_fd);
        uint8_t hs[10];
        auto r = co_await with_timeout(asio::async_read(out, asio::buffer(hs), asio::as_tuple(asio::use_awaitable)),
                                       handshake_limit);
        if (!r) throw Error("UDP helper handshake timeout");
        auto [ec, n] = *r;
        if (ec) {
            if (ec == asio::error::eof) throw Error(std::string(kEarlyEof));
            throw Error::from_code(ec);
        }
        if (std::string_view(reinterpret_cast<const char*>(hs), 10) != kHandshake) {
            gw.child.kill();
            throw Error::format("UDP helper: bad handshake {}", byte_list(hs, 10));
        }
        out_fd = out.release();
    }
    int in_fd = gw.child.take_stdin();
    if (in_fd < 0) {
        ::close(out_fd);
        throw Error("UDP helper stdin");
    }
    log::info(log::kSsh, "UDP gateway is ready");

    start_gateway_tasks(gw, tasks ? tasks : ex, in_fd, out_fd);
    co_return gw;
}

}  // namespace corvane::udpgw
