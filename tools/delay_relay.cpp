// A TCP relay that delays every byte by D milliseconds in each direction,
// so that a link of the namespace bed gets a real round-trip time of 2 x D
// (this kernel has no netem). Used by bench/tunnel between ssh and sshd.
//
//   delay_relay LISTEN_IP:PORT TARGET_IP:PORT DELAY_MS
//
// One single-threaded context; per connection and direction a reader that
// stamps each chunk with its due time and a writer that sends chunks when
// they are due. Runs until killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/addr.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kChunk = 64 * 1024;

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the end of the stream
};

struct Direction {
    std::deque<Chunk> queue;
    asio::steady_timer wake;
    explicit Direction(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
};

asio::awaitable<void> reader(std::shared_ptr<tcp::socket> from, std::shared_ptr<Direction> d,
                             std::chrono::milliseconds delay) {
    for (;;) {
        std::vector<char> buf(kChunk);
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
        buf.resize(ec ? 0 : n);
        const bool end = buf.empty();
        d->queue.push_back(Chunk{Clock::now() + delay, std::move(buf)});
        d->wake.cancel();
        if (end) co_return;
    }
}

asio::awaitable<void> writer(std::shared_ptr<tcp::socket> to, std::shared_ptr<Direction> d) {
    for (;;) {
        d->wake.expires_at(d->queue.empty() ? Clock::time_point::max() : d->queue.front().due);
        co_await d->wake.async_wait(kTuple);
        while (!d->queue.empty() && d->queue.front().due <= Clock::now()) {
            Chunk c = std::move(d->queue.front());
            d->queue.pop_front();
            if (c.bytes.empty()) {
                boost::system::error_code ignored;
                to->shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            auto [ec, n] = co_await asio::async_write(*to, asio::buffer(c.bytes), kTuple);
            if (ec) co_return;
        }
    }
}

asio::awaitable<void> relay(tcp::socket client, tcp::endpoint target, std::chrono::milliseconds delay) {
    auto ex = client.get_executor();
    auto a = std::make_shared<tcp::socket>(std::move(client));
    auto b = std::make_shared<tcp::socket>(ex);
    if (auto [ec] = co_await b->async_connect(target, kTuple); ec) co_return;
    a->set_option(tcp::no_delay(true));
    b->set_option(tcp::no_delay(true));
    auto up = std::make_shared<Direction>(ex);
    auto down = std::make_shared<Direction>(ex);
    asio::co_spawn(ex, reader(a, up, delay), asio::detached);
    asio::co_spawn(ex, writer(b, up), asio::detached);
    asio::co_spawn(ex, reader(b, down, delay), asio::detached);
    asio::co_spawn(ex, writer(a, down), asio::detached);
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, tcp::endpoint target, std::chrono::milliseconds delay) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kTuple);
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), relay(std::move(s), target, delay), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: delay_relay LISTEN_IP:PORT TARGET_IP:PORT DELAY_MS\n");
        return 2;
    }
    auto listen = corvane::parse_socket_addr(argv[1]);
    auto target = corvane::parse_socket_addr(argv[2]);
    if (!listen || !target) {
        std::fprintf(stderr, "delay_relay: bad address\n");
        return 2;
    }
    const std::chrono::milliseconds delay(std::atoi(argv[3]));
    asio::io_context ctx(1);
    tcp::acceptor acceptor(ctx, listen->tcp(), true);
    asio::co_spawn(ctx, serve(acceptor, target->tcp(), delay), asio::detached);
    ctx.run();
}
