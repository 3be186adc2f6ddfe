// socks5_connect against a scripted proxy (exact request bytes, every error
// and the bound-address forms), against microsocks and against our helper.
#include <netinet/tcp.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "helper_process.hpp"
#include "core/error.hpp"
#include "socks5/client.hpp"
#include "bounded_run.hpp"

using namespace corvane;
using namespace testutil;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

SocketAddr sa(const std::string& text) { return *parse_socket_addr(text); }
SocketAddr loopback(uint16_t port) { return SocketAddr(asio::ip::address_v4::loopback(), port); }

// Runs socks5_connect; on success sends "ping" and returns the first
// `read_back` bytes received after the reply. `error` is the failure's chain.
struct Outcome {
    std::string error;
    Bytes after_reply;
};
Outcome run_connect(SocketAddr proxy, SocketAddr target, size_t read_back, const std::string& send = "") {
    asio::io_context ctx;
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<Outcome> {
            Outcome o;
            try {
                tcp::socket s = co_await socks5_connect(proxy, target);
                if (!send.empty()) co_await asio::async_write(s, asio::buffer(send), asio::use_awaitable);
                o.after_reply.resize(read_back);
                if (read_back) co_await asio::async_read(s, asio::buffer(o.after_reply), asio::use_awaitable);
            } catch (const corvane::Error& e) {
                o.error = e.one_line();
            }
            co_return o;
        },
        asio::use_future);
    return corvane::testing_support::run_bounded(ctx, fut);
}

// A proxy that plays a script: reads the 3-byte greeting, answers with
// `method`, reads the request, answers with `reply` (bound address and any
// relayed bytes included), then closes. Empty answers mean: close there.
struct ScriptedProxy {
    Listener listener;
    Bytes greeting, request;
    std::thread thread;
    ScriptedProxy(Bytes method, Bytes reply, size_t request_size) {
        thread = std::thread([this, method, reply, request_size] {
            int fd = listener.accept_one();
            greeting = read_some(fd, 3);
            if (!method.empty()) {
                write_all(fd, method);
                if (!reply.empty() || request_size) request = read_some(fd, request_size);
                if (!reply.empty()) write_all(fd, reply);
            }
            ::shutdown(fd, SHUT_WR);
            read_some(fd, 1, 2s);  // let the client finish reading first
            ::close(fd);
        });
    }
    ~ScriptedProxy() { thread.join(); }
    SocketAddr addr() const { return loopback(listener.port); }
};

Bytes with(Bytes head, const std::string& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TEST(Socks5Connect, RequestBytes) {
    struct Case {
        std::string target;
        Bytes request;
    } cases[] = {
        {"10.1.2.3:443", {0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x01, 0xBB}},
        {"[2001:db8::1]:80",
         {0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50}},
        // An IPv4-mapped address is still an IPv6 address on the wire.
        {"[::ffff:10.1.2.3]:443",
         {0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3, 0x01, 0xBB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ScriptedProxy proxy({0x05, 0x00}, with({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, "ok"), c.request.size());
        Outcome o = run_connect(proxy.addr(), sa(c.target), 2);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.after_reply, (Bytes{'o', 'k'}));
        proxy.thread.join();
        proxy.thread = std::thread([] {});
        EXPECT_EQ(proxy.greeting, (Bytes{0x05, 0x01, 0x00}));
        EXPECT_EQ(proxy.request, c.request);
    }
}

TEST(Socks5Connect, ReplyForms) {
    // The stream must start exactly at the first relayed byte ("DATA").
    const std::string name9 = "proxy.lan";
    struct Case {
        const char* name;
        Bytes reply;
    } cases[] = {
        {"IPv4 bound address, version byte not checked", with({0x00, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 80}, "DATA")},
        {"name of 9 bytes",
         with(with({0x05, 0x00, 0x00, 0x03, 9}, name9), std::string("\x01\xbb", 2) + "DATA")},
        {"empty name", with({0x05, 0x00, 0x00, 0x03, 0, 0x01, 0xbb}, "DATA")},
        {"IPv6 bound address",
         with({0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}, "DATA")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy({0x05, 0x00}, c.reply, 10);
        Outcome o = run_connect(proxy.addr(), sa("10.1.2.3:443"), 4);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.after_reply, (Bytes{'D', 'A', 'T', 'A'}));
    }
}

TEST(Socks5Connect, Failures) {
    struct Case {
        const char* name;
        Bytes method;
        Bytes reply;
        std::string error;  // "{}" stands for the proxy address
    } cases[] = {
        {"username/password only", {0x05, 0x02}, {}, "SOCKS5 {}: server does not allow no-auth ([5, 2])"},
        {"wrong version", {0x04, 0x00}, {}, "SOCKS5 {}: server does not allow no-auth ([4, 0])"},
        {"closes after the greeting", {}, {}, "SOCKS5 greeting reply: End of file"},
        {"closes after the request", {0x05, 0x00}, {}, "SOCKS5 CONNECT reply: End of file"},
        {"REP 5", {0x05, 0x00}, {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
         "SOCKS5 {}: CONNECT 10.1.2.3:443 failed with REP=5 (connection refused by the destination)"},
        {"bad ATYP", {0x05, 0x00}, {0x05, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0}, "SOCKS5 {}: bad ATYP 5"},
        {"bound address cut short", {0x05, 0x00}, {0x05, 0x00, 0x00, 0x01, 1, 2}, "End of file"},
        {"bound name cut short", {0x05, 0x00}, {0x05, 0x00, 0x00, 0x03, 9, 'a', 'b'}, "End of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy(c.method, c.reply, 10);
        std::string want = c.error;
        if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, proxy.addr().to_string());
        EXPECT_EQ(run_connect(proxy.addr(), sa("10.1.2.3:443"), 0).error, want);
    }
    const uint16_t port = closed_port();
    EXPECT_EQ(run_connect(loopback(port), sa("10.1.2.3:443"), 0).error,
              "connect SOCKS5 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");
}

namespace {

// The one-flight exchange with our helper: the proxy reads the whole flight,
// then sends `answers` (replies and relayed bytes) in pieces of `piece`
// bytes (0: in one write), each piece apart.
Outcome run_flight(const Bytes& answers, size_t piece) {
    const SocksCredentials creds{"corvane", std::string(32, 'a')};
    const size_t flight = 3 + (3 + creds.username.size() + creds.password.size()) + 10;
    Listener listener;
    std::thread server([&] {
        int fd = listener.accept_one();
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        read_some(fd, flight);
        for (size_t at = 0; at < answers.size();) {
            const size_t n = piece ? std::min(piece, answers.size() - at) : answers.size();
            // (A client that failed early has closed: no SIGPIPE for that.)
            if (::send(fd, answers.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
            at += n;
            if (piece) std::this_thread::sleep_for(2ms);
        }
        ::shutdown(fd, SHUT_WR);
        read_some(fd, 1, 2s);  // let the client finish reading first
        ::close(fd);
    });
    asio::io_context ctx;
    const SocketAddr proxy = loopback(listener.port), target = sa("10.1.2.3:443");
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<Outcome> {
            Outcome o;
            try {
                tcp::socket s = co_await socks5_send_flight(proxy, target, creds, asio::const_buffer());
                co_await socks5_finish_flight(s, proxy, target);
                o.after_reply.resize(4);
                auto [ec, n] = co_await asio::async_read(s, asio::buffer(o.after_reply),
                                                         asio::as_tuple(asio::use_awaitable));
                o.after_reply.resize(n);
            } catch (const corvane::Error& e) {
                o.error = e.one_line();
            }
            co_return o;
        },
        asio::use_future);
    Outcome o = corvane::testing_support::run_bounded(ctx, fut);
    server.join();
    if (auto at = o.error.find(proxy.to_string()); at != std::string::npos) o.error.replace(at, proxy.to_string().size(), "{}");
    return o;
}

}  // namespace

TEST(Socks5Flight, AnswersReadUpToTheReplyWhateverTheirPieces) {
    // Method choice, authentication status, CONNECT reply; then "DATA".
    const Bytes chosen{0x05, 0x02}, ok{0x01, 0x00};
    const Bytes v4{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    const Bytes empty_name{0x05, 0x00, 0x00, 0x03, 0, 0x01, 0xbb};
    const Bytes v6{0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90};
    auto all = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes data{'D', 'A', 'T', 'A'};
    struct Case {
        const char* name;
        Bytes answers;
        std::string error;  // "": connected, and the stream starts at "DATA"
    } cases[] = {
        {"IPv4 bound address", all({chosen, ok, v4, data}), ""},
        // Shorter than an IPv4 reply: a read for 14 bytes would take "DATA".
        {"empty bound name", all({chosen, ok, empty_name, data}), ""},
        {"IPv6 bound address", all({chosen, ok, v6, data}), ""},
        {"no method acceptable", {0x05, 0xFF}, "SOCKS5 {}: server does not allow username/password ([5, 255])"},
        {"authentication refused", all({chosen, {0x01, 0x01}}), "SOCKS5 {}: authentication failed"},
        {"closes after the method choice", chosen, "SOCKS5 authentication reply: End of file"},
        {"refused", all({chosen, ok, {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}),
         "SOCKS5 {}: CONNECT 10.1.2.3:443 failed with REP=5 (connection refused by the destination)"},
        {"bound address cut short", all({chosen, ok, {0x05, 0x00, 0x00, 0x01, 1, 2}}), "End of file"},
    };
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Outcome o = run_flight(c.answers, piece);
            EXPECT_EQ(o.error, c.error);
            if (c.error.empty()) {
                EXPECT_EQ(o.after_reply, data);
            }
        }
    }
}

namespace {

// Accepts one connection and echoes it back until the client closes.
struct EchoTarget {
    Listener listener;
    std::thread thread;
    EchoTarget() {
        thread = std::thread([this] {
            int fd = listener.accept_one();
            uint8_t buf[4096];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                write_all(fd, buf, static_cast<size_t>(n));
            }
            ::close(fd);
        });
    }
    ~EchoTarget() { thread.join(); }
};

bool wait_connectable(uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

TEST(Socks5Connect, ThroughMicrosocks) {
    const uint16_t port = closed_port();
    corvane::Command cmd("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(port)});
    cmd.out = corvane::Stdio::null;
    cmd.err = corvane::Stdio::null;
    corvane::Child proxy = corvane::Child::spawn(cmd);  // killed by pid when it goes
    ASSERT_TRUE(wait_connectable(port));
    EchoTarget target;
    Outcome o = run_connect(loopback(port), loopback(target.listener.port), 4, "ping");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.after_reply, (Bytes{'p', 'i', 'n', 'g'}));
    // microsocks answers a refused destination with a failure code.
    EXPECT_NE(run_connect(loopback(port), loopback(closed_port()), 0).error.find("failed with REP="), std::string::npos);
}

TEST(Socks5Connect, ThroughOurHelper) {
    Helper helper({"helper", "socks"});
    std::string line = read_line(helper.out());
    const uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    EchoTarget target;
    Outcome o = run_connect(loopback(port), loopback(target.listener.port), 4, "ping");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.after_reply, (Bytes{'p', 'i', 'n', 'g'}));
    const uint16_t refused = closed_port();
    EXPECT_EQ(run_connect(loopback(port), loopback(refused), 0).error,
              "SOCKS5 127.0.0.1:" + std::to_string(port) + ": CONNECT 127.0.0.1:" + std::to_string(refused) +
                  " failed with REP=5 (connection refused by the destination)");
}
