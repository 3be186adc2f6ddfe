// Admission of new TCP connections: the opening gates hand slots over in
// order, a destination's gate holds back only that destination, and a wait
// that runs out leaves nothing behind. Time is the io_context's own: the
// limits are short.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tunnel/forward.hpp"

using namespace corvane;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Starts an enter() and records its outcome in `got` (-1 while waiting).
void enter(asio::io_context& io, OpenGate& gate, std::chrono::milliseconds limit, int& got) {
    got = -1;
    asio::co_spawn(
        io, [&gate, limit, &got]() -> asio::awaitable<void> { got = co_await gate.enter(limit) ? 1 : 0; },
        asio::detached);
}

TEST(OpenGate, HandsSlotsOverInOrderAndForgetsAWaitThatRanOut) {
    asio::io_context io;
    OpenGate gate(io.get_executor(), 2);
    int a, b, c, d;
    enter(io, gate, 1s, a);
    enter(io, gate, 1s, b);
    enter(io, gate, 5s, c);   // waits
    enter(io, gate, 50ms, d);  // waits, then gives up
    io.run_for(100ms);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(d, 0);
    gate.leave();  // goes to c, the first still waiting
    io.run_for(20ms);
    EXPECT_EQ(c, 1);
    gate.leave();
    gate.leave();
    EXPECT_TRUE(gate.idle());  // the wait that ran out is not counted
}

TEST(Admission, ADestinationThatHoldsItsGateHoldsBackOnlyItself) {
    asio::io_context io;
    Admission admission(io.get_executor());
    const IpAddr dropping = asio::ip::make_address("10.77.2.2"), other = asio::ip::make_address("10.77.3.10");
    auto stalled = admission.host(dropping);
    std::vector<int> got(Admission::kMaxOpeningPerHost + 1);
    for (int& g : got) enter(io, *stalled, 5s, g);
    int next = -1;
    enter(io, *admission.host(other), 5s, next);
    io.run_for(50ms);
    for (size_t i = 0; i < Admission::kMaxOpeningPerHost; ++i) EXPECT_EQ(got[i], 1) << i;
    EXPECT_EQ(got.back(), -1);  // the one past the bound waits for its own destination
    EXPECT_EQ(next, 1);         // another destination is let in at once
    admission.host(other)->leave();
    admission.forget_if_idle(other);
    EXPECT_NE(admission.host(other), nullptr);  // made afresh on use
    stalled->leave();
    io.run_for(20ms);
    EXPECT_EQ(got.back(), 1);
}

}  // namespace

// The end of a proxy stream on a carrier whose helper sends end notices:
// a notice that matches what came lets the end go on at once, whenever it
// comes; a notice of more bytes than came, or the carrier's loss, resets;
// without either the end goes on after the settle time, as without notices.
TEST(Carrier, EndNoticeSettlesAnEndAtOnceAndAShortStreamResets) {
    enum class Event { none, notice_before, notice_after, notice_more, notice_other, lost_after };
    struct Case {
        const char* name;
        Event event;
        int lost;     // 1: reset, 0: FIN
        bool at_once;  // decided well before the settle time
    } cases[] = {
        {"notice before the end", Event::notice_before, 0, true},
        {"notice after the end", Event::notice_after, 0, true},
        {"notice of more bytes than came", Event::notice_more, 1, true},
        {"notice of another connection", Event::notice_other, 0, false},
        {"carrier lost", Event::lost_after, 1, true},
        {"nothing", Event::none, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // A pipe stands in for a process's pidfd: readable when it "ends".
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        auto carrier = std::make_shared<Carrier>(io.get_executor(), std::make_shared<EndpointLoads>(1), 0, 3);
        carrier->watch({p[0]});
        const uint64_t mine = carrier->expect_end(), other = carrier->expect_end();
        EXPECT_EQ(end_notice_lane(mine), 3u);
        if (c.event == Event::notice_before) carrier->end_notice(mine, 100);
        int got = -1;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                got = co_await carrier->end_lost(mine, 100, std::chrono::milliseconds(300)) ? 1 : 0;
            },
            asio::detached);
        io.run_for(10ms);
        if (c.event == Event::notice_after) carrier->end_notice(mine, 100);
        if (c.event == Event::notice_more) carrier->end_notice(mine, 101);
        if (c.event == Event::notice_other) carrier->end_notice(other, 100);
        if (c.event == Event::lost_after) {
            ASSERT_EQ(::write(p[1], "x", 1), 1);
        }
        io.run_for(50ms);
        EXPECT_EQ(got, c.at_once ? c.lost : -1);
        if (!c.at_once) io.run_for(400ms);
        EXPECT_EQ(got, c.lost);
        carrier->forget_end(mine);
        carrier->forget_end(other);
        ::close(p[1]);
    }
}
