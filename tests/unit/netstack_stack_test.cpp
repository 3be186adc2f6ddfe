// The stack's demultiplexer and its Asio-facing objects, fed with packets
// directly (no TUN).
#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "netstack/interface.hpp"
#include "netstack/stack.hpp"
#include "netstack/wire/tcp.hpp"
#include "netstack/wire/udp.hpp"

using namespace corvane;
using namespace corvane::netstack;
using namespace corvane::netstack::wire;
using namespace wire::tcp_flags;
namespace asio = boost::asio;

namespace {

Addr addr(const char* text) { return Addr::from_ip(*parse_ip_addr(text)); }

std::vector<uint8_t> tcp_packet(const char* src, const char* dst, uint8_t flags, uint32_t seq, uint32_t ack,
                                const std::string& data = {}, uint16_t sport = 40000) {
    TcpHeader h;
    h.src_port = sport;
    h.dst_port = 80;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = 65535;
    std::vector<uint8_t> buf(2000);
    buf.resize(emit_tcp(buf, addr(src), addr(dst), h,
                        {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, {}, 1));
    return buf;
}

std::vector<uint8_t> udp_packet(const char* src, const char* dst, size_t len = 10) {
    std::vector<uint8_t> payload(len, 0x42), out;
    emit_udp(addr(src), addr(dst), 5000, 53, payload, 1500, 1,
             [&](size_t n) {
                 out.resize(n);
                 return out.data();
             },
             [](uint8_t*, size_t) {});
    return out;
}

struct Fixture {
    asio::io_context io;
    std::shared_ptr<detail::Interface> core;
    explicit Fixture(bool udp = true, size_t max_connections = limits::kMaxConnections, bool defer = false) {
        core = std::make_shared<detail::Interface>(io.get_executor(),
                                                   StackSettings{1500, udp, max_connections, defer});
    }
    std::vector<TcpHeader> out_tcp() {
        std::vector<TcpHeader> v;
        auto pkts = core->take_output();
        for (auto& p : pkts) {
            auto ip = parse_ip({p.data.get(), p.len});
            if (!ip) continue;
            auto t = parse_tcp(*ip);
            if (t) {
                t->payload = {};
                v.push_back(*t);
            }
        }
        core->recycle(pkts);
        return v;
    }
    void in(const std::vector<uint8_t>& p) {
        auto t = tcp::Clock::now();
        core->input(p, t);
        core->flush(t);
    }
};

TEST(NetstackInterface, ResetsForSegmentsMatchingNothing) {
    Fixture f;
    // An ACK for no connection: RST with its ack number as sequence.
    f.in(tcp_packet("10.7.0.1", "10.99.0.2", kAck, 100, 5555));
    auto o = f.out_tcp();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].flags, kRst);
    EXPECT_EQ(o[0].seq, 5555u);
    EXPECT_EQ(o[0].src_port, 80);
    // A RST for no connection: nothing.
    f.in(tcp_packet("10.7.0.1", "10.99.0.2", kRst, 100, 0));
    EXPECT_TRUE(f.out_tcp().empty());
    // A SYN while nothing listens: RST|ACK acknowledging the SYN.
    f.core->stop_listening();
    f.in(tcp_packet("10.7.0.1", "10.99.0.2", kSyn, 7000, 0));
    o = f.out_tcp();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].flags, kRst | kAck);
    EXPECT_EQ(o[0].ack, 7001u);
}

TEST(NetstackInterface, AdmitsOnlyUnicastSourceAndDestination) {
    struct Case {
        const char* src;
        const char* dst;
        bool taken;
    } cases[] = {
        {"10.7.0.1", "10.99.0.2", true},       {"0.0.0.0", "10.99.0.2", false},
        {"10.7.0.1", "255.255.255.255", false}, {"10.7.0.1", "224.0.0.251", false},
        {"fd00:7::1", "2001:db8::1", true},    {"::", "2001:db8::1", false},
        {"fd00:7::1", "ff02::fb", false},
    };
    for (auto& k : cases) {
        Fixture f;
        f.in(udp_packet(k.src, k.dst));
        EXPECT_EQ(f.core->udp_queued(), k.taken ? 1u : 0u) << k.src << " -> " << k.dst;
        // TCP likewise: a SYN is answered only when admitted.
        f.in(tcp_packet(k.src, k.dst, kSyn, 1, 0));
        EXPECT_EQ(f.out_tcp().size(), k.taken ? 1u : 0u) << k.src << " -> " << k.dst;
    }
}

TEST(NetstackInterface, UdpOffDropsDatagramsAndFullQueueHoldsThePump) {
    Fixture off(false);
    off.in(udp_packet("10.7.0.1", "10.99.0.2"));
    EXPECT_EQ(off.core->udp_queued(), 0u);
    Fixture f;
    auto p = udp_packet("10.7.0.1", "10.99.0.2");
    for (size_t i = 0; i < limits::kUdpQueue; ++i) EXPECT_TRUE(f.core->input(p, {}));
    EXPECT_FALSE(f.core->input(p, {}));  // refused, not dropped: the pump waits
    EXPECT_EQ(f.core->udp_queued(), limits::kUdpQueue);
}

// Connection admission at its limit: the SYN beyond it gets RST, and a
// place freed is taken again.
TEST(NetstackInterface, AdmitsConnectionsUpToTheLimit) {
    constexpr size_t kLimit = 4;
    Fixture f(true, kLimit);
    auto syn = [&](uint16_t port) {
        auto p = tcp_packet("10.7.0.1", "10.99.0.2", kSyn, 1000, 0, {}, port);
        f.in(p);
        auto o = f.out_tcp();
        EXPECT_EQ(o.size(), 1u);
        return o.empty() ? uint8_t{0} : o[0].flags;
    };
    for (uint16_t i = 0; i < kLimit; ++i) EXPECT_EQ(syn(41000 + i), kSyn | kAck) << i;
    EXPECT_EQ(f.core->connections(), kLimit);
    EXPECT_EQ(syn(42000), kRst | kAck);
    EXPECT_EQ(f.core->connections(), kLimit);
}

// Timers: many connections in TIME-WAIT cost nothing until due (a tick
// before then finds nothing to run), then end together.
TEST(NetstackInterface, TimeWaitConnectionsWaitInTheTimerHeap) {
    Fixture f;
    auto t0 = tcp::Clock::now();
    constexpr uint16_t kConns = 50;
    for (uint16_t i = 0; i < kConns; ++i) {
        // Handshake, then the application closes first and the peer answers.
        TcpHeader h;
        h.src_port = static_cast<uint16_t>(41000 + i);
        h.dst_port = 80;
        h.window = 65535;
        std::vector<uint8_t> buf(200);
        auto send = [&](uint8_t flags, uint32_t seq, uint32_t ack) {
            h.flags = flags;
            h.seq = seq;
            h.ack = ack;
            size_t n = emit_tcp(buf, addr("10.7.0.1"), addr("10.99.0.2"), h, {}, {}, 1);
            f.core->input({buf.data(), n}, t0);
            f.core->flush(t0);
        };
        send(kSyn, 1000, 0);
        uint32_t iss = f.out_tcp().at(0).seq;
        send(kAck, 1001, iss + 1);
        auto e = f.core->take_accepted();
        ASSERT_TRUE(e);
        e->conn.shutdown_write();
        f.core->service(e, t0);
        f.out_tcp();
        send(kAck | kFin, 1001, iss + 2);
        ASSERT_EQ(e->conn.state(), tcp::State::TimeWait);
        f.out_tcp();
    }
    EXPECT_EQ(f.core->connections(), kConns);
    EXPECT_LE(f.core->timers_pending(), 2u * kConns);
    auto next = f.core->tick(t0 + std::chrono::seconds(2));
    EXPECT_EQ(f.core->connections(), kConns);
    EXPECT_GE(next, t0 + std::chrono::seconds(2));
    f.core->tick(t0 + std::chrono::seconds(16));
    EXPECT_EQ(f.core->connections(), 0u);
    EXPECT_EQ(f.core->timers_pending(), 0u);
    EXPECT_EQ(f.core->tick(t0 + std::chrono::seconds(18)), tcp::Time::max()) << "nothing left to wake for";
}

// A flood of half-open connections whose SYN-ACKs all fall due in one
// timer run: that run fills the output queue and no more, and the rest go
// as it drains.
TEST(NetstackInterface, SynAckRetransmissionsStayWithinTheOutputQueue) {
    Fixture f;
    auto t0 = tcp::Clock::now();
    constexpr uint16_t kConns = 2 * limits::kOutQueue + 100;
    for (uint16_t i = 0; i < kConns; ++i) {
        f.core->input(tcp_packet("10.7.0.1", "10.99.0.2", kSyn, 1000, 0, {}, static_cast<uint16_t>(20000 + i)), t0);
        f.core->flush(t0);
        f.out_tcp();
    }
    ASSERT_EQ(f.core->connections(), kConns);
    auto t1 = t0 + std::chrono::milliseconds(1100);
    f.core->tick(t1);
    size_t total = 0;
    for (int round = 0; round < 10 && total < kConns; ++round) {
        auto pkts = f.core->take_output(SIZE_MAX);  // the whole queue
        EXPECT_LE(pkts.size(), limits::kOutQueue);
        for (auto& p : pkts) {
            auto ip = parse_ip({p.data.get(), p.len});
            ASSERT_TRUE(ip);
            auto t = parse_tcp(*ip);
            ASSERT_TRUE(t);
            EXPECT_EQ(t->flags, kSyn | kAck);
        }
        total += pkts.size();
        f.core->recycle(pkts);
        f.core->output_drained(t1);
    }
    EXPECT_EQ(total, kConns) << "every SYN-ACK goes once there is room";
}

TEST(NetstackStreams, AcceptReadWriteAndCancellation) {
    using namespace asio::experimental::awaitable_operators;
    Fixture f;
    TcpListener listener(f.core);
    UdpSocket udp(f.core);
    bool cancelled_ok = false, done = false;
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
            // Waits cancelled by || lose nothing.
            asio::steady_timer t(f.io, std::chrono::milliseconds(20));
            auto r = co_await (listener.accept() || t.async_wait(asio::use_awaitable));
            asio::steady_timer t2(f.io, std::chrono::milliseconds(20));
            auto r2 = co_await (udp.recv() || t2.async_wait(asio::use_awaitable));
            cancelled_ok = r.index() == 1 && r2.index() == 1;

            f.in(tcp_packet("10.7.0.1", "10.99.0.2", kSyn, 1000, 0));
            auto synack = f.out_tcp();
            EXPECT_EQ(synack.size(), 1u);
            uint32_t iss = synack.at(0).seq;
            f.in(tcp_packet("10.7.0.1", "10.99.0.2", kAck, 1001, iss + 1, "GET"));
            auto a = co_await listener.accept();
            EXPECT_TRUE(a);
            EXPECT_EQ(a->source.to_string(), "10.7.0.1:40000");
            EXPECT_EQ(a->destination.to_string(), "10.99.0.2:80");
            char buf[16];
            size_t n = co_await a->stream->read_some(asio::buffer(buf));
            EXPECT_EQ(std::string(buf, n), "GET");
            f.out_tcp();
            co_await a->stream->write_all(asio::buffer("OK", 2));
            auto o = f.out_tcp();
            EXPECT_EQ(o.size(), 1u);
            // The peer closes; read_some sees the end.
            f.in(tcp_packet("10.7.0.1", "10.99.0.2", kAck | kFin, 1004, iss + 3));
            n = co_await a->stream->read_some(asio::buffer(buf));
            EXPECT_EQ(n, 0u);
            // A reset while reading is an error, told as the system's own.
            f.in(tcp_packet("10.7.0.1", "10.99.0.2", kRst, 1005, 0));
            std::string error;
            try {
                co_await a->stream->write_all(asio::buffer("x", 1));
            } catch (const corvane::Error& e) {
                error = e.one_line();
            }
            EXPECT_EQ(error, corvane::errno_text(ECONNRESET));
            done = true;
        },
        asio::detached);
    f.io.run_for(std::chrono::seconds(10));  // bounded: a fault must fail, not hang
    EXPECT_TRUE(cancelled_ok);
    EXPECT_TRUE(done);
}

// A deferred handshake: the connection is handed out at its SYN, nothing
// answers it (nor its retransmission) until establish() sends the SYN-ACK;
// aborted or closed before that it is refused with the RST|ACK that makes
// the application's connect() fail with "connection refused".
TEST(NetstackStreams, DeferredHandshakeIsEstablishedOrRefused) {
    enum class End { establish, abort, close, reset_all };
    for (End end : {End::establish, End::abort, End::close, End::reset_all}) {
        Fixture f(true, limits::kMaxConnections, true);
        TcpListener listener(f.core);
        bool done = false;
        asio::co_spawn(
            f.io,
            [&]() -> asio::awaitable<void> {
                f.in(tcp_packet("10.7.0.1", "10.99.0.2", kSyn, 1000, 0));
                EXPECT_TRUE(f.out_tcp().empty());
                auto a = co_await listener.accept();
                EXPECT_TRUE(a);
                f.in(tcp_packet("10.7.0.1", "10.99.0.2", kSyn, 1000, 0));  // the SYN again
                a->stream->shutdown_write();  // no stream call lets the SYN-ACK out early
                EXPECT_TRUE(f.out_tcp().empty());
                switch (end) {
                case End::establish: a->stream->establish(); break;
                case End::abort: a->stream->abort(); break;
                case End::close: a->stream->close(); break;
                case End::reset_all: listener.reset_all(); break;
                }
                auto o = f.out_tcp();
                EXPECT_EQ(o.size(), 1u);
                if (!o.empty()) {
                    EXPECT_EQ(o[0].flags, end == End::establish ? (kSyn | kAck) : (kRst | kAck));
                    EXPECT_EQ(o[0].ack, 1001u);
                }
                done = true;
            },
            asio::detached);
        f.io.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(done) << static_cast<int>(end);
    }
}

}  // namespace
