// The client end of the UDP gateway: the flow table, the reader and writer
// tasks over pipes, idle-flow expiry with CLOSE frames, and the handshake
// checks against stand-in ssh programs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "bounded_run.hpp"
#include "core/error.hpp"
#include "ssh/master.hpp"
#include "tunnel/proxy_transport.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/ssh_transport.hpp"
#include "udpgw/frame.hpp"
#include "udpgw/gateway.hpp"

using namespace corvane;
using namespace corvane::udpgw;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

SocketAddr sa(const char* t) { return *parse_socket_addr(t); }

TEST(FlowTable, IdsInOrderOfFirstUseAndStablePerPair) {
    FlowTable t;
    auto l1 = sa("10.7.0.1:40001"), l2 = sa("10.7.0.1:40002"), r = sa("1.1.1.1:53"), r2 = sa("1.1.1.1:54");
    EXPECT_EQ(t.flow_id_for(l1, r), 1);
    EXPECT_EQ(t.flow_id_for(l2, r), 2);
    EXPECT_EQ(t.flow_id_for(l1, r2), 3);
    EXPECT_EQ(t.flow_id_for(l1, r), 1);
    auto p = t.addresses_of(2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, l2);
    EXPECT_EQ(p->second, r);
    EXPECT_FALSE(t.addresses_of(9));
    EXPECT_FALSE(t.addresses_of(0));
}

TEST(FlowTable, ExpiresIdleFlowsAndAnsweredDnsSooner) {
    FlowTable t;
    FlowExpiry limits{60000ms, 5000ms};
    auto t0 = Clock::now();
    auto dns = t.flow_id_for(sa("10.7.0.1:1000"), sa("1.1.1.1:53"), t0);
    auto other = t.flow_id_for(sa("10.7.0.1:1001"), sa("1.1.1.1:5000"), t0);
    auto unanswered = t.flow_id_for(sa("10.7.0.1:1002"), sa("1.1.1.1:53"), t0);
    t.addresses_of(*dns, t0 + 100ms);
    t.addresses_of(*other, t0 + 100ms);
    EXPECT_TRUE(t.expire(t0 + 4s, limits).empty());
    EXPECT_EQ(t.expire(t0 + 6s, limits), std::vector<uint16_t>{*dns});
    // Activity keeps a flow alive; an idle one goes after the long limit.
    t.flow_id_for(sa("10.7.0.1:1001"), sa("1.1.1.1:5000"), t0 + 50s);
    EXPECT_EQ(t.expire(t0 + 61s, limits), std::vector<uint16_t>{*unanswered});
    EXPECT_EQ(t.size(), 1u);
    // A pair seen again after expiry gets a fresh id, not its old one.
    EXPECT_EQ(t.flow_id_for(sa("10.7.0.1:1000"), sa("1.1.1.1:53"), t0 + 62s), 4);
}

TEST(FlowTable, WrapsPastUsedIdsAndRefusesWhenFull) {
    FlowTable t;
    auto r = sa("1.1.1.1:53");
    auto t0 = Clock::now();
    auto local_ip = sa("10.7.0.1:1").ip;
    for (uint32_t i = 1; i <= 65535; ++i)
        ASSERT_EQ(t.flow_id_for(SocketAddr(local_ip, static_cast<uint16_t>(i)), r, t0), i);
    // Every id is in use: nothing is handed out, and nothing loops.
    EXPECT_FALSE(t.flow_id_for(sa("10.7.0.2:1"), r, t0));
    // Only flow 7 goes idle; the next allocation wraps past 65535 and 1..6.
    for (uint32_t id = 1; id <= 65535; ++id)
        if (id != 7) t.addresses_of(static_cast<uint16_t>(id), t0 + 70s);
    EXPECT_EQ(t.expire(t0 + 61s, FlowExpiry{60000ms, 60000ms}), std::vector<uint16_t>{7});
    EXPECT_EQ(t.flow_id_for(sa("10.7.0.2:1"), r, t0 + 61s), 7);
}

// The client's tasks over two pipes; the test plays the gateway.
struct FakeGateway {
    int to_client = -1;    // what the gateway writes
    int from_client = -1;  // what the client writes
    // (The context before the gateway: the gateway's channels belong to a
    // service of the context and must be gone before it is.)
    asio::io_context io;
    UdpGateway gw;
    std::thread runner;

    explicit FakeGateway(FlowExpiry expiry = {}) {
        int a[2], b[2];
        EXPECT_EQ(pipe2(a, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(b, O_CLOEXEC), 0);
        to_client = a[1];
        from_client = b[0];
        gw.expiry = expiry;
        start_gateway_tasks(gw, io.get_executor(), b[1], a[0]);
        runner = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    }
    ~FakeGateway() {
        if (to_client >= 0) ::close(to_client);
        io.stop();
        runner.join();
        ::close(from_client);
    }
    void send(const std::vector<uint8_t>& frame) {
        ASSERT_EQ(::write(to_client, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    std::optional<UdpReply> reply() { return gw.replies->async_receive(asio::use_future).get(); }
    // `f` run on the tasks' executor, where the flow table is used (it takes
    // no lock), and its result.
    template <typename F>
    auto on_tasks(F f) {
        auto done = std::make_shared<std::promise<decltype(f())>>();
        auto result = done->get_future();
        asio::post(io, [done, f = std::move(f)]() mutable { done->set_value(f()); });
        return result.get();
    }
    // One frame the client wrote.
    UdpFrame client_frame() {
        uint8_t len[2];
        EXPECT_EQ(::read(from_client, len, 2), 2);
        std::vector<uint8_t> body((len[0] << 8) | len[1]);
        size_t got = 0;
        while (got < body.size()) {
            ssize_t n = ::read(from_client, body.data() + got, body.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        return decode_frame_body(std::move(body));
    }
};

TEST(GatewayTasks, RepliesForKnownFlowsOnlyThenTheEndMarker) {
    FakeGateway g;
    auto local = sa("10.7.0.1:5353"), remote = sa("1.1.1.1:53");
    uint16_t id = *g.on_tasks([&] { return g.gw.flows->flow_id_for(local, remote); });
    std::vector<uint8_t> payload{1, 2, 3};
    g.send(encode_frame(kFrameClose, id, std::nullopt, {}));  // no DATA bit: ignored
    g.send(encode_frame(kFrameData, 9, remote, payload));       // unknown flow: dropped
    g.send(encode_frame(kFrameData, id, sa("1.1.1.1:5353"), payload));
    auto r = g.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->local, local);
    EXPECT_EQ(r->remote, sa("1.1.1.1:5353"));
    EXPECT_EQ(r->payload, payload);
    ::close(g.to_client);
    g.to_client = -1;
    EXPECT_FALSE(g.reply());  // the gateway's output ended
}

// Output that is not a clean sequence of frames ends the reader, and why is
// kept for the stream's end to name; a clean end leaves no failure.
TEST(GatewayTasks, ATruncatedOrMalformedFrameEndsTheReaderNamingIt) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool then_close;
        std::string failure;  // empty: none
    } cases[] = {
        {"clean end", {}, true, ""},
        {"malformed", {0x00, 0x01, 0x02}, false, "malformed frame: short UDP frame"},
        {"cut, then the end", {0x00, 0x0a, 0x02, 0x00}, true,
         "truncated frame: 10 bytes announced, the stream ended first"},
        // The rest never comes (the gateway goes on): not waited for forever.
        {"cut, stream open", {0x00, 0x0a, 0x02, 0x00}, false,
         "truncated frame: 10 bytes announced, not all there after 2 s"},
    };
    for (const auto& c : cases) {
        FakeGateway g;
        if (!c.bytes.empty()) g.send(c.bytes);
        if (c.then_close) {
            ::close(g.to_client);
            g.to_client = -1;
        }
        EXPECT_FALSE(g.reply()) << c.what;
        ASSERT_TRUE(g.gw.failure);
        EXPECT_EQ(*g.gw.failure ? (*g.gw.failure)->one_line() : std::string(), c.failure) << c.what;
    }
}

TEST(GatewayTasks, TheWriterSendsQueuedFramesInOrder) {
    FakeGateway g;
    for (uint16_t id = 1; id <= 3; ++id) {
        auto f = encode_frame(kFrameData, id, sa("[2001:db8::1]:53"), std::vector<uint8_t>(id, 0xaa));
        ASSERT_TRUE(g.gw.outgoing->try_send(boost::system::error_code{}, std::move(f)));
    }
    for (uint16_t id = 1; id <= 3; ++id) {
        auto f = g.client_frame();
        EXPECT_EQ(f.flow_id, id);
        EXPECT_EQ(f.payload.size(), id);
        EXPECT_EQ(f.addr, sa("[2001:db8::1]:53"));
    }
}

TEST(GatewayTasks, IdleFlowsAreClosedOnTheGateway) {
    FakeGateway g(FlowExpiry{200ms, 100ms});
    uint16_t id = *g.on_tasks([&] { return g.gw.flows->flow_id_for(sa("10.7.0.1:4000"), sa("10.9.9.9:7777")); });
    auto f = g.client_frame();  // waits for the expiry task's CLOSE
    EXPECT_EQ(f.type, kFrameClose);
    EXPECT_EQ(f.flow_id, id);
    EXPECT_EQ(g.on_tasks([&] { return g.gw.flows->size(); }), 0u);
}

// start_udp_gateway against stand-in ssh programs.
class Handshake : public ::testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-udpgw-test.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string run_with(const std::string& script, std::chrono::milliseconds limit = kHandshakeTimeout) {
        auto ssh = dir / "ssh";
        std::ofstream(ssh) << "#!/bin/sh\n" << script << "\n";
        chmod(ssh.c_str(), 0755);
        Config config;
        config.host = "nobody@example.invalid";
        config.ssh_bin = ssh.string();
        ssh::SshMaster master;
        master.control_socket = dir / "control";
        asio::io_context io;
        // (A variable: the coroutine keeps a reference to the path until it
        // has run, after this statement.)
        const std::string helper_path = "~/.local/share/corvane/corvane";
        auto fut = asio::co_spawn(io, corvane::start_udp_gateway(ssh_invocation(config), master, helper_path, {}, limit),
                                  asio::use_future);
        try {
            // A started gateway leaves its tasks running: run until the result.
            UdpGateway gw = testing_support::run_bounded(io, fut);
            return "ok";
        } catch (const Error& e) {
            return e.one_line();
        }
    }
};

TEST_F(Handshake, Outcomes) {
    EXPECT_EQ(run_with("printf 'CORVANE/1\\n'; exec cat >/dev/null"), "ok");
    EXPECT_EQ(run_with("printf 'HELLO WORLD\\n'; exec sleep 5"),
              "UDP helper: bad handshake [72, 69, 76, 76, 79, 32, 87, 79, 82, 76]");
    EXPECT_EQ(run_with("printf 'CORV'; exit 0"), "early eof");
    EXPECT_EQ(run_with("exit 255"), "early eof");
}

// A gateway that never sends its handshake line (10 s in production,
// 200 ms here).
TEST_F(Handshake, TimesOutAtItsLimit) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_with("exec sleep 30", 200ms), "UDP helper handshake timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

// A transport without a master (the user's own proxy) has no gateway.
TEST(StartUdpGateway, NeedsTheBuiltInSshConnection) {
    auto connector = make_proxy_connector(sa("127.0.0.1:1080"), Ipv6Mode::off);
    try {
        testing_support::run_bounded([&]() -> asio::awaitable<void> {
            auto transport = co_await connector->reconnect(Stop{});
            co_await transport->start_udp_stream();
        }());
        FAIL() << "started without a master";
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "UDP gateway needs the built-in SSH tunnel");
    }
}

}  // namespace
