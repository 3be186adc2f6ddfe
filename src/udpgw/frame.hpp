// Frames of the UDP gateway protocol, shared by the client and the helper.
//
// The gateway first writes the 10-byte handshake kHandshake; after that each
// direction of the stream is a sequence of frames:
//
//     length (2 bytes, big-endian, 0..65535) | body (length bytes)
//
// and a body is
//
//     type (1) | flow id (2, big-endian) | [DATA only: ATYP (1: IPv4, 4: IPv6)
//     | address (4 or 16) | port (2, big-endian) | payload (rest)]
//
// A receiver tests the type bits: DATA (0x02) wins over ECHO (0x08), which
// wins over CLOSE (0x04). ECHO frames carry an ICMP echo request (client to
// gateway) or reply (gateway to client) with the same address part as DATA
// (the port is 0) and a payload of the sequence number (2 bytes) and the
// echo data; the identifier stays on the client, which keys the flow with
// it. A frame with neither DATA nor ECHO has no address and an empty
// payload, and bytes after its third are ignored: a peer built before ECHO
// existed ignores ECHO frames. Both ends send DATA frames of type exactly
// 0x02 and ECHO frames of type exactly 0x08; only the gateway sends CLOSE. There is no resynchronisation: a decoding
// error ends the side that reads it.
//
// Usage, on any Asio async read stream (a socket, a posix::stream_descriptor
// on a pipe):
//
//     std::vector<uint8_t> wire = udpgw::encode_frame(udpgw::kFrameData, id, dst, payload);
//     co_await boost::asio::async_write(out, boost::asio::buffer(wire), use_awaitable);
//
//     while (auto frame = co_await udpgw::read_frame(in)) {   // nullopt: clean end
//         if (frame->is_data()) ... frame->addr (always set), frame->payload
//     }
//
// Every failure is thrown as corvane::Error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/addr.hpp"
#include "core/error.hpp"

namespace corvane::udpgw {

// The line the gateway writes before its first frame.
inline constexpr std::string_view kHandshake = "CORVANE/1\n";
static_assert(kHandshake.size() == 10);

// Type bits.
inline constexpr uint8_t kFrameData = 0x02;
inline constexpr uint8_t kFrameClose = 0x04;
inline constexpr uint8_t kFrameEcho = 0x08;

// Address types of DATA frames (the SOCKS5 values).
inline constexpr uint8_t kAtypIpv4 = 0x01;
inline constexpr uint8_t kAtypIpv6 = 0x04;

// Largest body, and the largest payloads that fit with each address family.
inline constexpr size_t kMaxFrameBody = 65535;
inline constexpr size_t kMaxPayloadIpv4 = kMaxFrameBody - 10;  // 65525
inline constexpr size_t kMaxPayloadIpv6 = kMaxFrameBody - 22;  // 65513

// One decoded frame.
struct UdpFrame {
    uint8_t type = 0;
    uint16_t flow_id = 0;
    // Present exactly when the DATA or ECHO bit is set. IPv6 addresses come
    // without flow label and scope (both 0).
    std::optional<SocketAddr> addr;
    // Empty for frames without the DATA or ECHO bit.
    std::vector<uint8_t> payload;

    bool is_data() const { return (type & kFrameData) != 0; }
    bool is_echo() const { return !is_data() && (type & kFrameEcho) != 0; }
    // CLOSE counts only when neither DATA nor ECHO is set.
    bool is_close() const { return !is_data() && !is_echo() && (type & kFrameClose) != 0; }
};

// Whether frames of `type` carry an address and a payload.
inline bool carries_address(uint8_t type) { return (type & (kFrameData | kFrameEcho)) != 0; }

// The complete frame, length prefix included. Throws Error "DATA frame
// requires an address" (DATA bit set, `addr` absent) or "UDP frame is too
// large (N bytes)" (body over kMaxFrameBody). The address is written only
// when the DATA or ECHO bit is set; the payload always.
std::vector<uint8_t> encode_frame(uint8_t type, uint16_t flow_id, const std::optional<SocketAddr>& addr,
                                  std::span<const uint8_t> payload);

// Decodes one frame body (the bytes after the length prefix). Throws Error
// with the decoding error ("short UDP frame", "short DATA frame", ...). The
// body's storage becomes the payload, so decoding allocates nothing.
UdpFrame decode_frame_body(std::vector<uint8_t> body);

// The error thrown when a stream ends inside a frame body.
inline constexpr std::string_view kEarlyEof = "early eof";

// Reads one frame from `stream` (any Asio async read stream). Returns nullopt
// when the stream ends before or inside the 2-byte length prefix (the normal
// end); throws Error "early eof" when it ends inside the body, the read error
// itself for any other read failure, and the decoding errors of
// decode_frame_body. Two exact reads, one allocation sized from the prefix.
template <typename AsyncReadStream>
boost::asio::awaitable<std::optional<UdpFrame>> read_frame(AsyncReadStream& stream) {
    namespace asio = boost::asio;
    std::array<uint8_t, 2> prefix{};
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) throw Error::from_code(ec);
    size_t length = (size_t{prefix[0]} << 8) | prefix[1];
    std::vector<uint8_t> body(length);
    if (length > 0) {
        auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
        if (ec2 == asio::error::eof) throw Error(std::string(kEarlyEof));
        if (ec2) throw Error::from_code(ec2);
    }
    co_return decode_frame_body(std::move(body));
}

}  // namespace corvane::udpgw
