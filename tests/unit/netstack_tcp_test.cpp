// The TCP state machine driven packet by packet, with time as an input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netstack/tcp/connection.hpp"

using namespace corvane::netstack;
using namespace corvane::netstack::tcp;
using namespace wire::tcp_flags;
using namespace std::chrono_literals;

namespace {

struct Out {
    wire::TcpHeader h;
    std::string data;
};

constexpr uint32_t kIrs = 1000;    // the peer's initial sequence number
constexpr uint32_t kIss = 50000;   // ours

// A connection and a clock; `in` feeds a segment from the peer, `out` polls.
struct Fixture {
    Settings cfg;
    Time now{};
    std::optional<Connection> c;

    explicit Fixture(std::optional<uint8_t> wscale = 7, std::optional<uint16_t> mss = 1000, uint16_t window = 65535,
                     uint32_t irs = kIrs, uint32_t iss = kIss) {
        cfg.mss = 1000;
        cfg.rx_capacity = 8000;
        cfg.tx_capacity = 20000;
        cfg.max_retransmits = 4;
        wire::TcpHeader syn;
        syn.seq = irs;
        syn.flags = kSyn;
        syn.window = window;
        syn.mss = mss;
        syn.wscale = wscale;
        c.emplace(cfg, syn, iss, now);
    }
    std::vector<Out> out(size_t budget = 100) {
        std::vector<Out> v;
        c->poll(now, budget, [&](const OutSegment& s) {
            Out o{s.header, {}};
            o.data.append(reinterpret_cast<const char*>(s.data1.data()), s.data1.size());
            o.data.append(reinterpret_cast<const char*>(s.data2.data()), s.data2.size());
            v.push_back(o);
        });
        return v;
    }
    void in(uint8_t flags, uint32_t seq, uint32_t ack, const std::string& data = {}, uint16_t window = 1000) {
        wire::TcpHeader h;
        h.flags = flags;
        h.seq = seq;
        h.ack = ack;
        h.window = window;
        h.payload = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
        c->on_segment(h, now);
    }
    // Completes the handshake (window 1000 << 7 = 128000 bytes).
    void establish() {
        out();
        in(kAck, kIrs + 1, kIss + 1);
    }
    void advance(Duration d) {
        now += d;
        c->on_tick(now);
    }
    std::string read_all() {
        std::string s(100000, '\0');
        uint32_t n = c->read({reinterpret_cast<uint8_t*>(s.data()), s.size()});
        s.resize(n);
        return s;
    }
    void write(const std::string& s) {
        ASSERT_EQ(c->write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), s.size());
    }
};

TEST(TcpConnection, HandshakeWithAndWithoutOptions) {
    struct Case {
        std::optional<uint8_t> wscale;
        std::optional<uint16_t> mss;
        std::optional<uint8_t> want_wscale;
        uint16_t want_smss;
    } cases[] = {{7, 1400, 3, 1000}, {std::nullopt, std::nullopt, std::nullopt, 536}, {0, 500, 3, 500}};
    for (auto& k : cases) {
        Fixture f(k.wscale, k.mss);
        auto o = f.out();
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].h.flags, kSyn | kAck);
        EXPECT_EQ(o[0].h.seq, kIss);
        EXPECT_EQ(o[0].h.ack, kIrs + 1);
        EXPECT_EQ(o[0].h.mss, std::optional<uint16_t>(1000));
        EXPECT_EQ(o[0].h.wscale, k.want_wscale);
        EXPECT_EQ(o[0].h.window, 8000);  // unscaled in a SYN
        EXPECT_EQ(f.c->send_mss(), k.want_smss);
        EXPECT_FALSE(f.c->take_established_event());
        f.in(kAck, kIrs + 1, kIss + 1);
        EXPECT_TRUE(f.c->take_established_event());
        EXPECT_EQ(f.c->state(), State::Established);
    }
}

TEST(TcpConnection, LostSynAckIsSentAgain) {
    Fixture f;
    f.out();
    f.in(kSyn, kIrs, 0);  // the peer repeats its SYN
    auto o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.flags, kSyn | kAck);
    f.advance(1100ms);  // and the timer does it too
    o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.flags, kSyn | kAck);
}

TEST(TcpConnection, ReceivesInOrderAndOutOfOrder) {
    Fixture f;
    f.establish();
    uint32_t s = kIrs + 1;
    f.in(kAck, s, kIss + 1, "hello ");
    auto o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.ack, s + 6);
    // "big " arrives before "wide ": held, and a duplicate ACK goes at once.
    f.in(kAck, s + 11, kIss + 1, "big ");
    EXPECT_TRUE(f.c->take_ack_now());
    o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.ack, s + 6);
    f.in(kAck, s + 15, kIss + 1, "world");
    f.in(kAck, s + 6, kIss + 1, "wide ");  // fills the hole
    o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.ack, s + 20);
    EXPECT_EQ(f.read_all(), "hello wide big world");
    // A retransmission of old data is acknowledged and not delivered twice.
    f.in(kAck, s, kIss + 1, "hello ");
    o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.ack, s + 20);
    EXPECT_EQ(f.c->readable(), 0u);
}

TEST(TcpConnection, DataBeyondTheReceiveBufferIsNotTaken) {
    Fixture f;
    f.establish();
    std::string big(9000, 'x');
    f.in(kAck, kIrs + 1, kIss + 1, big);
    auto o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.ack, kIrs + 1 + 8000);
    EXPECT_EQ(o[0].h.window, 0);
    // Reading opens the window and announces it.
    EXPECT_EQ(f.read_all().size(), 8000u);
    o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.window, 8000 >> 3);
}

TEST(TcpConnection, SendsBySegmentsWithinTheWindow) {
    Fixture f(7, 1000, 65535);
    f.out();
    f.in(kAck, kIrs + 1, kIss + 1, {}, 25);  // 25 << 7 = 3200 bytes
    f.write(std::string(5000, 'a'));
    auto o = f.out();
    ASSERT_EQ(o.size(), 3u);  // 1000 + 1000 + 1000; the remaining 200 would be a small segment
    EXPECT_EQ(o[0].h.seq, kIss + 1);
    EXPECT_EQ(o[2].h.seq, kIss + 2001);
    EXPECT_EQ(o[0].data.size(), 1000u);
    f.in(kAck, kIrs + 1, kIss + 3001, {}, 25);
    o = f.out();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].h.seq, kIss + 3001);
    EXPECT_EQ(o[1].data.size(), 1000u);
    // The output budget holds data back and says so.
    f.in(kAck, kIrs + 1, kIss + 5001, {}, 25);
    f.write(std::string(3000, 'b'));
    bool held = f.c->poll(f.now, 1, [](const OutSegment&) {});
    EXPECT_TRUE(held);
}

TEST(TcpConnection, RetransmitsOnTimeoutAndOnThreeDuplicateAcks) {
    Fixture f;
    f.establish();
    f.write(std::string(5000, 'a'));
    auto o = f.out();
    ASSERT_EQ(o.size(), 5u);
    // Fast retransmit: the first segment is acknowledged, then three duplicates.
    f.in(kAck, kIrs + 1, kIss + 1001);
    EXPECT_TRUE(f.out().empty());
    for (int i = 0; i < 3; ++i) f.in(kAck, kIrs + 1, kIss + 1001);
    o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.seq, kIss + 1001);
    EXPECT_EQ(o[0].data.size(), 1000u);
    // Partial ACK during recovery: the next hole goes at once.
    f.in(kAck, kIrs + 1, kIss + 2001);
    o = f.out();
    ASSERT_GE(o.size(), 1u);
    EXPECT_EQ(o[0].h.seq, kIss + 2001);
    // Timeout: everything unacknowledged is sent again from snd_una, one segment first.
    f.advance(1100ms);
    o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.seq, kIss + 2001);
    EXPECT_EQ(f.c->cwnd(), 1000u);
    EXPECT_EQ(f.c->rto(), 400ms);  // the 0 ms samples gave the 200 ms minimum, doubled
    f.in(kAck, kIrs + 1, kIss + 3001);
    o = f.out();
    ASSERT_EQ(o.size(), 2u);  // slow start from one segment
    EXPECT_EQ(o[0].h.seq, kIss + 3001);
    f.in(kAck, kIrs + 1, kIss + 5001);
    EXPECT_FALSE(f.c->deadline().has_value());  // nothing in flight: no timer
}

TEST(TcpConnection, ZeroWindowIsProbedUntilItOpens) {
    Fixture f;
    f.out();
    f.in(kAck, kIrs + 1, kIss + 1, {}, 0);
    f.write("pending");
    EXPECT_TRUE(f.out().empty());
    ASSERT_TRUE(f.c->deadline().has_value());
    f.advance(1100ms);
    auto o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.seq, kIss);  // an old sequence number makes the peer answer
    EXPECT_TRUE(o[0].data.empty());
    f.in(kAck, kIrs + 1, kIss + 1, {}, 0);  // still shut; the probing goes on
    f.advance(2100ms);
    EXPECT_EQ(f.out().size(), 1u);
    EXPECT_EQ(f.c->state(), State::Established);
    f.in(kAck, kIrs + 1, kIss + 1, {}, 10);  // open
    o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].data, "pending");
}

// The peer shuts its window over data we had already sent. The timeout goes
// back to snd_una and can send nothing; from then on the persist timer
// alone decides: a peer that answers its probes is kept however long the
// window stays shut, one that does not is given up on.
TEST(TcpConnection, ShutWindowAfterATimeoutIsLeftToTheProbes) {
    for (bool answers : {true, false}) {
        Fixture f;
        f.establish();
        f.write(std::string(2000, 'a'));
        ASSERT_EQ(f.out().size(), 2u);
        f.now += 5ms;
        f.in(kAck, kIrs + 1, kIss + 1001, {}, 0);  // half taken, window shut
        int probes = 0;
        for (int i = 0; i < 60 && f.c->state() == State::Established; ++i) {
            f.advance(1s);
            for (auto& o : f.out()) {
                if (!o.data.empty() || o.h.seq != kIss + 1000) continue;
                ++probes;
                if (answers) f.in(kAck, kIrs + 1, kIss + 1001, {}, 0);
            }
        }
        if (answers)
            EXPECT_GE(probes, 5);
        else
            EXPECT_EQ(probes, 4);  // max_retransmits
        if (answers) {
            EXPECT_EQ(f.c->state(), State::Established);
            f.in(kAck, kIrs + 1, kIss + 1001, {}, 10);  // open again
            auto o = f.out();
            ASSERT_EQ(o.size(), 1u);
            EXPECT_EQ(o[0].h.seq, kIss + 1001);
            EXPECT_EQ(o[0].data.size(), 1000u);
        } else {
            EXPECT_EQ(f.c->state(), State::Closed);
            EXPECT_EQ(f.c->failure(), Failure::TimedOut);
        }
    }
}

// A segment outside the receive window gets an ACK and is dropped, its ACK
// field and window with it (RFC 9293 3.10.7.4). A pure ACK about 2^31 ahead
// taken for its window would move SND.WL1 there: no later window update
// from the real peer would count, and the send side would wait on a shut
// window for ever.
TEST(TcpConnection, AckFarOutsideTheReceiveWindowIsDropped) {
    Fixture f;
    f.establish();
    f.in(kAck, kIrs + 1 + 0x7fff0000, kIss + 1, {}, 0);
    auto o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.ack, kIrs + 1);
    EXPECT_TRUE(o[0].data.empty());
    f.in(kAck, kIrs + 1, kIss + 1, {}, 10);  // the real peer: 1280 bytes open
    f.write("pending");
    o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].data, "pending");
    EXPECT_EQ(f.c->peer_window(), 1280u);
}

// A segment whose ACK acknowledges what was never sent is answered with an
// ACK and dropped whole (RFC 9293 3.10.7.4): its data is not delivered, its
// FIN does not end the peer's stream. The peer's real segment with the same
// bytes is taken afterwards.
TEST(TcpConnection, SegmentAcknowledgingWhatWasNeverSentIsDropped) {
    struct Case {
        const char* name;
        uint8_t flags;
        std::string data;
    } cases[] = {{"data", kAck | kPsh, "forged"}, {"FIN", kAck | kFin, ""}, {"data and FIN", kAck | kFin, "forged"}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        Fixture f;
        f.establish();
        f.write(std::string(100, 'a'));
        ASSERT_EQ(f.out().size(), 1u);  // 100 bytes in flight: ACKs up to kIss + 101 are fine
        f.in(k.flags, kIrs + 1, kIss + 102, k.data);
        auto o = f.out();
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].h.flags, kAck);
        EXPECT_EQ(o[0].h.ack, kIrs + 1);
        EXPECT_EQ(f.c->readable(), 0u);
        EXPECT_FALSE(f.c->read_eof());
        EXPECT_EQ(f.c->state(), State::Established);
        EXPECT_EQ(f.c->write_room(), 20000u - 100);  // nor is its ACK taken
        f.in(k.flags, kIrs + 1, kIss + 101, k.data);
        EXPECT_EQ(f.read_all(), k.data);
        EXPECT_EQ(f.c->read_eof(), (k.flags & kFin) != 0);
        EXPECT_EQ(f.c->write_room(), 20000u);
    }
}

// A segment just before the window (a keep-alive or window probe at
// RCV.NXT - 1, as Linux sends them) is not acceptable either, but its
// acknowledgement is the peer's current one: it still counts.
TEST(TcpConnection, ProbeJustBeforeTheWindowStillCarriesItsAck) {
    Fixture f;
    f.establish();
    f.write(std::string(500, 'a'));
    ASSERT_EQ(f.out().size(), 1u);
    f.in(kAck, kIrs, kIss + 501, {}, 20);
    auto o = f.out();
    ASSERT_EQ(o.size(), 1u);  // answered
    EXPECT_EQ(o[0].h.ack, kIrs + 1);
    EXPECT_EQ(f.c->write_room(), 20000u);  // the 500 bytes are acknowledged
}

// A SYN-ACK sent again by the timer takes a place in the output like data:
// one timer run over many half-open connections must not emit past the
// output queue. Held back, it says so, and goes at the next poll with room.
TEST(TcpConnection, SynAckRetransmissionRespectsTheBudget) {
    Fixture f;
    ASSERT_EQ(f.out().size(), 1u);
    f.advance(1100ms);
    int emitted = 0;
    EXPECT_TRUE(f.c->poll(f.now, 0, [&](const OutSegment&) { ++emitted; }));
    EXPECT_EQ(emitted, 0);
    auto o = f.out(1);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.flags, kSyn | kAck);
}

TEST(TcpConnection, HalfCloseEitherWay) {
    {  // The peer closes first: we can still send, then close.
        Fixture f;
        f.establish();
        f.in(kAck | kFin, kIrs + 1, kIss + 1, "bye");
        EXPECT_EQ(f.c->state(), State::CloseWait);
        EXPECT_EQ(f.read_all(), "bye");
        EXPECT_TRUE(f.c->read_eof());
        EXPECT_EQ(f.out()[0].h.ack, kIrs + 5);
        f.write("answer");
        f.c->shutdown_write();
        auto o = f.out();
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].data, "answer");
        EXPECT_EQ(o[0].h.flags & kFin, kFin);
        EXPECT_EQ(f.c->state(), State::LastAck);
        f.in(kAck, kIrs + 5, kIss + 8);
        EXPECT_EQ(f.c->state(), State::Closed);
        EXPECT_EQ(f.c->failure(), Failure::None);
    }
    {  // We close first: the peer keeps sending, then closes; TIME-WAIT ends it.
        Fixture f;
        f.establish();
        f.c->shutdown_write();
        auto o = f.out();
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].h.flags, kAck | kFin);
        EXPECT_EQ(f.c->state(), State::FinWait1);
        f.in(kAck, kIrs + 1, kIss + 2);
        EXPECT_EQ(f.c->state(), State::FinWait2);
        f.in(kAck, kIrs + 1, kIss + 2, "more");
        EXPECT_EQ(f.read_all(), "more");
        f.in(kAck | kFin, kIrs + 5, kIss + 2);
        EXPECT_EQ(f.c->state(), State::TimeWait);
        EXPECT_EQ(f.out()[0].h.ack, kIrs + 6);
        f.advance(16s);
        EXPECT_EQ(f.c->state(), State::Closed);
        EXPECT_EQ(f.c->failure(), Failure::None);
    }
    {  // An application that closed does not wait for ever for the peer's FIN.
        Fixture f;
        f.establish();
        f.c->close();
        f.out();
        f.in(kAck, kIrs + 1, kIss + 2);
        EXPECT_EQ(f.c->state(), State::FinWait2);
        f.out();
        f.advance(61s);
        EXPECT_EQ(f.c->state(), State::Closed);
    }
    {  // The peer's FIN late in an orphan's FIN-WAIT-2: TIME-WAIT counts from
       // its start, and again from a retransmitted FIN.
        Fixture f;
        f.establish();
        f.c->close();
        f.out();
        f.in(kAck, kIrs + 1, kIss + 2);
        f.out();  // FIN-WAIT-2: 60 s for the peer's FIN
        f.advance(55s);
        f.in(kAck | kFin, kIrs + 1, kIss + 2);
        EXPECT_EQ(f.c->state(), State::TimeWait);
        f.advance(10s);  // past the 60 s, 10 s into TIME-WAIT
        EXPECT_EQ(f.c->state(), State::TimeWait);
        f.in(kAck | kFin, kIrs + 1, kIss + 2);
        f.advance(14s);
        EXPECT_EQ(f.c->state(), State::TimeWait);
        f.advance(2s);
        EXPECT_EQ(f.c->state(), State::Closed);
        EXPECT_EQ(f.c->failure(), Failure::None);
    }
    {  // Both at once: CLOSING.
        Fixture f;
        f.establish();
        f.c->shutdown_write();
        f.out();
        f.in(kAck | kFin, kIrs + 1, kIss + 1);
        EXPECT_EQ(f.c->state(), State::Closing);
        f.in(kAck, kIrs + 2, kIss + 2);
        EXPECT_EQ(f.c->state(), State::TimeWait);
    }
}

// A server that half-closes while the application keeps uploading: once our
// FIN is acknowledged it is over. It is never sent again (the peer would
// never acknowledge a FIN one beyond it, and the stack would time out and
// reset the upload), not in FIN-WAIT-2 and not in TIME-WAIT.
TEST(TcpConnection, AcknowledgedFinIsNeverSentAgain) {
    Fixture f;
    f.establish();
    f.c->shutdown_write();
    ASSERT_EQ(f.out().size(), 1u);
    f.in(kAck, kIrs + 1, kIss + 2);
    ASSERT_EQ(f.c->state(), State::FinWait2);
    uint32_t seq = kIrs + 1;
    // 20 x 5 s: far beyond the give-up after 4 retransmissions.
    for (int i = 0; i < 20; ++i) {
        f.in(kAck, seq, kIss + 2, "upload");
        seq += 6;
        EXPECT_EQ(f.read_all(), "upload");
        for (auto& o : f.out()) {
            EXPECT_EQ(o.h.flags & kFin, 0) << "round " << i;
            EXPECT_EQ(o.h.seq, kIss + 2);
        }
        f.advance(5s);
    }
    EXPECT_EQ(f.c->state(), State::FinWait2);
    EXPECT_EQ(f.c->failure(), Failure::None);
    f.in(kAck | kFin, seq, kIss + 2);
    EXPECT_EQ(f.c->state(), State::TimeWait);
    auto o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.flags, kAck);
    EXPECT_EQ(o[0].h.ack, seq + 1);
    f.advance(1s);
    EXPECT_TRUE(f.out().empty());
}

// Data never goes beyond the right edge of any window the peer advertised,
// whatever order its ACKs and window updates arrive in.
TEST(TcpConnection, SendsNothingBeyondTheAdvertisedRightEdge) {
    constexpr uint16_t kWindow = 16;               // << 7: 2048 bytes
    constexpr uint32_t kRightEdge = kIss + 1 + 2048;  // the furthest ever offered
    struct Case {
        const char* name;
        uint32_t seq;  // from kIrs
        uint32_t ack;  // from kIss
        uint16_t window;
        std::string data;
    } cases[] = {
        // A retransmission of old peer data that brings a newer ACK but
        // (by the WL1 rule) no window: snd_una moves, the right edge must not.
        {"older sequence, newer ACK", 1, 1001, kWindow, ""},
        // A newer segment whose ACK lies below snd_una: its window counts
        // from that older point.
        {"ACK below snd_una", 13, 1, kWindow, "ijkl"},
    };
    for (auto& k : cases) {
        Fixture f;
        f.establish();
        f.in(kAck, kIrs + 1, kIss + 1, "abcd", kWindow);
        f.in(kAck, kIrs + 5, kIss + 1, "efgh", kWindow);
        f.write(std::string(4000, 'x'));
        uint32_t sent_end = kIss + 1;
        for (auto& o : f.out()) sent_end = std::max(sent_end, o.h.seq + static_cast<uint32_t>(o.data.size()));
        EXPECT_EQ(sent_end, kIss + 2001) << k.name;
        if (k.seq == 13) {
            // snd_una moves to 1001 with a smaller window (right edge 2025).
            f.in(kAck, kIrs + 9, kIss + 1001, "", 8);
            f.out();
        }
        f.in(kAck, kIrs + k.seq, kIss + k.ack, k.data, k.window);
        for (auto& o : f.out())
            EXPECT_LE(o.h.seq + o.data.size(), kRightEdge) << k.name << ": seq " << o.h.seq - kIss;
    }
}

// Both sides' sequence numbers cross 2^32 in the middle of the exchange:
// data, window and FIN all carry on across the wrap.
TEST(TcpConnection, SequenceNumbersAcrossTheWrap) {
    constexpr uint32_t kNearWrap = 0xffffff00;
    const uint32_t irs = kNearWrap, iss = kNearWrap + 0x80;
    Fixture f(7, 1000, 65535, irs, iss);
    f.out();
    f.in(kAck, irs + 1, iss + 1);
    ASSERT_TRUE(f.c->is_established());
    // The peer sends 600 bytes in three pieces, the second crossing 2^32.
    f.in(kAck | kPsh, irs + 1, iss + 1, std::string(200, 'a'));
    f.in(kAck | kPsh, irs + 201, iss + 1, std::string(200, 'b'));
    f.in(kAck | kPsh, irs + 401, iss + 1, std::string(200, 'c'));
    EXPECT_EQ(f.read_all(), std::string(200, 'a') + std::string(200, 'b') + std::string(200, 'c'));
    auto o = f.out();
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(o.back().h.ack, irs + 601);  // past the wrap
    // We send 3000 bytes, crossing the wrap at byte 128.
    f.write(std::string(3000, 'x'));
    o = f.out();
    uint32_t sent = 0;
    for (auto& s : o) sent += static_cast<uint32_t>(s.data.size());
    EXPECT_EQ(sent, 3000u);
    f.in(kAck, irs + 601, iss + 1 + 1500);
    f.in(kAck, irs + 601, iss + 1 + 3000);
    EXPECT_EQ(f.c->write_room(), f.cfg.tx_capacity);
    f.c->shutdown_write();
    o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.seq, iss + 3001);
    f.in(kAck | kFin, irs + 601, iss + 3002);
    EXPECT_EQ(f.c->state(), State::TimeWait);
    f.advance(16s);
    EXPECT_EQ(f.c->state(), State::Closed);
    EXPECT_EQ(f.c->failure(), Failure::None);
}

TEST(TcpConnection, Resets) {
    struct Case {
        const char* name;
        uint32_t seq_offset;  // from rcv_nxt
        bool closes;
    } cases[] = {{"in window", 0, true}, {"inside the window", 100, true}, {"outside the window", 100000, false}};
    for (auto& k : cases) {
        Fixture f;
        f.establish();
        f.in(kRst, kIrs + 1 + k.seq_offset, 0);
        EXPECT_EQ(f.c->state() == State::Closed, k.closes) << k.name;
        if (k.closes) {
            EXPECT_EQ(f.c->failure(), Failure::Reset) << k.name;
        }
    }
    {  // Closing with unread data resets the connection.
        Fixture f;
        f.establish();
        f.in(kAck, kIrs + 1, kIss + 1, "unread");
        f.out();
        f.c->close();
        auto o = f.out();
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].h.flags & kRst, kRst);
        EXPECT_EQ(f.c->state(), State::Closed);
    }
    {  // Data after the application closed is answered with RST.
        Fixture f;
        f.establish();
        f.c->close();
        f.out();
        f.in(kAck, kIrs + 1, kIss + 2, "late");
        auto o = f.out();
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].h.flags & kRst, kRst);
    }
    {  // A bad ACK in SYN-RECEIVED gets a RST carrying its ack number.
        Fixture f;
        f.out();
        f.in(kAck, kIrs + 1, 12345);
        auto o = f.out();
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].h.flags, kRst);
        EXPECT_EQ(o[0].h.seq, 12345u);
        EXPECT_EQ(f.c->state(), State::SynReceived);
    }
    {  // Aborted while the SYN-ACK is due again: the RST lies past the SYN.
        Fixture f;
        f.out();
        f.advance(1100ms);
        f.c->abort();
        auto o = f.out();
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].h.flags, kRst | kAck);
        EXPECT_EQ(o[0].h.seq, kIss + 1);
    }
}

TEST(TcpConnection, TailLossIsProbedBeforeTheTimeout) {
    Fixture f;
    f.establish();
    f.write(std::string(2000, 'a'));
    f.out();
    f.now += 5ms;
    f.in(kAck, kIrs + 1, kIss + 1001);  // an RTT sample of 5 ms; the last segment is lost
    f.advance(15ms);  // 2 * SRTT + the delayed-ACK allowance for one segment is 50 ms: not yet
    EXPECT_TRUE(f.out().empty());
    f.advance(40ms);
    auto o = f.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].h.seq, kIss + 1001);  // long before the 200 ms timeout
}

TEST(TcpConnection, GivesUpWhenThePeerIsGone) {
    Fixture f;
    f.establish();
    f.write("anyone?");
    f.out();
    int sent = 0;
    for (int i = 0; i < 20 && f.c->state() != State::Closed; ++i) {
        f.advance(f.c->rto() + 1ms);
        for (auto& o : f.out()) sent += !o.data.empty();
    }
    EXPECT_EQ(sent, 4);  // max_retransmits
    EXPECT_EQ(f.c->state(), State::Closed);
    EXPECT_EQ(f.c->failure(), Failure::TimedOut);
}

TEST(TcpConnection, IdleConnectionGivesBuffersBack) {
    Fixture f;
    f.establish();
    f.in(kAck, kIrs + 1, kIss + 1, std::string(3000, 'x'));
    f.write(std::string(3000, 'y'));
    f.out();
    EXPECT_GT(f.c->memory(), 0u);
    f.read_all();
    f.in(kAck, kIrs + 3001, kIss + 3001);
    f.c->trim();
    EXPECT_EQ(f.c->memory(), 0u);
}

}  // namespace
