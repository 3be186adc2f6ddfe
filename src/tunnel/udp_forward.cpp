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
#include "ssh/timeout.hpp"
#include "tunnel/forward.hpp"
#include "udpgw/frame.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long a gateway whose reply stream ended may take to exit by itself,
// so that its real exit status is reported, before it is killed.
constexpr auto kGatewayExitWait = 1s;

struct UdpPath::Installed {
    udpgw::UdpGateway gw;
    std::atomic<bool> ended{false};
};

UdpPath::UdpPath(std::shared_ptr<netstack::UdpSocket> socket, asio::any_io_executor data)
    : socket_(std::move(socket)), data_(std::move(data)) {}

void UdpPath::start(ShutdownToken token) { asio::co_spawn(data_, outbound(std::move(token)), asio::detached); }

void UdpPath::install(udpgw::UdpGateway gateway) {
    auto gw = std::make_shared<Installed>();
    gw->gw = std::move(gateway);
    ++live_;
    {
        std::lock_guard lock(mu_);
        current_ = gw;
    }
    asio::co_spawn(data_, inbound(gw), asio::detached);
}

void UdpPath::uninstall() {
    std::shared_ptr<Installed> gw;
    {
        std::lock_guard lock(mu_);
        gw = std::exchange(current_, nullptr);
    }
    if (!gw) return;
    asio::post(data_, [this, gw] {
        // Wakes a waiting reply loop with the end marker.
        gw->gw.replies->try_send(boost::system::error_code{}, std::optional<udpgw::UdpReply>{});
        end(gw);
    });
}

std::optional<Error> UdpPath::take_loss() {
    std::lock_guard lock(mu_);
    return std::exchange(loss_, std::nullopt);
}

// Kills and reaps the gateway's ssh process (at once after SIGKILL), once.
// Runs on the packet path's thread only.
void UdpPath::end(const std::shared_ptr<Installed>& gw) {
    if (gw->ended.exchange(true)) return;
    gw->gw.child.kill();
    gw->gw.child.wait();
    --live_;
}

// Datagrams from the stack to the installed gateway. The receive is not
// raced against anything: cancelling a wait on the stack from another
// thread is not safe. It ends with the stack or, after the token, with the
// next datagram.
asio::awaitable<void> UdpPath::outbound(ShutdownToken token) {
    while (!token.cancelled()) {
        auto d = co_await socket_->recv();
        if (!d || token.cancelled()) co_return;
        std::shared_ptr<Installed> gw;
        {
            std::lock_guard lock(mu_);
            gw = current_;
        }
        if (!gw) {
            log::debug(log::kMain, "UDP {} -> {}: no gateway; datagram dropped", d->source, d->destination);
            continue;
        }
        log::debug(log::kMain, "UDP {} -> {} ({} bytes)", d->source, d->destination, d->payload.size());
        auto id = gw->gw.flows->flow_id_for(d->source, d->destination);
        if (!id) {
            log::debug(log::kMain, "UDP {} -> {}: every flow id is in use; datagram dropped", d->source,
                       d->destination);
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
    {
        std::lock_guard lock(mu_);
        if (current_ == gw) {
            current_.reset();
            by_itself = true;
        }
    }
    if (!by_itself) {
        end(gw);
        co_return;
    }
    // The gateway ended on its own: report how its ssh process exited.
    std::optional<ExitStatus> st;
    if (!gw->ended.load()) {
        try {
            st = co_await ssh::with_timeout(gw->gw.child.async_wait(), kGatewayExitWait);
        } catch (...) {
        }
    }
    end(gw);
    Error cause = st ? Error::format("ssh exited: {}", st->to_string()) : Error("reply stream ended");
    log::warn(log::kMain, "UDP gateway ended: {}; UDP (and DNS through the tunnel) is down",
              cause.one_line());
    std::lock_guard lock(mu_);
    loss_ = Error("UDP gateway ended", std::move(cause));
}

}  // namespace corvane
