#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
using namespace asio::experimental::awaitable_operators;

// How long a gateway whose reply stream ended may take to exit by itself,
// so that its real exit status is reported, before it is killed.
constexpr auto kGatewayExitWait = 1s;
// The flow ids of one gateway stream (16 bits, 0 unused), and how often
// running out of them is told.
constexpr size_t kMaxFlowIds = 65535;
constexpr auto kFlowLimitWarnEvery = 60s;
// Datagrams (and replies) handed between a lane and the home executor in
// one go: one hand-over per batch instead of per datagram.
constexpr size_t kHandOverBatch = 64;
// How often the flow count for `status` is refreshed (flows also expire
// without a datagram).
constexpr auto kFlowCountEvery = 1s;

struct UdpPath::Installed {
    udpgw::UdpGateway gw;
    size_t stream = 0;
    bool ended = false;
};

UdpPath::UdpPath(asio::any_io_executor home, size_t streams)
    : home_(std::move(home)), streams_(std::max<size_t>(streams, 1)) {}

UdpPath::UdpPath(std::shared_ptr<netstack::UdpSocket> socket, asio::any_io_executor home, size_t streams)
    : UdpPath(home, streams) {
    add_lane(std::move(socket), home_);
}

void UdpPath::add_lane(std::shared_ptr<netstack::UdpSocket> socket, asio::any_io_executor lane) {
    lanes_.push_back(Lane{std::move(socket), std::move(lane)});
}

void UdpPath::start(ShutdownToken token) {
    for (size_t i = 0; i < lanes_.size(); ++i)
        asio::co_spawn(lanes_[i].ex, [self = shared_from_this(), token, i] { return self->outbound(i, token); },
                       asio::detached);
    asio::co_spawn(home_, [self = shared_from_this(), token] { return self->publish(token); }, asio::detached);
}

void UdpPath::install(size_t stream, udpgw::UdpGateway gateway) {
    auto gw = std::make_shared<Installed>();
    gw->gw = std::move(gateway);
    gw->stream = stream;
    ++live_;
    asio::post(home_, [self = shared_from_this(), stream, gw] { self->install_here(stream, gw); });
}

void UdpPath::install_here(size_t stream, std::shared_ptr<Installed> gw) {
    std::vector<std::shared_ptr<Installed>> replaced;
    if (auto old = std::exchange(streams_.at(stream), gw)) replaced.push_back(std::move(old));
    retire(std::move(replaced));
    asio::co_spawn(home_, [self = shared_from_this(), gw] { return self->inbound(gw); }, asio::detached);
    count_flows();
}

void UdpPath::uninstall() {
    asio::post(home_, [self = shared_from_this()] { self->uninstall_here(); });
}

void UdpPath::uninstall_here() {
    std::vector<std::shared_ptr<Installed>> gone;
    for (auto& gw : streams_)
        if (gw) gone.push_back(std::exchange(gw, nullptr));
    // What these gateways lost is moot once they are gone.
    lost_.clear();
    retire(std::move(gone));
    count_flows();
}

// Ends gateways no longer installed: each reply loop is woken with the end
// marker, and the process killed and reaped (on the home executor).
void UdpPath::retire(std::vector<std::shared_ptr<Installed>> gone) {
    if (gone.empty()) return;
    asio::post(home_, [self = shared_from_this(), gone = std::move(gone)] {
        for (const auto& gw : gone) {
            gw->gw.replies->try_send(boost::system::error_code{}, std::optional<udpgw::UdpReply>{});
            self->end(gw);
        }
    });
}

void UdpPath::count_flows() {
    size_t n = 0;
    for (const auto& gw : streams_)
        if (gw && gw->gw.flows) n += gw->gw.flows->size();
    flows_.store(n, std::memory_order_relaxed);
}

asio::awaitable<void> UdpPath::publish(ShutdownToken token) {
    asio::steady_timer timer(home_);
    for (;;) {
        timer.expires_after(kFlowCountEvery);
        auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || token.wait());
        if (r.index() == 1) co_return;
        count_flows();
    }
}

asio::awaitable<std::vector<size_t>> UdpPath::take_losses() {
    // (The operation is named before it is awaited: g++ 12 destroys a
    // lambda's captures twice when the lambda is a temporary of the co_await
    // expression.)
    auto op = asio::co_spawn(home_, [self = shared_from_this()] { return self->take_losses_here(); },
                             asio::use_awaitable);
    co_return co_await std::move(op);
}

asio::awaitable<std::vector<size_t>> UdpPath::take_losses_here() { co_return std::exchange(lost_, {}); }

void UdpPath::on_loss(std::function<void()> tell) {
    asio::post(home_, [self = shared_from_this(), tell = std::move(tell)]() mutable {
        self->tell_loss_ = std::move(tell);
        if (!self->lost_.empty() && self->tell_loss_) self->tell_loss_();
    });
}

void UdpPath::lose(size_t stream) {
    lost_.push_back(stream);
    if (tell_loss_) tell_loss_();
}

asio::awaitable<bool> UdpPath::wait_reaped(std::chrono::steady_clock::duration limit) {
    auto op = asio::co_spawn(
        home_, [self = shared_from_this(), limit] { return self->wait_reaped_here(limit); }, asio::use_awaitable);
    co_return co_await std::move(op);
}

asio::awaitable<bool> UdpPath::wait_reaped_here(std::chrono::steady_clock::duration limit) {
    if (all_reaped()) co_return true;
    auto timer = std::make_shared<asio::steady_timer>(home_, limit);
    reap_waiters_.push_back(timer);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(reap_waiters_, timer);
    co_return all_reaped();
}

// Kills and reaps the gateway's ssh process (at once after SIGKILL), once.
// Runs on the home executor only.
void UdpPath::end(const std::shared_ptr<Installed>& gw) {
    if (std::exchange(gw->ended, true)) return;
    gw->gw.child.kill();
    gw->gw.child.wait();
    if (--live_ == 0)
        for (auto& t : reap_waiters_) t->cancel();
}

// The stream that carries the flow (local, remote) and the flow's id on it
// (none when every id is in use); no stream while none is installed. A flow
// is bound to a stream when it starts, to the stream with the fewest live
// flows (the first of equals), and the binding is the flow's entry in that
// stream's own table: it lasts while the flow does, and the entry's expiry
// (or the stream's end) is the end of the binding too. The entry also
// remembers the lane the flow's latest datagram came from.
// Least loaded rather than a hash of the addresses: UDP flows are few and
// uneven (a handful of long ones beside short DNS queries), and a hash over
// two to four streams puts two of them on one stream as often as not; and
// when a stream is lost only its own flows move, each to a stream still up,
// where a hash would have kept sending them into the gap or moved everyone.
// Runs on the home executor only (one creator of flows at a time).
UdpPath::Route UdpPath::stream_of(const SocketAddr& local, const SocketAddr& remote, size_t lane) {
    std::shared_ptr<Installed> least;
    size_t least_flows = 0;
    for (const auto& gw : streams_) {
        if (!gw) continue;
        if (auto id = gw->gw.flows->known_id(local, remote)) {
            gw->gw.flows->set_lane(*id, static_cast<uint16_t>(lane));
            return {gw, id};
        }
        size_t flows = gw->gw.flows->size();
        if (!least || flows < least_flows) {
            least = gw;
            least_flows = flows;
        }
    }
    if (!least) return {};
    auto id = least->gw.flows->flow_id_for(local, remote);
    if (id) {
        least->gw.flows->set_lane(*id, static_cast<uint16_t>(lane));
        count_flows();
    }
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

// One lane's datagrams, taken from its stack and handed to the home
// executor in batches. The receive is raced against the token (the stack
// lives on this lane's executor, so that is safe); the hand-over waits for
// the batch to be queued towards the gateways (back-pressure towards the
// stack).
asio::awaitable<void> UdpPath::outbound(size_t lane, ShutdownToken token) {
    auto socket = lanes_[lane].socket;
    const bool at_home = lanes_[lane].ex == home_;
    for (;;) {
        auto next = co_await (socket->recv() || token.wait());
        if (next.index() == 1) co_return;
        auto& first = std::get<0>(next);
        if (!first) co_return;
        std::vector<netstack::Datagram> batch;
        batch.push_back(std::move(*first));
        while (batch.size() < kHandOverBatch) {
            auto more = socket->try_recv();
            if (!more) break;
            batch.push_back(std::move(*more));
        }
        if (at_home) {
            co_await send_out(std::move(batch), lane);
        } else {
            auto op = asio::co_spawn(
                home_, [self = shared_from_this(), b = std::move(batch), lane]() mutable {
                    return self->send_out(std::move(b), lane);
                },
                asio::use_awaitable);
            co_await std::move(op);
        }
    }
}

// Datagrams of one lane to the installed gateways (on the home executor).
asio::awaitable<void> UdpPath::send_out(std::vector<netstack::Datagram> batch, size_t lane) {
    for (auto& dg : batch) {
        netstack::Datagram* d = &dg;
        auto [gw, id] = stream_of(d->source, d->destination, lane);
        if (!gw) {
            log::debug(log::kMain, "UDP {} -> {}: no gateway; datagram dropped", d->source, d->destination);
            continue;
        }
        log::debug(log::kMain, "UDP {} -> {} ({} bytes, stream {}) on lane {}", d->source, d->destination,
                   d->payload.size(), gw->stream, lane);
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

// Replies into one lane's stack, on that lane; false when the stack failed.
asio::awaitable<bool> UdpPath::deliver(std::vector<netstack::Datagram> replies, size_t lane) {
    auto socket = lanes_[lane].socket;
    try {
        for (auto& d : replies) co_await socket->send(std::move(d));
    } catch (...) {
        co_return false;
    }
    co_return true;
}

// Replies of one gateway, each to the lane of its flow, received without
// racing anything (cancelling a receive on the gateway's channel is not
// safe in this Asio). The end comes as an empty reply, from the reader or
// from uninstall().
asio::awaitable<void> UdpPath::inbound(std::shared_ptr<Installed> gw) {
    bool ended = false, failed = false;
    std::vector<netstack::Datagram> run;
    size_t run_lane = 0;
    auto take = [&](udpgw::UdpReply& reply) {
        log::debug(log::kMain, "UDP reply {} -> {} ({} bytes) to lane {}", reply.remote, reply.local,
                   reply.payload.size(), reply.lane);
        run.push_back(netstack::Datagram{std::move(reply.payload), reply.remote, reply.local,
                                         reply.kind == udpgw::ReplyKind::echo ? netstack::DatagramKind::echo
                                                                              : netstack::DatagramKind::udp});
    };
    // The replies gathered for one lane go in one hand-over.
    auto flush = [&]() -> asio::awaitable<bool> {
        if (run.empty()) co_return true;
        auto batch = std::move(run);
        run.clear();
        if (lanes_[run_lane].ex == home_) co_return co_await deliver(std::move(batch), run_lane);
        auto op = asio::co_spawn(
            lanes_[run_lane].ex, [self = shared_from_this(), b = std::move(batch), l = run_lane]() mutable {
                return self->deliver(std::move(b), l);
            },
            asio::use_awaitable);
        co_return co_await std::move(op);
    };
    while (!ended && !failed) {
        auto received = co_await gw->gw.replies->async_receive(asio::as_tuple(asio::use_awaitable));
        std::optional<udpgw::UdpReply>& reply = std::get<1>(received);
        if (std::get<0>(received) || !reply) break;
        run_lane = reply->lane < lanes_.size() ? reply->lane : 0;
        take(*reply);
        while (run.size() < kHandOverBatch && !ended && !failed) {
            std::optional<udpgw::UdpReply> more;
            bool got = gw->gw.replies->try_receive([&](boost::system::error_code ec, std::optional<udpgw::UdpReply> r) {
                if (ec || !r) ended = true;
                else more = std::move(r);
            });
            if (!got || ended) break;
            size_t lane = more->lane < lanes_.size() ? more->lane : 0;
            if (lane != run_lane) {
                failed = !co_await flush();
                run_lane = lane;
            }
            take(*more);
        }
        if (!failed) failed = !co_await flush();
    }
    bool by_itself = false;
    size_t still_up = 0;
    {
        auto& slot = streams_[gw->stream];
        if (slot == gw) {
            slot.reset();
            by_itself = true;
        }
        still_up = std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s != nullptr; });
        count_flows();
    }
    if (!by_itself) {
        end(gw);
        co_return;
    }
    // The gateway ended on its own: report how its ssh process exited.
    std::optional<ExitStatus> st;
    if (!gw->ended) {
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
        lose(gw->stream);
        co_return;
    }
    Error cause = st ? Error::format("ssh exited: {}", st->to_string()) : Error("reply stream ended");
    if (still_up)
        log::warn(log::kMain, "UDP gateway stream {} ended: {}; its flows move to the {} still up", gw->stream,
                  cause.one_line(), still_up);
    else
        log::warn(log::kMain, "UDP gateway stream {} ended: {}; UDP (and DNS through the tunnel) is down",
                  gw->stream, cause.one_line());
    lose(gw->stream);
}

}  // namespace corvane
