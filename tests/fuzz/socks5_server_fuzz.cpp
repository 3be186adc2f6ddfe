// The helper SOCKS5 server's reading of a client's bytes, one flight: the
// greeting, the username/password authentication when the helper has a
// secret, the CONNECT request's header and destination, then whatever
// follows. The server's entry point connects to the destination, so this
// drives the parsers it uses (socks5/wire.hpp) in the server's order and the
// way read_message feeds them: given the bytes read so far, asked for
// exactly the missing ones.
//
// Input: one byte of mode (bit 0: the helper requires the session's
// credentials), then the client's stream.
//
// Checked for each message: a parser asks for more than it has and never
// for a byte past its message (so what follows stays on the stream); fed
// the whole rest of the stream at once it gives the same message, length or
// error as fed piecewise; a numeric destination re-encodes to the bytes it
// came from; the server's check of the address type agrees with the parser.
#include <optional>
#include <string>

#include "core/addr.hpp"
#include "core/error.hpp"
#include "fuzz_input.hpp"
#include "socks5/client.hpp"
#include "socks5/wire.hpp"

using namespace corvane;
using namespace corvane::socks5;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool with_secret = data[0] & 1;
    const ByteView stream(data + 1, size - 1);
    size_t pos = 0;

    auto greeting = read<Greeting>(stream, pos, parse_greeting);
    if (!greeting) return 0;
    FUZZ_CHECK(greeting->methods.size() == stream[1]);
    if (!greeting->offers(with_secret ? kMethodUserPassword : kMethodNoAuth)) return 0;
    if (with_secret) {
        auto creds = read<UserPassword>(stream, pos, parse_user_password);
        if (!creds) return 0;
        FUZZ_CHECK(creds->username.size() <= kMaxCredential && creds->password.size() <= kMaxCredential);
        if (creds->username != kSessionUser || creds->password != kSecret) return 0;
    }

    const size_t request_at = pos;
    auto header = read<RequestHeader>(stream, pos, parse_request_header);
    if (!header || header->command != kCommandConnect) return 0;
    const bool supported = header->atyp == kAtypIpv4 || header->atyp == kAtypIpv6 || header->atyp == kAtypName;
    if (!supported) {
        bool threw = false;
        try {
            parse_destination(header->atyp, stream.subspan(pos));
        } catch (const Error&) {
            threw = true;
        }
        FUZZ_CHECK(threw);
        return 0;
    }
    auto dest = read<Destination>(stream, pos,
                                  [atyp = header->atyp](ByteView b) { return parse_destination(atyp, b); });
    if (!dest) return 0;
    const ByteView request = stream.subspan(request_at, pos - request_at);
    if (header->atyp == kAtypName) {
        FUZZ_CHECK(!dest->ip);
        FUZZ_CHECK(request.size() == 4 + 1 + size_t{request[4]} + 2);
        // What the server does next with a name: a literal skips the resolver.
        (void)parse_ip_addr(dest->host);
    } else {
        FUZZ_CHECK(dest->ip && dest->ip->is_v6() == (header->atyp == kAtypIpv6));
        // Only RSV may differ from the client's encoding of the same target.
        Bytes again = encode_connect(SocketAddr(*dest->ip, dest->port));
        again[2] = request[2];
        FUZZ_CHECK(again.size() == request.size() && std::equal(again.begin(), again.end(), request.begin()));
    }
    // The rest of the flight is the relay's first bytes, left on the stream.
    FUZZ_CHECK(pos <= stream.size());
    return 0;
}
