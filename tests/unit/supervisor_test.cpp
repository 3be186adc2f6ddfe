// The supervisor of `up` over a recording host side and a fake transport:
// a loss and the reconnect, the end and what it undoes, a lost connection
// among several rebuilt alone, a lost UDP stream restarted in its place,
// the stop during bring-up, and changes of the network. No root, no ssh:
// the delays are milliseconds.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/supervisor.hpp"

using namespace corvane;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What the host and the transports were asked to do, in order.
using Journal = std::vector<std::string>;

bool has(const Journal& j, const std::string& entry) { return std::find(j.begin(), j.end(), entry) != j.end(); }
size_t count(const Journal& j, const std::string& entry) { return std::count(j.begin(), j.end(), entry); }

// Wakes one awaiter on a single-threaded context; cancellable.
class Wake {
public:
    explicit Wake(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    void notify() {
        fired_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait() {
        fired_ = false;
        timer_.expires_at(asio::steady_timer::time_point::max());
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!fired_) throw Error::from_code(boost::system::error_code(asio::error::operation_aborted));
    }

private:
    asio::steady_timer timer_;
    bool fired_ = false;
};

SocksEndpoint endpoint(int port) { return SocksEndpoint{SocketAddr(asio::ip::make_address("127.0.0.1"), port), {}, false}; }

class RecordingHost final : public HostOps {
public:
    RecordingHost(asio::any_io_executor ex, Journal& j) : j_(j), udp_wake_(ex) {}
    void add_bypass_routes(const Bypass& b, Ipv6Decision) override {
        j_.push_back("add_bypass_routes " + b.ssh_hostname.value_or("proxy"));
    }
    void add_exclusions() override { j_.push_back("add_exclusions"); }
    void start_packet_path(Ipv6Decision) override { j_.push_back("start_packet_path"); }
    void add_tunnel_routes(Ipv6Decision) override { j_.push_back("add_tunnel_routes"); }
    void apply_dns() override { j_.push_back("apply_dns"); }
    void follow_network() override { j_.push_back("follow_network"); }
    std::optional<IpAddr> lost_source(const std::vector<IpAddr>& gone) const override {
        for (const IpAddr& a : gone)
            if (a == source) return a;
        return std::nullopt;
    }
    void hold() override { j_.push_back("hold"); }
    void release_hold() override { j_.push_back("release_hold"); }
    void attach(TransportSnapshot s) override {
        j_.push_back(fmt::format("attach {} endpoints, {} streams", s.endpoints.size(), s.gateways.size()));
    }
    void detach() override { j_.push_back("detach"); }
    void lose_endpoint(size_t i) override { j_.push_back(fmt::format("lose_endpoint {}", i)); }
    void replace_endpoint(size_t i, RebuiltEndpoint e) override {
        j_.push_back(fmt::format("replace_endpoint {} {}", i, e.endpoint.addr));
    }
    void install_udp_stream(size_t stream, udpgw::UdpGateway) override {
        j_.push_back(fmt::format("install_udp_stream {}", stream));
    }
    asio::awaitable<std::vector<size_t>> take_udp_losses() override { co_return std::exchange(udp_losses_, {}); }
    asio::awaitable<void> udp_lost() override {
        while (udp_losses_.empty()) co_await udp_wake_.wait();
    }
    asio::awaitable<void> stop_forwarding() override {
        j_.push_back("stop_forwarding");
        co_return;
    }
    void undo(bool keep) override { j_.push_back(fmt::format("undo keep_kill_switch={}", keep)); }

    // The UDP path lost a stream.
    void lose_udp(size_t stream) {
        udp_losses_.push_back(stream);
        udp_wake_.notify();
    }
    IpAddr source = asio::ip::make_address("10.0.0.9");

private:
    Journal& j_;
    Wake udp_wake_;
    std::vector<size_t> udp_losses_;  // what the UDP path reports next
};

// `n` connections, each up until kill(c); endpoints 127.0.0.1:1000*id+c,
// rebuilt ones :1000*id+100+c. Entries are prefixed "T<id>".
class FakeTransport final : public Transport {
public:
    FakeTransport(asio::any_io_executor ex, Journal& j, int id, size_t n)
        : j_(j), id_(id), wake_(ex), alive_(n, true), dropped_(n, false) {}

    void kill(size_t c) {
        alive_[c] = false;
        wake_.notify();
    }
    void lose_whole(Error e) {
        whole_ = std::move(e);
        wake_.notify();
    }
    int rebuild_failures = 0;  // the next rebuilds that fail
    int udp_failures = 0;      // the next UDP stream starts that fail
    size_t udp_streams = 1;
    std::optional<Error> probe_answer;
    std::vector<Clock::time_point> udp_starts;
    bool shut = false;

    std::vector<SocksEndpoint> endpoints() const override {
        std::vector<SocksEndpoint> v;
        for (size_t c = 0; c < alive_.size(); ++c) v.push_back(endpoint(1000 * id_ + static_cast<int>(c)));
        return v;
    }
    TransportSnapshot take_snapshot() override {
        TransportSnapshot s{endpoints(), std::vector<std::vector<int>>(alive_.size()), {}, {}};
        s.gateways.resize(udp_streams);
        return s;
    }
    Bypass bypass() const override { return Bypass{"server", 22, {asio::ip::make_address("192.0.2.1")}, {}}; }
    asio::awaitable<TransportLoss> lost() override {
        for (;;) {
            if (whole_) co_return TransportLoss{std::nullopt, *whole_};
            for (size_t c = 0; c < alive_.size(); ++c)
                if (!dropped_[c] && !alive_[c]) co_return TransportLoss{c, Error("master exited: exit status: 255")};
            co_await wake_.wait();
        }
    }
    size_t connections() const override { return alive_.size(); }
    bool up(size_t c) override { return alive_[c] && !dropped_[c]; }
    asio::awaitable<void> drop(size_t c) override {
        j_.push_back(fmt::format("T{} drop {}", id_, c));
        dropped_[c] = true;
        co_return;
    }
    asio::awaitable<RebuiltEndpoint> rebuild(size_t c, const Stop&) override {
        j_.push_back(fmt::format("T{} rebuild {}", id_, c));
        if (rebuild_failures > 0) {
            --rebuild_failures;
            throw Error("connection refused");
        }
        alive_[c] = true;
        dropped_[c] = false;
        co_return RebuiltEndpoint{endpoint(1000 * id_ + 100 + static_cast<int>(c)), {}, -1};
    }
    asio::awaitable<udpgw::UdpGateway> start_udp_stream() override {
        udp_starts.push_back(Clock::now());
        if (udp_failures > 0) {
            --udp_failures;
            throw Error("UDP helper handshake timeout");
        }
        co_return udpgw::UdpGateway{};
    }
    bool can_probe() const override { return true; }
    asio::awaitable<std::optional<Error>> probe(const char* after) override {
        j_.push_back(fmt::format("T{} probe after {}", id_, after));
        co_return probe_answer;
    }
    asio::awaitable<void> shutdown() override {
        j_.push_back(fmt::format("T{} shutdown", id_));
        shut = true;
        co_return;
    }

private:
    Journal& j_;
    int id_;
    Wake wake_;
    std::vector<bool> alive_, dropped_;
    std::optional<Error> whole_;
};

class FakeConnector final : public Connector {
public:
    FakeConnector(asio::any_io_executor ex, Journal& j, size_t connections) : ex_(ex), j_(j), n_(connections) {}
    bool block_first = false;    // connect_first waits until stopped
    int reconnect_failures = 0;  // the next reconnects that fail
    std::vector<FakeTransport*> made;

    asio::awaitable<std::unique_ptr<Transport>> connect_first(const Stop& stop, Ipv6Decision& v6) override {
        if (block_first) {
            ShutdownToken never;
            auto forever = never.wait();
            co_await unless_stopped(std::move(forever), stop);
        }
        v6 = Ipv6Decision::block;
        co_return make();
    }
    asio::awaitable<std::unique_ptr<Transport>> reconnect(const Stop&) override {
        j_.push_back("reconnect");
        if (reconnect_failures > 0) {
            --reconnect_failures;
            throw Error("connection refused");
        }
        co_return make();
    }

private:
    std::unique_ptr<Transport> make() {
        auto t = std::make_unique<FakeTransport>(ex_, j_, static_cast<int>(made.size()) + 1, n_);
        made.push_back(t.get());
        return t;
    }
    asio::any_io_executor ex_;
    Journal& j_;
    size_t n_;
};

class FakeNet final : public NetSource {
public:
    explicit FakeNet(asio::any_io_executor ex) : wake_(ex) {}
    void push(NetChange c) {
        queue_.push_back(std::move(c));
        wake_.notify();
    }
    NetChange take() override {
        NetChange c;
        for (const NetChange& q : queue_) c.merge(q);
        queue_.clear();
        return c;
    }
    asio::awaitable<void> readable() override {
        while (queue_.empty()) co_await wake_.wait();
    }

private:
    Wake wake_;
    std::deque<NetChange> queue_;
};

SupervisorTiming fast() {
    SupervisorTiming t;
    t.reconnect_first = 1ms;
    t.reconnect_max = 20ms;
    t.stream_stable = 10s;
    t.net_settle = 2ms;
    t.suspend_check = 50ms;
    return t;
}

// One tunnel's life on the test's own loop: bring-up, run, teardown.
struct Tunnel {
    explicit Tunnel(size_t connections, SupervisorSettings s = {true, false, fast()})
        : host(io.get_executor(), journal), connector(io.get_executor(), journal, connections), net(io.get_executor()),
          supervisor(host, connector, stop, s) {}

    // A test that failed half-way still ends its tunnel before the loop goes.
    ~Tunnel() {
        if (started && !done) {
            stop.request(SIGTERM);
            run_until([&] { return done; });
        }
    }

    void start() {
        started = true;
        asio::co_spawn(io, life(),
            [this](std::exception_ptr e) {
                if (e) try {
                        std::rethrow_exception(e);
                    } catch (const Error& err) {
                        ended_with = "failed: " + err.one_line();
                    }
                done = true;
            });
    }
    asio::awaitable<void> life() {
        co_await supervisor.bring_up();
        auto lost = co_await supervisor.run(
            &net, SupervisorEvents{[this](const std::string& c) { losses.push_back(c); }, [this] { ++backs; }});
        co_await supervisor.tear_down(lost);
        ended_with = lost ? lost->one_line() : "stopped";
    }
    // Runs the loop until `cond` holds; false after 10 s (a wait that
    // never ends fails the test instead of hanging it).
    bool run_until(const std::function<bool()>& cond) {
        const auto deadline = Clock::now() + 10s;
        while (!cond()) {
            if (Clock::now() > deadline) return false;
            io.run_one_for(5ms);
        }
        return true;
    }
    bool journal_has(const std::string& e) {
        return run_until([&] { return has(journal, e); });
    }
    void end() {
        stop.request(SIGTERM);
        ASSERT_TRUE(run_until([&] { return done; }));
    }
    FakeTransport& transport(size_t i) { return *connector.made.at(i); }
    // The entries after the first `entry`.
    Journal after(const std::string& entry) const {
        auto it = std::find(journal.begin(), journal.end(), entry);
        return it == journal.end() ? Journal{} : Journal(it + 1, journal.end());
    }

    asio::io_context io;
    Journal journal;
    Stop stop;
    RecordingHost host;
    FakeConnector connector;
    FakeNet net;
    Supervisor supervisor;
    std::vector<std::string> losses;
    int backs = 0;
    bool started = false;
    bool done = false;
    std::string ended_with;
};

const char* const kUp[] = {"add_bypass_routes server", "add_exclusions",    "start_packet_path",
                           "attach 1 endpoints, 1 streams", "add_tunnel_routes", "apply_dns"};

TEST(Supervisor, ALossIsReconnectedUnderTheHostSideUntilAnAttemptSucceeds) {
    Tunnel t(1, {true, true, fast()});
    t.connector.reconnect_failures = 2;
    t.start();
    ASSERT_TRUE(t.journal_has("apply_dns"));
    EXPECT_EQ(t.journal, Journal(std::begin(kUp), std::end(kUp)));
    t.journal.clear();
    t.transport(0).kill(0);
    ASSERT_TRUE(t.run_until([&] { return t.backs == 1; }));
    t.end();
    EXPECT_EQ(t.journal, (Journal{"detach", "hold", "T1 shutdown",
                                  "follow_network", "reconnect",  // fails
                                  "follow_network", "reconnect",  // fails
                                  "follow_network", "reconnect", "add_bypass_routes server",
                                  "attach 1 endpoints, 1 streams", "release_hold",
                                  "stop_forwarding", "undo keep_kill_switch=false", "T2 shutdown"}));
    EXPECT_EQ(t.losses, std::vector<std::string>{"master exited: exit status: 255"});
    EXPECT_EQ(t.ended_with, "stopped");
}

// How the tunnel ends decides what stays: only a loss with the kill switch
// on keeps it; the transport ends after the host changes are undone.
TEST(Supervisor, TheEndUndoesTheHostAndEndsTheTransportLast) {
    struct Case {
        bool kill_switch;
        bool by_loss;
        const char* undo;
        const char* ended_with;
    };
    for (const Case& c : {Case{true, true, "undo keep_kill_switch=true", "master exited: exit status: 255"},
                          Case{true, false, "undo keep_kill_switch=false", "stopped"},
                          Case{false, true, "undo keep_kill_switch=false", "master exited: exit status: 255"}}) {
        SCOPED_TRACE(fmt::format("kill switch {}, by loss {}", c.kill_switch, c.by_loss));
        Tunnel t(1, {false, c.kill_switch, fast()});
        t.start();
        ASSERT_TRUE(t.journal_has("apply_dns"));
        if (c.by_loss) {
            t.transport(0).kill(0);
            ASSERT_TRUE(t.run_until([&] { return t.done; }));
        } else {
            t.end();
        }
        EXPECT_EQ(t.after("apply_dns"), (Journal{"stop_forwarding", c.undo, "T1 shutdown"}));
        EXPECT_EQ(t.ended_with, c.ended_with);
    }
}

TEST(Supervisor, ALostConnectionAmongSeveralIsRebuiltAloneWithBackoff) {
    Tunnel t(3);
    t.start();
    ASSERT_TRUE(t.journal_has("apply_dns"));
    t.journal.clear();
    t.transport(0).rebuild_failures = 2;
    t.transport(0).kill(1);
    ASSERT_TRUE(t.journal_has("replace_endpoint 1 127.0.0.1:1101"));
    EXPECT_EQ(t.journal, (Journal{"lose_endpoint 1", "T1 drop 1", "T1 rebuild 1", "T1 rebuild 1", "T1 rebuild 1",
                                  "replace_endpoint 1 127.0.0.1:1101"}));
    // The first connection too, while the others are up.
    t.journal.clear();
    t.transport(0).kill(0);
    ASSERT_TRUE(t.journal_has("replace_endpoint 0 127.0.0.1:1100"));
    EXPECT_EQ(t.journal, (Journal{"lose_endpoint 0", "T1 drop 0", "T1 rebuild 0", "replace_endpoint 0 127.0.0.1:1100"}));
    t.end();
    EXPECT_FALSE(has(t.journal, "detach"));
    EXPECT_EQ(t.connector.made.size(), 1u);
}

// Which losses are the whole transport's: then the host side detaches and
// the transport is built again whole (or, with reconnect off, the tunnel
// ends with the cause).
TEST(Supervisor, WhatALossEndsDependsOnWhatIsStillUp) {
    struct Case {
        const char* name;
        size_t connections;
        bool reconnect;
        std::function<void(FakeTransport&, Tunnel&)> lose;
        bool whole;
    };
    const Case cases[] = {
        {"the only connection", 1, true, [](FakeTransport& f, Tunnel&) { f.kill(0); }, true},
        {"the first while the others are being rebuilt", 3, true,
         [](FakeTransport& f, Tunnel& t) {
             f.rebuild_failures = 1000;
             f.kill(1);
             f.kill(2);
             ASSERT_TRUE(t.journal_has("T1 drop 2"));
             f.kill(0);
         },
         true},
        {"what all connections depend on", 3, true,
         [](FakeTransport& f, Tunnel&) { f.lose_whole(Error("master exited: exit status: 1")); }, true},
        {"one of several, reconnect off", 3, false, [](FakeTransport& f, Tunnel&) { f.kill(2); }, true},
        {"one of several", 3, true, [](FakeTransport& f, Tunnel&) { f.kill(2); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel t(c.connections, {c.reconnect, false, fast()});
        t.start();
        ASSERT_TRUE(t.journal_has("apply_dns"));
        c.lose(t.transport(0), t);
        if (!c.whole) {
            ASSERT_TRUE(t.journal_has("T1 rebuild 2"));
            t.end();
            EXPECT_FALSE(has(t.journal, "detach"));
        } else if (c.reconnect) {
            ASSERT_TRUE(t.run_until([&] { return t.backs == 1; }));
            EXPECT_TRUE(has(t.journal, "T1 shutdown"));
            t.end();
            EXPECT_EQ(count(t.journal, "detach"), 1u);
        } else {
            ASSERT_TRUE(t.run_until([&] { return t.done; }));
            EXPECT_NE(t.ended_with, "stopped");
        }
    }
}

// A stream lost alone is restarted in its place after the first delay, a
// failed start waits twice as long, and a stream lost again soon after its
// restart (flapping) waits twice as long as the last time; the TCP side is
// left alone.
TEST(Supervisor, ALostUdpStreamIsRestartedInItsPlaceWithBackoff) {
    SupervisorTiming timing = fast();
    timing.reconnect_first = 20ms;
    timing.reconnect_max = 1s;
    Tunnel t(1, {true, false, timing});
    t.start();
    ASSERT_TRUE(t.journal_has("apply_dns"));
    FakeTransport& f = t.transport(0);
    f.udp_failures = 1;
    t.host.lose_udp(0);
    const auto lost = Clock::now();
    ASSERT_TRUE(t.journal_has("install_udp_stream 0"));
    ASSERT_EQ(f.udp_starts.size(), 2u);
    EXPECT_GE(f.udp_starts[0] - lost, 20ms);
    EXPECT_GE(f.udp_starts[1] - f.udp_starts[0], 20ms);

    t.journal.clear();
    t.host.lose_udp(0);
    const auto lost_again = Clock::now();
    ASSERT_TRUE(t.journal_has("install_udp_stream 0"));
    ASSERT_EQ(f.udp_starts.size(), 3u);
    EXPECT_GE(f.udp_starts[2] - lost_again, 80ms);  // 20, then 40 after the failure, doubled
    t.end();
    EXPECT_FALSE(has(t.journal, "detach"));
    EXPECT_FALSE(has(t.journal, "lose_endpoint 0"));
}

// The loss wakes the supervisor: with no delay before a restart, the new
// gateway is installed by what is ready to run, without any timer having to
// expire first (a supervisor that asked for losses on a tick would wait for
// it).
TEST(Supervisor, ALostUdpStreamWakesTheSupervisorAtOnce) {
    SupervisorTiming timing = fast();
    timing.reconnect_first = 0ms;
    timing.reconnect_max = 0ms;
    Tunnel t(1, {true, false, timing});
    t.start();
    ASSERT_TRUE(t.journal_has("apply_dns"));
    t.host.lose_udp(0);
    for (int i = 0; i < 1000 && !has(t.journal, "install_udp_stream 0"); ++i) t.io.poll();
    EXPECT_TRUE(has(t.journal, "install_udp_stream 0"));
    t.end();
}

TEST(Supervisor, AStopDuringBringUpInterruptsItBeforeAnyHostChange) {
    Tunnel t(1);
    t.connector.block_first = true;
    t.start();
    t.io.run_for(20ms);
    t.stop.request(SIGINT);
    ASSERT_TRUE(t.run_until([&] { return t.done; }));
    EXPECT_EQ(t.ended_with, "failed: interrupted by SIGINT during bring-up");
    EXPECT_TRUE(t.journal.empty());
}

// A change of the network: the bypass routes follow it; a source address
// that went is a loss; a new way out has the server probed.
TEST(Supervisor, NetworkChangesAreFollowedAndMayEndTheTransport) {
    struct Case {
        const char* name;
        NetChange change;
        std::optional<Error> probe_answer;
        const char* loss;  // nullptr: none
    };
    const IpAddr source = asio::ip::make_address("10.0.0.9"), other = asio::ip::make_address("10.0.0.7");
    const Case cases[] = {
        {"the source address went", NetChange{true, true, {source}}, std::nullopt,
         "the address 10.0.0.9 the SSH connection left from is gone"},
        {"another address went, the server answers", NetChange{true, true, {other}}, std::nullopt, nullptr},
        {"a new way out, no answer", NetChange{true, true, {}}, Error("no answer from the server within 5 s"),
         "no answer from the server within 5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel t(1, {false, false, fast()});
        t.start();
        ASSERT_TRUE(t.journal_has("apply_dns"));
        t.transport(0).probe_answer = c.probe_answer;
        t.net.push(c.change);
        ASSERT_TRUE(t.journal_has("follow_network"));
        if (c.loss) {
            ASSERT_TRUE(t.run_until([&] { return t.done; }));
            EXPECT_EQ(t.ended_with, c.loss);
        } else {
            ASSERT_TRUE(t.journal_has("T1 probe after a network change"));
            t.end();
            EXPECT_EQ(t.ended_with, "stopped");
        }
    }
}

// Between reconnect attempts the wait ends with a change of the network
// (which may be what the last attempt lacked), not only with its delay.
TEST(Supervisor, ANetworkChangeCutsTheReconnectBackoffShort) {
    SupervisorTiming timing = fast();
    timing.reconnect_first = 1h;
    Tunnel t(1, {true, false, timing});
    t.connector.reconnect_failures = 1;
    t.start();
    ASSERT_TRUE(t.journal_has("apply_dns"));
    t.transport(0).kill(0);
    ASSERT_TRUE(t.journal_has("reconnect"));
    t.io.run_for(10ms);
    EXPECT_EQ(count(t.journal, "reconnect"), 1u);
    t.net.push(NetChange{true, false, {}});
    ASSERT_TRUE(t.run_until([&] { return t.backs == 1; }));
    EXPECT_EQ(count(t.journal, "reconnect"), 2u);
    t.end();
}

}  // namespace
