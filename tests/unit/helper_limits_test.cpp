// The helper protecting its server: the SOCKS5 server's limits, run
// in-process with limits of milliseconds (the helper's are seconds); the
// UDP gateway's flow limit; the contexts' growth with the load; and the
// helper refusing to run as root.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helper/context_pool.hpp"
#include "helper/socks_server.hpp"
#include "helper_process.hpp"

using namespace testutil;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const Bytes kNoAuth{0x05, 0x01, 0x00};
const Bytes kChosen{0x05, 0x00};
Bytes connect_v4(uint16_t port) { return {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)}; }
Bytes reply(uint8_t rep) { return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }
Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The server's accept loop in miniature: every connection served with
// `limits` and one set of handshake slots, on a thread of its own.
class Server {
public:
    explicit Server(corvane::helper::SocksLimits limits)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          slots_(std::make_shared<corvane::helper::HandshakeSlots>(limits.max_unauthenticated)) {
        asio::co_spawn(
            io_,
            [this, limits]() -> asio::awaitable<void> {
                for (;;) {
                    tcp::endpoint peer;
                    auto client = co_await acceptor_.async_accept(peer, asio::use_awaitable);
                    asio::co_spawn(io_,
                                   corvane::helper::serve(std::move(client), corvane::SocketAddr(peer),
                                                          std::make_shared<const std::optional<std::string>>(),
                                                          limits, slots_),
                                   asio::detached);
                }
            },
            asio::detached);
        thread_ = std::thread([this] { io_.run_for(30s); });
    }
    ~Server() {
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    size_t unauthenticated() { return slots_->held(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<corvane::helper::HandshakeSlots> slots_;
    std::thread thread_;
};

}  // namespace

// A connection that never finishes its greeting is closed once the
// handshake limit passes; one that sends half a greeting too.
TEST(HelperLimits, SilentConnectionsEndAfterTheHandshakeLimit) {
    Server server({.connect = 1s, .handshake = 200ms, .max_unauthenticated = 64, .gone = 10s});
    int silent = connect_loopback(server.port());
    int half = connect_loopback(server.port());
    write_all(half, Bytes{0x05});
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer_closed(silent, 3s));
    EXPECT_TRUE(peer_closed(half, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    ::close(silent);
    ::close(half);
}

// Beyond the limit of unauthenticated connections, the oldest is closed at
// once; a client that sends its whole handshake in the first flight still
// gets through while silent ones hold every slot.
TEST(HelperLimits, SilentConnectionsCannotKeepAClientOut) {
    Listener target;
    Server server({.connect = 1s, .handshake = 5s, .max_unauthenticated = 4, .gone = 10s});
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(connect_loopback(server.port()));
    for (int i = 0; i < 50 && server.unauthenticated() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.unauthenticated(), 4u);
    int fifth = connect_loopback(server.port());
    EXPECT_TRUE(peer_closed(silent[0], 1s)) << "the oldest is closed for a new one";
    EXPECT_LE(server.unauthenticated(), 4u);

    int client = connect_loopback(server.port());
    write_all(client, cat(kNoAuth, connect_v4(target.port)));
    EXPECT_EQ(read_some(client, 2), kChosen);
    EXPECT_EQ(read_some(client, 10), reply(0x00));
    int remote = target.accept_one();
    EXPECT_GE(remote, 0);
    for (int fd : silent) ::close(fd);
    for (int fd : {fifth, client, remote}) ::close(fd);
}

// A client that sends its whole flight hears the method choice while a
// slow connect is still under way, not only with the connect's outcome: the
// tunnel's client waits for that first answer to free its place in a gate.
TEST(HelperLimits, TheFirstAnswerDoesNotWaitForASlowConnect) {
    SilentListener full;
    Server server({.connect = 3s, .handshake = 1s, .max_unauthenticated = 64, .gone = 10s});
    int client = connect_loopback(server.port());
    write_all(client, cat(kNoAuth, connect_v4(full.port)));
    EXPECT_EQ(read_some(client, 2, 1500ms), kChosen) << "held until the connect's outcome";
    EXPECT_EQ(read_some(client, 10, 5s), reply(0x06));
    ::close(client);
}

// Once the client has ended its side, the relay lasts only while the other
// side keeps sending; a half-close with an answer that flows stays served.
TEST(HelperLimits, RelayEndsWhenTheClientIsGoneAndTheOtherSideIsSilent) {
    Listener target;
    Server server({.connect = 1s, .handshake = 1s, .max_unauthenticated = 64, .gone = 300ms});
    auto open = [&](int& client, int& remote) {
        client = connect_loopback(server.port());
        write_all(client, cat(kNoAuth, connect_v4(target.port)));
        ASSERT_EQ(read_some(client, 12), cat(kChosen, reply(0x00)));
        remote = target.accept_one();
        ASSERT_GE(remote, 0);
    };
    // Silent after the client's end: closed within the limit.
    int client = -1, remote = -1;
    open(client, remote);
    ::shutdown(client, SHUT_WR);
    EXPECT_TRUE(peer_closed(remote, 2s)) << "the half-close reaches the other side";
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer_closed(client, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    ::close(client);
    ::close(remote);
    // An answer that keeps coming, slower than nothing but faster than the
    // limit, is relayed to its end.
    open(client, remote);
    ::shutdown(client, SHUT_WR);
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(100ms);
        write_all(remote, Bytes{uint8_t('a' + i)});
    }
    ::shutdown(remote, SHUT_WR);
    EXPECT_EQ(read_some(client, 6, 3s), (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
    EXPECT_TRUE(peer_closed(client, 2s));
    ::close(client);
    ::close(remote);
}

// Both helpers refuse to start as root, before they print anything.
// Light load stays on the first context (no other thread is woken for it);
// once every context carries kConnectionsPerContext connections another is
// made, up to the maximum, and then the least loaded is chosen; connections
// that end make room on theirs again.
TEST(HelperContextPool, GrowsOnlyUnderLoad) {
    using corvane::helper::ContextPool;
    ContextPool pool(2);
    std::vector<ContextPool::Lease> first(ContextPool::kConnectionsPerContext);
    for (auto& lease : first) EXPECT_EQ(&pool.next(lease), &pool.first());
    EXPECT_EQ(pool.size(), 1u);
    ContextPool::Lease a;
    auto& second = pool.next(a);
    EXPECT_NE(&second, &pool.first());
    EXPECT_EQ(pool.size(), 2u);
    first.clear();
    ContextPool::Lease b, c;
    EXPECT_EQ(&pool.next(b), &pool.first()) << "ended connections make room";
    EXPECT_EQ(&pool.next(c), &pool.first()) << "of equals, the first";
    ContextPool::Lease d;
    EXPECT_EQ(&pool.next(d), &second) << "the less loaded";
    EXPECT_EQ(pool.size(), 2u) << "no more than the maximum";
}

TEST(HelperLimits, HelperRefusesRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (std::vector<std::string> args : {std::vector<std::string>{"helper", "socks"}, {"helper", "udp"}}) {
        corvane::Command cmd(CORVANE_BIN, args);
        cmd.set_env("NO_COLOR", "1");
        auto out = corvane::run_output(cmd, nullptr);
        EXPECT_EQ(out.status.code, 1) << args[1];
        EXPECT_EQ(out.out, "") << args[1];
        EXPECT_NE(out.err.find("refusing to run the helper as root: it runs on the server as the ssh login user"),
                  std::string::npos)
            << out.err;
    }
}
