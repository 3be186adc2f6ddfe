// The helper SOCKS5 server, one flight of a client's bytes, two ways:
//
// - its reading, modelled here: the greeting, the username/password
//   authentication when the helper has a secret, the CONNECT request's
//   header and destination, then whatever follows, fed to the parsers it
//   uses (socks5/wire.hpp) in the server's order and the way read_message
//   feeds them: given the bytes read so far, asked for exactly the missing
//   ones. Checked for each message: a parser asks for more than it has and
//   never for a byte past its message (so what follows stays on the
//   stream); fed the whole rest of the stream at once it gives the same
//   message, length or error as fed piecewise; a numeric destination
//   re-encodes to the bytes it came from; the server's check of the address
//   type agrees with the parser.
// - the server's own code (helper::serve) over loopback, with an echo
//   service at 127.0.0.1:7070 as the one target that answers: it ends, and
//   when the model says the CONNECT reached the echo service, the client
//   gets the replies and then exactly the bytes it sent after its request;
//   otherwise it gets no more than the replies.
//
// Input: one byte of mode (bit 0: the helper requires the session's
// credentials), then the client's stream.
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/addr.hpp"
#include "core/error.hpp"
#include "fuzz_input.hpp"
#include "helper/socks_server.hpp"
#include "socks5/client.hpp"
#include "socks5/wire.hpp"

using namespace corvane;
using namespace corvane::socks5;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";
constexpr uint16_t kEchoPort = 7070;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool same(const Greeting& a, const Greeting& b) { return a.methods == b.methods; }
bool same(const UserPassword& a, const UserPassword& b) {
    return a.username == b.username && a.password == b.password;
}
bool same(const RequestHeader& a, const RequestHeader& b) { return a.command == b.command && a.atyp == b.atyp; }
bool same(const Destination& a, const Destination& b) {
    return a.ip == b.ip && a.host == b.host && a.port == b.port;
}

template <typename T, typename Parser>
std::optional<T> parse_whole(Parser& parse, ByteView rest, size_t& length, bool& threw) {
    threw = false;
    try {
        auto r = parse(rest);
        if (r.complete()) {
            FUZZ_CHECK(r.bytes <= rest.size());
            length = r.bytes;
            return std::move(*r.message);
        }
        FUZZ_CHECK(r.bytes > rest.size());
    } catch (const Error&) {
        threw = true;
    }
    return std::nullopt;
}

// One message off `stream` at `pos` as read_message reads it; nullopt when
// the stream ends first or the message is malformed.
template <typename T, typename Parser>
std::optional<T> read(ByteView stream, size_t& pos, Parser parse) {
    const ByteView rest = stream.subspan(pos);
    size_t whole_length = 0;
    bool whole_threw = false;
    auto whole = parse_whole<T>(parse, rest, whole_length, whole_threw);

    size_t have = 0;
    for (;;) {
        Parse<T> r;
        try {
            r = parse(rest.first(have));
        } catch (const Error&) {
            FUZZ_CHECK(whole_threw);
            return std::nullopt;
        }
        if (r.complete()) {
            FUZZ_CHECK(r.bytes == have);  // read_message reads no more than asked
            FUZZ_CHECK(whole && whole_length == have && same(*whole, *r.message));
            pos += have;
            return std::move(*r.message);
        }
        FUZZ_CHECK(r.bytes > have);
        // Asking past the end of a complete message would read what follows.
        if (whole) FUZZ_CHECK(r.bytes <= whole_length);
        if (r.bytes > rest.size()) {  // end of stream
            FUZZ_CHECK(!whole && !whole_threw);
            return std::nullopt;
        }
        have = r.bytes;
    }
}

// Where the model leaves the stream after the request: the offset of the
// relay's first byte when the CONNECT goes to the echo service; kByName
// when it goes to a name (which may resolve to the echo service too).
constexpr size_t kByName = SIZE_MAX;
std::optional<size_t> model(bool with_secret, ByteView stream) {
    size_t pos = 0;

    auto greeting = read<Greeting>(stream, pos, parse_greeting);
    if (!greeting) return std::nullopt;
    FUZZ_CHECK(greeting->methods.size() == stream[1]);
    if (!greeting->offers(with_secret ? kMethodUserPassword : kMethodNoAuth)) return std::nullopt;
    if (with_secret) {
        auto creds = read<UserPassword>(stream, pos, parse_user_password);
        if (!creds) return std::nullopt;
        FUZZ_CHECK(creds->username.size() <= kMaxCredential && creds->password.size() <= kMaxCredential);
        if (creds->username != kSessionUser || creds->password != kSecret) return std::nullopt;
    }

    const size_t request_at = pos;
    auto header = read<RequestHeader>(stream, pos, parse_request_header);
    if (!header || header->command != kCommandConnect) return std::nullopt;
    const bool supported = header->atyp == kAtypIpv4 || header->atyp == kAtypIpv6 || header->atyp == kAtypName;
    if (!supported) {
        bool threw = false;
        try {
            parse_destination(header->atyp, stream.subspan(pos));
        } catch (const Error&) {
            threw = true;
        }
        FUZZ_CHECK(threw);
        return std::nullopt;
    }
    auto dest = read<Destination>(stream, pos,
                                  [atyp = header->atyp](ByteView b) { return parse_destination(atyp, b); });
    if (!dest) return std::nullopt;
    const ByteView request = stream.subspan(request_at, pos - request_at);
    if (header->atyp == kAtypName) {
        FUZZ_CHECK(!dest->ip);
        FUZZ_CHECK(request.size() == 4 + 1 + size_t{request[4]} + 2);
        // What the server does next with a name: a literal skips the resolver.
        (void)parse_ip_addr(dest->host);
        return kByName;
    }
    FUZZ_CHECK(dest->ip && dest->ip->is_v6() == (header->atyp == kAtypIpv6));
    // Only RSV may differ from the client's encoding of the same target.
    Bytes again = encode_connect(SocketAddr(*dest->ip, dest->port));
    again[2] = request[2];
    FUZZ_CHECK(again.size() == request.size() && std::equal(again.begin(), again.end(), request.begin()));
    // The rest of the flight is the relay's first bytes, left on the stream.
    FUZZ_CHECK(pos <= stream.size());
    if (*dest->ip == IpAddr(asio::ip::address_v4::loopback()) && dest->port == kEchoPort) return pos;
    return std::nullopt;
}

asio::awaitable<void> echo_once(tcp::acceptor& acceptor) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    std::array<uint8_t, 4096> buf;
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (rec) break;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
        if (wec) break;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
}

// The server's answer to the whole stream (sent, then half-closed).
std::optional<Bytes> run_server(bool with_secret, ByteView stream) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::optional<tcp::acceptor> echo;
    try {
        echo.emplace(io);
        tcp::endpoint at(asio::ip::address_v4::loopback(), kEchoPort);
        echo->open(at.protocol());
        echo->set_option(tcp::acceptor::reuse_address(true));
        echo->bind(at);
        echo->listen();
        asio::co_spawn(io, echo_once(*echo), asio::detached);
    } catch (const boost::system::system_error&) {
        echo.reset();  // (outside its own network namespace the port may be taken)
    }
    auto secret = std::make_shared<const std::optional<std::string>>(
        with_secret ? std::optional<std::string>(kSecret) : std::nullopt);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::endpoint peer;
            auto [ec, s] = co_await acceptor.async_accept(peer, kTuple);
            if (ec) co_return;
            co_await helper::serve(std::move(s), SocketAddr(peer), secret,
                                   helper::SocksLimits{std::chrono::milliseconds(50)});
            // Done: nothing else will connect (the io_context then runs out
            // of work; it must outlive the server's pending operations).
            if (echo) echo->close(ec);
        },
        asio::detached);
    std::optional<Bytes> answer;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket c(io);
            auto [ec] = co_await c.async_connect(acceptor.local_endpoint(), kTuple);
            if (!ec) {
                co_await asio::async_write(c, asio::buffer(stream.data(), stream.size()), kTuple);
                c.shutdown(tcp::socket::shutdown_send, ec);
                Bytes got;
                std::array<uint8_t, 4096> buf;
                for (;;) {
                    auto [rec, n] = co_await c.async_read_some(asio::buffer(buf), kTuple);
                    if (rec) break;
                    got.insert(got.end(), buf.begin(), buf.begin() + n);
                }
                answer = std::move(got);
            }
        },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
    if (!echo) return std::nullopt;
    FUZZ_CHECK(answer && "the server ended the connection");
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool with_secret = data[0] & 1;
    const ByteView stream(data + 1, size - 1);
    auto relay_at = model(with_secret, stream);
    auto answer = run_server(with_secret, stream);
    if (!answer || relay_at == kByName) return 0;
    const size_t replies = with_secret ? 2 + 2 + 10 : 2 + 10;
    if (relay_at) {
        FUZZ_CHECK(answer->size() == replies + (stream.size() - *relay_at));
        FUZZ_CHECK((*answer)[answer->size() - (stream.size() - *relay_at) - 9] == 0x00 ||
                   !"the CONNECT to the echo service succeeds");
        FUZZ_CHECK(std::equal(answer->end() - (stream.size() - *relay_at), answer->end(), stream.begin() + *relay_at));
    } else {
        FUZZ_CHECK(answer->size() <= replies);
    }
    return 0;
}
