// The SOCKS5 client's reading of a proxy's replies, both ways it talks: step
// by step (a proxy of the user's own) and in one flight (our helper, the
// tunnel's path: greeting, credentials, CONNECT and the application's first
// bytes in one write). A proxy on loopback answers with the input's bytes
// and closes. Checked: the client either connects or fails with Error,
// never anything else, and never waits for ever; once connected, what it
// reads next is exactly what the proxy sent after its replies (nothing of
// the target's bytes taken with them); in one flight, the proxy received
// the greeting, the credentials, the CONNECT and the first bytes, in order.
//
// Input: one byte of mode (bit 0: one flight), then the proxy's bytes.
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
#include "socks5/wire.hpp"

using namespace corvane;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const SocketAddr kTarget(asio::ip::make_address("10.0.0.1"), 80);
const std::vector<uint8_t> kFirst = {'G', 'E', 'T', ' ', '/'};

asio::awaitable<void> proxy(tcp::acceptor& acceptor, std::vector<uint8_t> replies, std::vector<uint8_t>& received) {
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
        received.insert(received.end(), buf.begin(), buf.begin() + n);
    }
}

// Everything the socket still gives until the end of stream.
asio::awaitable<std::vector<uint8_t>> rest_of(tcp::socket& s) {
    std::vector<uint8_t> out;
    std::array<uint8_t, 512> buf;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (ec) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool flight = data[0] & 1;
    std::vector<uint8_t> replies(data + 1, data + size);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    SocketAddr at(acceptor.local_endpoint().address(), acceptor.local_endpoint().port());
    std::vector<uint8_t> received;
    asio::co_spawn(io, proxy(acceptor, replies, received), asio::detached);
    const SocksCredentials creds{socks5::kSessionUser, "0123456789abcdef"};
    bool done = false, connected = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                tcp::socket s(io);
                if (flight) {
                    s = co_await socks5_send_flight(at, kTarget, creds, asio::buffer(kFirst));
                    co_await s.async_wait(tcp::socket::wait_read, asio::use_awaitable);
                    co_await socks5_finish_flight(s, at, kTarget);
                } else {
                    s = co_await socks5_connect(at, kTarget);
                }
                connected = true;
                auto rest = co_await rest_of(s);
                FUZZ_CHECK(rest.size() <= replies.size());
                FUZZ_CHECK(std::equal(rest.begin(), rest.end(), replies.end() - rest.size()));
            } catch (const Error&) {
            }
            done = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
    FUZZ_CHECK(done);
    if (flight) {
        socks5::Bytes want = socks5::encode_greeting({socks5::kMethodUserPassword});
        socks5::append(want, socks5::encode_user_password(creds.username, creds.password));
        socks5::append(want, socks5::encode_connect(kTarget));
        socks5::append(want, socks5::ByteView(kFirst.data(), kFirst.size()));
        FUZZ_CHECK(received == want);
    }
    (void)connected;
    return 0;
}
