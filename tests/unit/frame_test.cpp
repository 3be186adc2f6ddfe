// The UDP gateway frame format: exact wire bytes, every decoding error, size
// limits, and read_frame over a real stream that ends at awkward places.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "udpgw/frame.hpp"

using namespace corvane;
using namespace corvane::udpgw;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

namespace {

SocketAddr sa(const char* text) { return *parse_socket_addr(text); }

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.one_line();
    }
    return "<no error>";
}

// Feeds `wire` into one end of a stream socket pair, closes it, and reads
// frames from the other end until the end or the first error. Returns the
// frames and the error text ("" when the stream ended cleanly).
struct ReadResult {
    std::vector<UdpFrame> frames;
    std::string error;
};
ReadResult read_all(const Bytes& wire) {
    asio::io_context ctx;
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    asio::write(a, asio::buffer(wire));
    a.close();
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<ReadResult> {
            ReadResult r;
            try {
                while (auto f = co_await read_frame(b)) r.frames.push_back(std::move(*f));
            } catch (const Error& e) {
                r.error = e.one_line();
            }
            co_return r;
        },
        asio::use_future);
    ctx.run();
    return fut.get();
}

}  // namespace

TEST(Frame, HandshakeIsTenBytes) {
    EXPECT_EQ(kHandshake, std::string_view("CORVANE/1\n"));
}

TEST(Frame, WireBytesOfExamples) {
    const Bytes payload{0xAA, 0xBB, 0xCC};
    EXPECT_EQ(encode_frame(kFrameData, 1, sa("192.0.2.1:53"), payload),
              (Bytes{0x00, 0x0D, 0x02, 0x00, 0x01, 0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x35, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(encode_frame(kFrameClose, 7, std::nullopt, {}), (Bytes{0x00, 0x03, 0x04, 0x00, 0x07}));

    Bytes v6 = encode_frame(kFrameData, 0xBEEF, sa("[2001:db8::1]:443"), {});
    ASSERT_EQ(v6.size(), 2u + 22u);
    EXPECT_EQ(v6[0], 0x00);
    EXPECT_EQ(v6[1], 22);
    EXPECT_EQ(v6[2], 0x02);
    EXPECT_EQ(v6[3], 0xBE);
    EXPECT_EQ(v6[4], 0xEF);
    EXPECT_EQ(v6[5], 0x04);
    EXPECT_EQ(v6[6], 0x20);
    EXPECT_EQ(v6[7], 0x01);
    EXPECT_EQ(v6[21], 0x01);
    EXPECT_EQ(v6[22], 0x01);  // port 443 = 01 BB
    EXPECT_EQ(v6[23], 0xBB);
}

// ECHO frames: the address part of DATA (port 0) and the sequence number
// with the echo data. Their type has no DATA bit, so a decoder that knows
// only DATA and CLOSE reads them as frames without address, which such a
// peer ignores.
TEST(Frame, EchoFrames) {
    EXPECT_EQ(encode_frame(kFrameEcho, 3, sa("192.0.2.1:0"), Bytes{0x00, 0x07, 'h', 'i'}),
              (Bytes{0x00, 0x0E, 0x08, 0x00, 0x03, 0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x07, 'h', 'i'}));
    UdpFrame f = decode_frame_body({0x08, 0x00, 0x03, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0x01, 0x00, 0x00, 0x00, 0x09});
    EXPECT_TRUE(f.is_echo());
    EXPECT_FALSE(f.is_data());
    EXPECT_FALSE(f.is_close());
    ASSERT_TRUE(f.addr);
    EXPECT_EQ(*f.addr, sa("[2001:db8::1]:0"));
    EXPECT_EQ(f.payload, (Bytes{0x00, 0x09}));
    EXPECT_EQ(error_of([] { encode_frame(kFrameEcho, 1, std::nullopt, {}); }), "DATA frame requires an address");
    // DATA wins over ECHO, ECHO over CLOSE.
    EXPECT_TRUE(decode_frame_body({0x0A, 0x00, 0x01, 0x01, 1, 2, 3, 4, 0, 53}).is_data());
    UdpFrame g = decode_frame_body({0x0C, 0x00, 0x01, 0x01, 1, 2, 3, 4, 0, 0});
    EXPECT_TRUE(g.is_echo());
    EXPECT_FALSE(g.is_close());
}

TEST(Frame, RoundTripKeepsEverything) {
    const Bytes payload{1, 2, 3, 4, 5};
    for (const char* addr : {"10.1.2.3:65535", "[fe80::1]:1", "0.0.0.0:0", "[::ffff:1.2.3.4]:80"}) {
        Bytes wire = encode_frame(kFrameData, 513, sa(addr), payload);
        UdpFrame f = decode_frame_body(Bytes(wire.begin() + 2, wire.end()));
        EXPECT_EQ(f.type, kFrameData);
        EXPECT_EQ(f.flow_id, 513);
        ASSERT_TRUE(f.addr) << addr;
        EXPECT_EQ(*f.addr, sa(addr));
        EXPECT_EQ(f.payload, payload);
    }
    // An empty payload is a valid, empty datagram.
    Bytes wire = encode_frame(kFrameData, 2, sa("10.0.0.1:9"), {});
    EXPECT_EQ(wire.size(), 12u);
    UdpFrame f = decode_frame_body(Bytes(wire.begin() + 2, wire.end()));
    EXPECT_TRUE(f.is_data());
    EXPECT_TRUE(f.payload.empty());
}

TEST(Frame, EncoderErrorsAndLimits) {
    EXPECT_EQ(error_of([] { encode_frame(kFrameData, 1, std::nullopt, {}); }), "DATA frame requires an address");
    // Any type with the DATA bit needs one; CLOSE does not.
    EXPECT_EQ(error_of([] { encode_frame(0x06, 1, std::nullopt, {}); }), "DATA frame requires an address");

    EXPECT_EQ(encode_frame(kFrameData, 1, sa("1.2.3.4:5"), Bytes(kMaxPayloadIpv4)).size(), 2u + 65535u);
    EXPECT_EQ(encode_frame(kFrameData, 1, sa("[::1]:5"), Bytes(kMaxPayloadIpv6)).size(), 2u + 65535u);
    EXPECT_EQ(error_of([] { encode_frame(kFrameData, 1, sa("1.2.3.4:5"), Bytes(65526)); }),
              "UDP frame is too large (65536 bytes)");
    EXPECT_EQ(error_of([] { encode_frame(kFrameData, 1, sa("[::1]:5"), Bytes(65520)); }),
              "UDP frame is too large (65542 bytes)");
}

TEST(Frame, DecodingErrors) {
    struct Case {
        Bytes body;
        const char* error;
    } cases[] = {
        {{}, "short UDP frame"},
        {{0x02}, "short UDP frame"},
        {{0x02, 0x00}, "short UDP frame"},
        {{0x02, 0x00, 0x01}, "short DATA frame"},
        {{0x02, 0x00, 0x01, 0x01, 10, 0, 0}, "short IPv4 address in UDP frame"},
        {{0x02, 0x00, 0x01, 0x01, 10, 0, 0, 1, 0}, "short DATA frame port"},
        {Bytes{0x02, 0x00, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "short IPv6 address in UDP frame"},
        {Bytes{0x02, 0x00, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "short DATA frame port"},
        {{0x02, 0x00, 0x01, 0x03, 5, 'a', 'b', 'c', 'd', 'e', 0, 53},
         "unsupported UDP ATYP 3 (domain names are not used by the client)"},
        {{0x02, 0x00, 0x01, 0x00, 1, 2, 3, 4, 0, 53}, "unsupported UDP ATYP 0 (domain names are not used by the client)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { decode_frame_body(c.body); }), c.error) << "body of " << c.body.size() << " bytes";
    }
}

TEST(Frame, TypeBits) {
    // 0x06 carries DATA (which wins over CLOSE).
    UdpFrame f = decode_frame_body({0x06, 0x00, 0x09, 0x01, 127, 0, 0, 1, 0, 53, 'x'});
    EXPECT_TRUE(f.is_data());
    EXPECT_FALSE(f.is_close());
    EXPECT_EQ(f.payload, Bytes{'x'});
    // Without DATA, bytes after the third are ignored and there is no address.
    for (uint8_t type : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x04}}) {
        UdpFrame g = decode_frame_body({type, 0x01, 0x02, 0xFF, 0xFF, 0xFF});
        EXPECT_FALSE(g.is_data());
        EXPECT_EQ(g.is_close(), type == 0x04);
        EXPECT_EQ(g.flow_id, 0x0102);
        EXPECT_FALSE(g.addr);
        EXPECT_TRUE(g.payload.empty());
    }
}

TEST(Frame, ReadFrameOverAStream) {
    Bytes wire = encode_frame(kFrameData, 1, sa("192.0.2.1:53"), Bytes{1, 2, 3});
    Bytes close = encode_frame(kFrameClose, 7, std::nullopt, {});
    wire.insert(wire.end(), close.begin(), close.end());
    ReadResult r = read_all(wire);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(*r.frames[0].addr, sa("192.0.2.1:53"));
    EXPECT_TRUE(r.frames[1].is_close());
    EXPECT_EQ(r.frames[1].flow_id, 7);
}

TEST(Frame, ReadFrameEnds) {
    struct Case {
        Bytes wire;
        size_t frames;
        const char* error;
    } cases[] = {
        {{}, 0, ""},                                        // nothing at all
        {{0x00}, 0, ""},                                    // inside the length prefix: clean end
        {{0x00, 0x03, 0x04, 0x00, 0x07, 0x00}, 1, ""},      // a frame, then half a prefix
        {{0x00, 0x05, 1, 2, 3, 4}, 0, "early eof"},         // inside a body
        {{0x00, 0x00}, 0, "short UDP frame"},               // length 0
        {{0x00, 0x01, 0x02}, 0, "short UDP frame"},         // length 1
        {{0x00, 0x02, 0x02, 0x00}, 0, "short UDP frame"},   // length 2
        {{0x00, 0x03, 0x02, 0x00, 0x01}, 0, "short DATA frame"},
    };
    for (const auto& c : cases) {
        ReadResult r = read_all(c.wire);
        EXPECT_EQ(r.frames.size(), c.frames) << c.wire.size() << " bytes";
        EXPECT_EQ(r.error, c.error) << c.wire.size() << " bytes";
    }
}

TEST(Frame, ReadFrameLargestBody) {
    Bytes payload(kMaxPayloadIpv4);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    ReadResult r = read_all(encode_frame(kFrameData, 65535, sa("1.2.3.4:5"), payload));
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].flow_id, 65535);
    EXPECT_EQ(r.frames[0].payload, payload);
}
