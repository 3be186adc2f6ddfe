#include "socks5/wire.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/printable.hpp"

namespace corvane::socks5 {

namespace {

constexpr size_t kIpv4Bytes = 4;
constexpr size_t kIpv6Bytes = 16;
constexpr size_t kPortBytes = 2;
constexpr size_t kHeaderBytes = 4;  // VER CMD/REP RSV ATYP

template <typename T>
Parse<T> need(size_t bytes) {
    return Parse<T>{std::nullopt, bytes};
}
template <typename T>
Parse<T> done(T message, size_t bytes) {
    return Parse<T>{std::move(message), bytes};
}

std::string text_of(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The length of an address of type `atyp` (port included) that starts at
// the front of `bytes`; for a name without its length byte yet, 1 with
// `partial` set; 0 for an unknown type.
size_t address_length(uint8_t atyp, ByteView bytes, bool& partial) {
    partial = false;
    switch (atyp) {
        case kAtypIpv4: return kIpv4Bytes + kPortBytes;
        case kAtypIpv6: return kIpv6Bytes + kPortBytes;
        case kAtypName:
            if (bytes.empty()) {
                partial = true;
                return 1;
            }
            return 1 + size_t{bytes[0]} + kPortBytes;
        default: return 0;
    }
}

}  // namespace

bool Greeting::offers(uint8_t method) const {
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

Parse<Greeting> parse_greeting(ByteView b) {
    if (b.size() < 2) return need<Greeting>(2);
    if (b[0] != kVersion) throw Error::format("bad SOCKS version {}", unsigned{b[0]});
    const size_t total = 2 + size_t{b[1]};
    if (b.size() < total) return need<Greeting>(total);
    return done(Greeting{Bytes(b.begin() + 2, b.begin() + total)}, total);
}

Parse<UserPassword> parse_user_password(ByteView b) {
    if (b.size() < 2) return need<UserPassword>(2);
    if (b[0] != kUserPasswordVersion) throw Error::format("bad authentication version {}", unsigned{b[0]});
    const size_t ulen = b[1];
    const size_t plen_at = 2 + ulen;
    if (b.size() < plen_at + 1) return need<UserPassword>(plen_at + 1);
    const size_t total = plen_at + 1 + size_t{b[plen_at]};
    if (b.size() < total) return need<UserPassword>(total);
    return done(UserPassword{text_of(b.subspan(2, ulen)), text_of(b.subspan(plen_at + 1, total - plen_at - 1))},
                total);
}

Parse<RequestHeader> parse_request_header(ByteView b) {
    if (b.size() < kHeaderBytes) return need<RequestHeader>(kHeaderBytes);
    if (b[0] != kVersion) throw Error::format("bad request version {}", unsigned{b[0]});
    return done(RequestHeader{b[1], b[3]}, kHeaderBytes);
}

Parse<Destination> parse_destination(uint8_t atyp, ByteView b) {
    bool partial = false;
    const size_t total = address_length(atyp, b, partial);
    if (total == 0) throw Error::format("bad ATYP {}", unsigned{atyp});
    if (partial || b.size() < total) return need<Destination>(total);
    Destination d;
    const size_t addr_end = total - kPortBytes;
    if (atyp == kAtypIpv4) {
        boost::asio::ip::address_v4::bytes_type a;
        std::copy(b.begin(), b.begin() + kIpv4Bytes, a.begin());
        d.ip = boost::asio::ip::address_v4(a);
    } else if (atyp == kAtypIpv6) {
        boost::asio::ip::address_v6::bytes_type a;
        std::copy(b.begin(), b.begin() + kIpv6Bytes, a.begin());
        d.ip = boost::asio::ip::address_v6(a);
    } else {
        d.host = utf8_lossy(text_of(b.subspan(1, addr_end - 1)));
    }
    d.port = static_cast<uint16_t>((b[addr_end] << 8) | b[addr_end + 1]);
    return done(std::move(d), total);
}

Parse<Reply> parse_reply(ByteView b) {
    if (b.size() < kHeaderBytes) return need<Reply>(kHeaderBytes);
    bool partial = false;
    const size_t addr = address_length(b[3], b.subspan(kHeaderBytes), partial);
    if (addr == 0) throw Error::format("bad ATYP {}", unsigned{b[3]});
    const size_t total = kHeaderBytes + addr;
    if (partial || b.size() < total) return need<Reply>(total);
    return done(Reply{b[1]}, total);
}

Parse<Pair> parse_pair(ByteView b) {
    if (b.size() < 2) return need<Pair>(2);
    return done(Pair{b[0], b[1]}, 2);
}

void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes encode_greeting(std::initializer_list<uint8_t> methods) {
    Bytes out(2 + methods.size());
    out[0] = kVersion;
    out[1] = static_cast<uint8_t>(methods.size());
    std::copy(methods.begin(), methods.end(), out.begin() + 2);
    return out;
}

Bytes encode_user_password(const std::string& username, const std::string& password) {
    Bytes out{kUserPasswordVersion, static_cast<uint8_t>(username.size())};
    out.insert(out.end(), username.begin(), username.end());
    out.push_back(static_cast<uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

Bytes encode_connect(const SocketAddr& target) {
    Bytes out{kVersion, kCommandConnect, 0x00};
    if (target.ip.is_v4()) {
        out.push_back(kAtypIpv4);
        auto b = target.ip.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        out.push_back(kAtypIpv6);
        auto b = target.ip.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<uint8_t>(target.port >> 8));
    out.push_back(static_cast<uint8_t>(target.port));
    return out;
}

Bytes encode_reply(uint8_t rep) { return {kVersion, rep, 0x00, kAtypIpv4, 0, 0, 0, 0, 0, 0}; }

}  // namespace corvane::socks5
