// SOCKS5 messages (RFC 1928) and username/password authentication (RFC
// 1929) as bytes: parsers that take what has been read so far, and encoders.
// Shared by the client and the helper's server; nothing here does I/O.
//
// A parser is given the bytes read so far of one message. It returns the
// message and its exact length once they are all there, or else the number
// of bytes it needs at least (always more than it was given), so that a
// reader can read exactly the missing bytes and never into whatever follows
// the message on the stream. A malformed message throws Error.
//
//   greeting        VER=5 NMETHODS METHODS[NMETHODS]
//   method choice   VER=5 METHOD
//   user/password   VER=1 ULEN UNAME[ULEN] PLEN PASSWD[PLEN]
//   auth status     VER=1 STATUS (0: success)
//   request         VER=5 CMD RSV ATYP ADDR PORT(2, big-endian)
//   reply           VER=5 REP RSV ATYP ADDR PORT
//   ADDR by ATYP:   1: 4 bytes  3: LEN NAME[LEN]  4: 16 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/addr.hpp"

namespace corvane::socks5 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kVersion = 0x05;
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodUserPassword = 0x02;
inline constexpr uint8_t kMethodNoneAcceptable = 0xFF;
inline constexpr uint8_t kUserPasswordVersion = 0x01;
inline constexpr uint8_t kAuthSuccess = 0x00;
inline constexpr uint8_t kAuthFailure = 0x01;
inline constexpr uint8_t kCommandConnect = 0x01;
inline constexpr uint8_t kAtypIpv4 = 0x01;
inline constexpr uint8_t kAtypName = 0x03;
inline constexpr uint8_t kAtypIpv6 = 0x04;
// The longest credential field: its length travels in one byte.
inline constexpr size_t kMaxCredential = 255;

// A parsed message, or how many bytes are needed at least.
template <typename T>
struct Parse {
    std::optional<T> message;
    size_t bytes = 0;  // complete: the message's length; else the length needed
    bool complete() const { return message.has_value(); }
};

struct Greeting {
    Bytes methods;
    bool offers(uint8_t method) const;
};
// Throws "bad SOCKS version {}".
Parse<Greeting> parse_greeting(ByteView bytes);

struct UserPassword {
    std::string username;
    std::string password;
};
// Throws "bad authentication version {}".
Parse<UserPassword> parse_user_password(ByteView bytes);

// VER CMD RSV ATYP: checked by the server before it reads the address, so
// that an unsupported command or address type is answered at once.
struct RequestHeader {
    uint8_t command = 0;
    uint8_t atyp = 0;
};
// Throws "bad request version {}".
Parse<RequestHeader> parse_request_header(ByteView bytes);

// The destination after the header: an address or a host name (invalid
// UTF-8 replaced by U+FFFD), and the port. Throws "bad ATYP {}" unless
// `atyp` is 1, 3 or 4.
struct Destination {
    std::optional<IpAddr> ip;
    std::string host;
    uint16_t port = 0;
};
Parse<Destination> parse_destination(uint8_t atyp, ByteView bytes);

// A server's reply; only REP matters to the client, the bound address is
// skipped. Throws "bad ATYP {}" (the version byte is not checked).
struct Reply {
    uint8_t rep = 0;
};
Parse<Reply> parse_reply(ByteView bytes);

// Two-byte answers: the method choice and the authentication status.
struct Pair {
    uint8_t version = 0;
    uint8_t value = 0;
};
Parse<Pair> parse_pair(ByteView bytes);

Bytes encode_greeting(std::initializer_list<uint8_t> methods);
// Each field at most kMaxCredential bytes (checked by the caller).
Bytes encode_user_password(const std::string& username, const std::string& password);
// CONNECT to a numeric address: 10 bytes for IPv4, 22 for IPv6 (an
// IPv4-mapped address stays IPv6 on the wire).
Bytes encode_connect(const SocketAddr& target);
// The server's 10-byte reply; the bound address is never reported (0.0.0.0:0).
Bytes encode_reply(uint8_t rep);

void append(Bytes& out, ByteView more);

}  // namespace corvane::socks5
