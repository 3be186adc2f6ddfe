#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "tunnel/forward.hpp"
#include "udpgw/frame.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long a gateway whose reply stream ended may take to exit by itself,
// so that its real exit status is reported, before it is killed.
constexpr auto kGatewayExitWait = 1s;
// The flow ids of one gateway stream (16 bits, 0 unused), and how often
// running out of them is told.
constexpr size_t kMaxFlowIds = 65535;
constexpr auto kFlowLimitWarnEvery = 60s;

struct UdpPath::Installed {
    udpgw::UdpGateway gw;
    size_t stream = 0;
    std::atomic<bool> ended{false};
};

UdpPath::UdpPath(std::shared_ptr<netstack::UdpSocket> socket, asio::any_io_executor data, size_t streams)
    : socket_(std::move(socket)), data_(std::move(data)), streams_(std::max<size_t>(streams, 1)) {}

void UdpPath::start(ShutdownToken token) {
    asio::co_spawn(data_, [self = shared_from_this(), token = std::move(token)] { return self->outbound(token); },
                   asio::detached);
}

void UdpPath::install(size_t stream, udpgw::UdpGateway gateway) {
    auto gw = std::make_shared<Installed>();
    gw->gw = std::move(gateway);
    gw->stream = stream;
    ++live_;
    std::vector<std::shared_ptr<Installed>> replaced;
    {
        std::lock_guard lock(mu_);
        if (auto old = std::exchange(streams_.at(stream), gw)) replaced.push_back(std::move(old));
    }
    retire(std::move(replaced));
    asio::co_spawn(data_, [self = shared_from_this(), gw] { return self->inbound(gw); }, asio::detached);
}

void UdpPath::uninstall() {
    std::vector<std::shared_ptr<Installed>> gone;
    {
        std::lock_guard lock(mu_);
        for (auto& gw : streams_)
            if (gw) gone.push_back(std::exchange(gw, nullptr));
        // What these gateways lost is moot once they are gone.
        lost_.clear();
    }
    retire(std::move(gone));
}

// Ends gateways no longer installed: each reply loop is woken with the end
// marker, and the process killed and reaped on the packet path's thread.
void UdpPath::retire(std::vector<std::shared_ptr<Installed>> gone) {
    if (gone.empty()) return;
    asio::post(data_, [self = shared_from_this(), gone = std::move(gone)] {
        for (const auto& gw : gone) {
            gw->gw.replies->try_send(boost::system::error_code{}, std::optional<udpgw::UdpReply>{});
            self->end(gw);
        }
    });
}

size_t UdpPath::flow_count() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& gw : streams_)
        if (gw && gw->gw.flows) n += gw->gw.flows->size();
    return n;
}

std::vector<size_t> UdpPath::take_losses() {
    std::lock_guard lock(mu_);
    return std::exchange(lost_, {});
}

// Kills and reaps the gateway's ssh process (at once after SIGKILL), once.
// Runs on the packet path's thread only.
void UdpPath::end(const std::shared_ptr<Installed>& gw) {
    if (gw->ended.exchange(true)) return;
    gw->gw.child.kill();
    gw->gw.child.wait();
    --live_;
}

// The stream that carries the flow (local, remote) and the flow's id on it
// (none when every id is in use); no stream while none is installed. A flow
// is bound to a stream when it starts, to the stream with the fewest live
// flows (the first of equals), and the binding is the flow's entry in that
// stream's own table: it lasts while the flow does, and the entry's expiry
// (or the stream's end) is the end of the binding too.
// Least loaded rather than a hash of the addresses: UDP flows are few and
// uneven (a handful of long ones beside short DNS queries), and a hash over
// two to four streams puts two of them on one stream as often as not; and
// when a stream is lost only its own flows move, each to a stream still up,
// where a hash would have kept sending them into the gap or moved everyone.
// Runs on the packet path's thread only (one creator of flows at a time).
UdpPath::Route UdpPath::stream_of(const SocketAddr& local, const SocketAddr& remote) {
    std::lock_guard lock(mu_);
    std::shared_ptr<Installed> least;
    size_t least_flows = 0;
    for (const auto& gw : streams_) {
        if (!gw) continue;
        if (auto id = gw->gw.flows->known_id(local, remote)) return {gw, id};
        size_t flows = gw->gw.flows->size();
        if (!least || flows < least_flows) {
            least = gw;
            least_flows = flows;
        }
    }
    if (!least) return {};
    auto id = least->gw.flows->flow_id_for(local, remote);
    return {std::move(least), id};
}

// A new flow found no free flow id: told once a minute at most, naming the
// limit, since every datagram of a new flow is dropped until flows expire.
void UdpPath::warn_flow_limit(size_t stream) {
    const auto now = std::chrono::steady_clock::now();
    if (last_flow_warn_ && now - *last_flow_warn_ < kFlowLimitWarnEvery) return;
    last_flow_warn_ = now;
    log::warn(log::kMain,
              "UDP flow limit reached: all {} flow ids of gateway stream {} are in use; datagrams of new flows "
              "are dropped until flows expire",
              kMaxFlowIds, stream);
}

// Datagrams from the stack to the installed gateways. The receive is not
// raced against anything: cancelling a wait on the stack from another
// thread is not safe. It ends with the stack or, after the token, with the
// next datagram.
asio::awaitable<void> UdpPath::outbound(ShutdownToken token) {
    while (!token.cancelled()) {
        auto d = co_await socket_->recv();
        if (!d || token.cancelled()) co_return;
        auto [gw, id] = stream_of(d->source, d->destination);
        if (!gw) {
            log::debug(log::kMain, "UDP {} -> {}: no gateway; datagram dropped", d->source, d->destination);
            continue;
        }
        log::debug(log::kMain, "UDP {} -> {} ({} bytes, stream {})", d->source, d->destination, d->payload.size(),
                   gw->stream);
        if (!id) {
            log::debug(log::kMain, "UDP {} -> {}: every flow id is in use; datagram dropped", d->source,
                       d->destination);
            warn_flow_limit(gw->stream);
            continue;
        }
        std::vector<uint8_t> frame;
        try {
            const bool echo = d->kind == netstack::DatagramKind::echo;
            frame = udpgw::encode_frame(echo ? udpgw::kFrameEcho : udpgw::kFrameData, *id, d->destination,
                                        d->payload);
        } catch (...) {
            // This datagram cannot travel (too large for a frame); the next ones can.
            log::warn(log::kMain, "UDP {} -> {} dropped: {}", d->source, d->destination,
                      Error::current().one_line());
        }
        if (frame.empty()) continue;
        // A full queue makes this wait (back-pressure towards the stack); the
        // writer's end closes the queue, which ends the wait. A datagram for a
        // gateway that has just gone is dropped like one sent during a gap.
        auto [ec] = co_await gw->gw.outgoing->async_send(boost::system::error_code{}, std::move(frame),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) log::debug(log::kMain, "UDP {} -> {}: gateway gone; datagram dropped", d->source, d->destination);
    }
}

// Replies of one gateway into the stack, received without racing anything
// (cancelling a receive on a channel is not safe in this Asio). The end comes
// as an empty reply, from the reader or from uninstall().
asio::awaitable<void> UdpPath::inbound(std::shared_ptr<Installed> gw) {
    for (;;) {
        auto received = co_await gw->gw.replies->async_receive(asio::as_tuple(asio::use_awaitable));
        std::optional<udpgw::UdpReply>& reply = std::get<1>(received);
        if (std::get<0>(received) || !reply) break;
        log::debug(log::kMain, "UDP reply {} -> {} ({} bytes)", reply->remote, reply->local,
                   reply->payload.size());
        netstack::Datagram d{std::move(reply->payload), reply->remote, reply->local,
                             reply->kind == udpgw::ReplyKind::echo ? netstack::DatagramKind::echo
                                                                   : netstack::DatagramKind::udp};
        bool sent = true;
        try {
            co_await socket_->send(std::move(d));
        } catch (...) {
            sent = false;
        }
        if (!sent) break;
    }
    bool by_itself = false;
    size_t still_up = 0;
    {
        std::lock_guard lock(mu_);
        auto& slot = streams_[gw->stream];
        if (slot == gw) {
            slot.reset();
            by_itself = true;
        }
        still_up = std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s != nullptr; });
    }
    if (!by_itself) {
        end(gw);
        co_return;
    }
    // The gateway ended on its own: report how its ssh process exited.
    std::optional<ExitStatus> st;
    if (!gw->ended.load()) {
        try {
            st = co_await with_timeout(gw->gw.child.async_wait(), kGatewayExitWait);
        } catch (...) {
        }
    }
    end(gw);
    if (gw->gw.failure && *gw->gw.failure) {
        // The helper's output went out of step: named as what it is.
        log::error(log::kMain, "UDP gateway stream {} ended: {} from helper udp; {}", gw->stream,
                   (*gw->gw.failure)->one_line(),
                   still_up ? fmt::format("its flows move to the {} still up", still_up)
                            : std::string("UDP (and DNS through the tunnel) is down"));
        std::lock_guard lock(mu_);
        lost_.push_back(gw->stream);
        co_return;
    }
    Error cause = st ? Error::format("ssh exited: {}", st->to_string()) : Error("reply stream ended");
    if (still_up)
        log::warn(log::kMain, "UDP gateway stream {} ended: {}; its flows move to the {} still up", gw->stream,
                  cause.one_line(), still_up);
    else
        log::warn(log::kMain, "UDP gateway stream {} ended: {}; UDP (and DNS through the tunnel) is down",
                  gw->stream, cause.one_line());
    std::lock_guard lock(mu_);
    lost_.push_back(gw->stream);
}

}  // namespace corvane
