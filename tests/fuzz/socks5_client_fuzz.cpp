// The SOCKS5 client's reading of a proxy's replies: a proxy on loopback
// answers with the input's bytes and closes; the client either connects or
// fails with Error, never anything else, and never waits for ever.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"
#include "fuzz_input.hpp"
#include "socks5/client.hpp"

using namespace corvane;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> proxy(tcp::acceptor& acceptor, std::vector<uint8_t> replies) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(replies), kTuple);
    s.shutdown(tcp::socket::shutdown_send, ec);
    // Read what the client sends until it closes, so that it sees our end of
    // stream rather than a reset.
    std::array<uint8_t, 512> buf;
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (rec) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    SocketAddr at(acceptor.local_endpoint().address(), acceptor.local_endpoint().port());
    asio::co_spawn(io, proxy(acceptor, {data, data + size}), asio::detached);
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                auto s = co_await socks5_connect(at, SocketAddr(asio::ip::make_address("10.0.0.1"), 80));
            } catch (const Error&) {
            }
            done = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
    FUZZ_CHECK(done);
    return 0;
}
