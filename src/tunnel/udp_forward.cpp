#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "tunnel/forward.hpp"
#include "udpgw/frame.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The dispatcher is two loops over one shared fate: datagrams from the
// stack to the gateway, and replies from the gateway to the stack. Neither
// races the other source, so no datagram is lost to such a race. When either
// loop ends, `done` stops the other.

asio::awaitable<void> outbound(netstack::UdpSocket& socket, udpgw::UdpGateway& gw, ShutdownToken done) {
    while (!done.cancelled()) {
        auto d = co_await socket.recv();
        if (!d || done.cancelled()) co_return;
        log::debug(log::kMain, "UDP {} -> {} ({} bytes)", d->source, d->destination, d->payload.size());
        auto id = gw.flows->flow_id_for(d->source, d->destination);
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
        // writer's end closes the queue, which ends the wait.
        auto [ec] = co_await gw.outgoing->async_send(boost::system::error_code{}, std::move(frame),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec) {
            log::warn(log::kMain, "UDP gateway send: {}",
                      Error("UDP gateway is gone", Error("channel closed")).one_line());
            co_return;
        }
    }
}

// Replies are received without racing anything: cancelling a receive on a
// channel is not safe in this Asio. The end comes as an empty reply, from the
// reader or from stop_on().
asio::awaitable<void> inbound(netstack::UdpSocket& socket, udpgw::UdpGateway& gw, ShutdownToken done) {
    while (!done.cancelled()) {
        auto received = co_await gw.replies->async_receive(asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(received)) co_return;
        std::optional<udpgw::UdpReply>& reply = std::get<1>(received);
        if (!reply) co_return;
        log::debug(log::kMain, "UDP reply {} -> {} ({} bytes)", reply->remote, reply->local,
                   reply->payload.size());
        netstack::Datagram d{std::move(reply->payload), reply->remote, reply->local,
                             reply->kind == udpgw::ReplyKind::echo ? netstack::DatagramKind::echo
                                                                   : netstack::DatagramKind::udp};
        bool sent = true;
        try {
            co_await socket.send(std::move(d));
        } catch (...) {
            sent = false;
        }
        if (!sent) co_return;
    }
}

asio::awaitable<void> guarded(asio::awaitable<void> body, ShutdownToken done) {
    try {
        co_await std::move(body);
    } catch (...) {
    }
    done.cancel();
}

// Kills the gateway's ssh process and reaps it (at once after SIGKILL), so
// that no zombie outlives the tunnel. Everything here runs on the packet
// path's single thread, so the two callers never overlap.
void end_gateway(udpgw::UdpGateway& gw) {
    gw.child.kill();
    gw.child.wait();
}

// Once the tunnel's token is cancelled: stops both loops, kills the
// gateway's ssh process at once and wakes a waiting inbound loop with the end
// marker (when the reply queue is full the inbound loop is busy and sees
// `done` before its next receive). Neither loop's wait is cancelled: in this
// Asio, cancelling a wait on a channel from another thread corrupts memory.
// An outbound loop waiting for the stack ends with its next datagram.
asio::awaitable<void> stop_on(ShutdownToken token, ShutdownToken done, std::shared_ptr<udpgw::UdpGateway> gw,
                              std::shared_ptr<std::atomic<bool>> gone) {
    co_await token.wait();
    done.cancel();
    gw->replies->try_send(boost::system::error_code{}, std::optional<udpgw::UdpReply>{});
    end_gateway(*gw);
    gone->store(true);
}

}  // namespace

asio::awaitable<void> udp_dispatcher(std::shared_ptr<netstack::UdpSocket> socket, udpgw::UdpGateway gateway,
                                     ShutdownToken token, std::shared_ptr<std::atomic<bool>> gone) {
    ShutdownToken done;
    auto ex = co_await asio::this_coro::executor;
    auto gw = std::make_shared<udpgw::UdpGateway>(std::move(gateway));
    asio::co_spawn(ex, stop_on(token, done, gw, gone), asio::detached);
    co_await (guarded(outbound(*socket, *gw, done), done) && guarded(inbound(*socket, *gw, done), done));
    // Whichever loop ended first, the gateway's ssh process goes with the
    // dispatcher.
    done.cancel();
    end_gateway(*gw);
}

}  // namespace corvane
