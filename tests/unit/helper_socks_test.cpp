// helper socks run as a child process: start-up checks, the LISTEN line,
// raw SOCKS5 exchanges byte by byte, relaying with half-close, curl as a
// real client, and the end of standard input.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helper/socks_server.hpp"
#include "helper_process.hpp"

using namespace testutil;
using namespace std::chrono_literals;

namespace {

uint16_t listen_port(const std::string& line) {
    auto colon = line.rfind(':');
    return static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

std::string local_name(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    char buf[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

Bytes reply(uint8_t rep) { return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

Bytes connect_v4(uint16_t port, uint8_t a = 127, uint8_t b = 0, uint8_t c = 0, uint8_t d = 1) {
    return {0x05, 0x01, 0x00, 0x01, a, b, c, d, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}
Bytes connect_name(const std::string& name, uint16_t port) {
    Bytes r{0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(name.size())};
    r.insert(r.end(), name.begin(), name.end());
    r.push_back(static_cast<uint8_t>(port >> 8));
    r.push_back(static_cast<uint8_t>(port));
    return r;
}
const Bytes kNoAuth{0x05, 0x01, 0x00};
const Bytes kChosen{0x05, 0x00};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One helper for the whole suite.
class HelperSocks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        helper_ = new Helper({"helper", "socks", "--listen", "127.0.0.1:0"});
        line_ = read_line(helper_->out());
        port_ = listen_port(line_);
    }
    static void TearDownTestSuite() {
        delete helper_;
        helper_ = nullptr;
    }
    static Helper* helper_;
    static std::string line_;
    static uint16_t port_;
};
Helper* HelperSocks::helper_ = nullptr;
std::string HelperSocks::line_;
uint16_t HelperSocks::port_ = 0;

// Opens a SOCKS connection through the suite's helper to 127.0.0.1:port and
// returns the stream positioned after the reply.
int socks_to(uint16_t helper_port, const Bytes& request) {
    int fd = connect_loopback(helper_port);
    write_all(fd, kNoAuth);
    EXPECT_EQ(read_some(fd, 2), kChosen);
    write_all(fd, request);
    EXPECT_EQ(read_some(fd, 10), reply(0x00));
    return fd;
}

// One exchange the helper refuses: sends `send` (then half-closes when
// asked), expects exactly `expect` back before the helper closes, and its
// DEBUG line naming the connection with `log`.
void expect_refused(Helper& h, uint16_t helper_port, const Bytes& send, bool half_close, const Bytes& expect,
                    const std::string& log) {
    int fd = connect_loopback(helper_port);
    ASSERT_GE(fd, 0);
    const std::string peer = local_name(fd);
    write_all(fd, send);
    if (half_close) ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_some(fd, expect.size() + 10), expect);
    EXPECT_TRUE(peer_closed(fd));
    EXPECT_TRUE(h.wait_for_log("DEBUG corvane::helper: helper " + peer + ": " + log))
        << "want: helper " << peer << ": " << log << "\n" << h.stderr_text();
    ::close(fd);
}

}  // namespace

TEST(HelperSocksStart, RefusesAddressesOffLoopbackAndBusyPorts) {
    Listener busy;
    const std::string busy_addr = "127.0.0.1:" + std::to_string(busy.port);
    struct Case {
        std::string listen;
        std::string error;
    } cases[] = {
        {"0.0.0.0:1080", "Error: helper SOCKS5 must listen on loopback, got 0.0.0.0:1080"},
        {"192.168.1.5:0", "Error: helper SOCKS5 must listen on loopback, got 192.168.1.5:0"},
        {"[::ffff:127.0.0.1]:0", "Error: helper SOCKS5 must listen on loopback, got [::ffff:127.0.0.1]:0"},
        {"[::2]:0", "Error: helper SOCKS5 must listen on loopback, got [::2]:0"},
        {busy_addr, "Error: bind " + busy_addr},
    };
    for (const auto& c : cases) {
        Helper h({"helper", "socks", "--listen", c.listen});
        EXPECT_EQ(read_line(h.out()), "") << c.listen;  // no LISTEN line
        auto st = h.wait_exit();
        EXPECT_EQ(st.code, 1) << c.listen;
        EXPECT_NE(h.stderr_text().find(c.error), std::string::npos) << h.stderr_text();
    }
}

TEST(HelperSocksStart, ListensOnAnyLoopbackAndNamesTheRealPort) {
    for (std::string listen : {"127.1.2.3:0", "[::1]:0", "127.0.0.1:0"}) {
        Helper h({"helper", "socks", "--listen", listen});
        std::string line = read_line(h.out());
        const std::string prefix = "LISTEN " + listen.substr(0, listen.size() - 1);
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        ASSERT_EQ(line.back(), '\n');
        uint16_t port = listen_port(line);
        EXPECT_NE(port, 0);
        EXPECT_TRUE(h.wait_for_log("INFO corvane::helper: helper SOCKS5 listening on " + line.substr(7, line.size() - 8)));
        // It really listens there.
        int fd = connect_loopback(port, listen[0] == '[');
        if (listen == "127.1.2.3:0") {
            // 127.1.2.3 is not 127.0.0.1: nothing answers there.
            EXPECT_EQ(fd, -1);
        } else {
            ASSERT_GE(fd, 0);
            write_all(fd, kNoAuth);
            EXPECT_EQ(read_some(fd, 2), kChosen);
            ::close(fd);
        }
    }
}

TEST(HelperSocksStart, EndOfStandardInputEndsItEvenWhileRelaying) {
    Helper h({"helper", "socks"});
    uint16_t port = listen_port(read_line(h.out()));
    Listener target;
    int client = socks_to(port, connect_v4(target.port));
    int server = target.accept_one();
    ASSERT_GE(server, 0);
    write_all(server, "x", 1);
    EXPECT_EQ(read_some(client, 1), Bytes{'x'});
    h.child().close_stdin();
    auto st = h.wait_exit();
    EXPECT_TRUE(st.success()) << st.to_string();
    ::close(client);
    ::close(server);
}

TEST(HelperSocksStart, HundredsOfConnectionsAboveTheSoftDescriptorLimit) {
    // Started with a soft limit of 64 open files: serving 250 relays (two
    // descriptors each) works only because the helper raises it.
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    mine.rlim_cur = mine.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &mine);
    Helper h({"helper", "socks"}, "info", {"prlimit", "--nofile=64:4096", "--"});
    const uint16_t port = listen_port(read_line(h.out()));
    ASSERT_NE(port, 0);
    Listener target(512);
    const int n = 250;
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < n; ++i) {
        int client = socks_to(port, connect_v4(target.port));
        int server = target.accept_one();
        ASSERT_GE(server, 0) << "connection " << i;
        pairs.emplace_back(client, server);
    }
    for (auto [client, server] : pairs) {
        write_all(client, "c", 1);
        write_all(server, "s", 1);
    }
    for (auto [client, server] : pairs) {
        EXPECT_EQ(read_some(server, 1), Bytes{'c'});
        EXPECT_EQ(read_some(client, 1), Bytes{'s'});
        ::close(client);
        ::close(server);
    }
    EXPECT_FALSE(h.child().try_wait()) << h.stderr_text();
}

// One connection through the helper, a byte each way.
void expect_relays(Helper& h, uint16_t port) {
    Listener target;
    int client = socks_to(port, connect_v4(target.port));
    int server = target.accept_one();
    ASSERT_GE(server, 0) << h.stderr_text();
    write_all(client, "c", 1);
    write_all(server, "s", 1);
    EXPECT_EQ(read_some(server, 1), Bytes{'c'});
    EXPECT_EQ(read_some(client, 1), Bytes{'s'});
    ::close(client);
    ::close(server);
}

TEST(HelperSocksStart, RunningOutOfDescriptorsEndsNoMoreThanTheExtraConnections) {
    // A hard limit of 64 open files: the connections beyond it cannot be
    // accepted, yet the helper (and every tunnel on it) goes on, and accepts
    // again once descriptors are free.
    Helper h({"helper", "socks"}, "info", {"prlimit", "--nofile=64:64", "--"});
    const uint16_t port = listen_port(read_line(h.out()));
    ASSERT_NE(port, 0);
    std::vector<int> clients;
    for (int i = 0; i < 100; ++i) clients.push_back(connect_loopback(port));
    EXPECT_TRUE(h.wait_for_log("WARN corvane::helper: accept: Too many open files")) << h.stderr_text();
    for (int fd : clients) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(h.child().try_wait()) << h.stderr_text();
    expect_relays(h, port);
}

TEST(HelperSocksStart, FewDescriptorsAreNotAllTakenByThreads) {
    // A thread per core would take three descriptors each and leave none
    // for connections under a limit of 24; the helper keeps most for them.
    Helper h({"helper", "socks"}, "info", {"prlimit", "--nofile=24:24", "--"});
    const uint16_t port = listen_port(read_line(h.out()));
    ASSERT_NE(port, 0) << h.stderr_text();
    expect_relays(h, port);
}

TEST_F(HelperSocks, RawExchanges) {
    ASSERT_NE(port_, 0) << line_;
    const uint16_t refused = closed_port();
    Listener target;
    struct Case {
        const char* name;
        Bytes send;
        bool half_close;  // shut our sending side down after `send`
        Bytes expect;     // everything the helper writes before closing
        std::string log;  // the error of the DEBUG line
    } cases[] = {
        {"socks4 client", {0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0x00}, false, {}, "bad SOCKS version 4"},
        {"greeting cut short", {0x05}, true, {}, "greeting: "},
        {"methods cut short", {0x05, 0x03, 0x00}, true, {}, "methods: "},
        {"no-auth not offered", {0x05, 0x01, 0x02}, false, {0x05, 0xFF}, "client does not offer no-auth"},
        {"no methods at all", {0x05, 0x00}, false, {0x05, 0xFF}, "client does not offer no-auth"},
        {"no-auth among two", {0x05, 0x02, 0x00, 0x02}, true, kChosen, "request: "},
        {"request cut short", cat({kNoAuth, {0x05, 0x01}}), true, kChosen, "request: "},
        {"bad request version", cat({kNoAuth, {0x04, 0x01, 0x00, 0x01}}), false, kChosen, "bad request version 4"},
        {"BIND", cat({kNoAuth, {0x05, 0x02, 0x00, 0x01}}), false, cat({kChosen, reply(0x07)}), "unsupported command 2"},
        {"UDP ASSOCIATE", cat({kNoAuth, {0x05, 0x03, 0x00, 0x01}}), false, cat({kChosen, reply(0x07)}),
         "unsupported command 3"},
        {"bad ATYP", cat({kNoAuth, {0x05, 0x01, 0x00, 0x02}}), false, cat({kChosen, reply(0x08)}), "bad ATYP 2"},
        {"address cut short", cat({kNoAuth, {0x05, 0x01, 0x00, 0x01, 127, 0}}), true, kChosen, "End of file"},
        {"port cut short", cat({kNoAuth, {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0}}), true, kChosen, "End of file"},
        {"refused", cat({kNoAuth, connect_v4(refused)}), false, cat({kChosen, reply(0x05)}),
         "connect 127.0.0.1:" + std::to_string(refused) + ": Connection refused"},
        // A multicast destination fails locally (network unreachable) without
        // sending anything.
        {"other connect error", cat({kNoAuth, connect_v4(80, 224, 0, 0, 1)}), false, cat({kChosen, reply(0x01)}),
         "connect 224.0.0.1:80: Network is unreachable"},
        // A label over 63 bytes is refused by the resolver before any query.
        {"name does not resolve", cat({kNoAuth, connect_name(std::string(64, 'a') + ".example", 80)}), false, kChosen,
         "resolve " + std::string(64, 'a') + ".example: "},
        // Invalid UTF-8 becomes U+FFFD in the name.
        {"name with invalid UTF-8", cat({kNoAuth, connect_name(std::string(64, 'b') + "\xff.example", 80)}), false,
         kChosen, "resolve " + std::string(64, 'b') + "\xEF\xBF\xBD.example: "},
        {"literal address as a name", cat({kNoAuth, connect_name("127.0.0.1", refused)}), false,
         cat({kChosen, reply(0x05)}), "connect 127.0.0.1:" + std::to_string(refused) + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(*helper_, port_, c.send, c.half_close, c.expect, c.log);
    }
}

TEST_F(HelperSocks, RelaysByNameAndToIpv6WithHalfClose) {
    struct Case {
        const char* name;
        bool v6;
        bool by_name;
    } cases[] = {{"IPv4", false, false}, {"IPv6", true, false}, {"localhost", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener target(16, c.v6);
        Bytes req;
        if (c.by_name) {
            req = connect_name("localhost", target.port);
        } else if (c.v6) {
            req = {0x05, 0x01, 0x00, 0x04};
            for (int i = 0; i < 15; ++i) req.push_back(0);
            req.push_back(1);
            req.push_back(static_cast<uint8_t>(target.port >> 8));
            req.push_back(static_cast<uint8_t>(target.port));
        } else {
            req = connect_v4(target.port);
        }
        int client = connect_loopback(port_);
        const std::string peer = local_name(client);
        write_all(client, kNoAuth);
        EXPECT_EQ(read_some(client, 2), kChosen);
        write_all(client, req);
        // The success reply always reports 0.0.0.0:0, also for IPv6 targets.
        EXPECT_EQ(read_some(client, 10), reply(0x00));
        int server = target.accept_one();
        ASSERT_GE(server, 0);
        const std::string where = c.v6 ? "[::1]:" : "127.0.0.1:";
        EXPECT_TRUE(helper_->wait_for_log("DEBUG corvane::helper: " + peer + " -> " + where + std::to_string(target.port)));

        // Client half-closes; the target still gets everything and can answer.
        write_all(client, "hello", 5);
        ::shutdown(client, SHUT_WR);
        EXPECT_EQ(read_some(server, 5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
        EXPECT_TRUE(peer_closed(server));
        write_all(server, "late reply", 10);
        EXPECT_EQ(read_some(client, 10), (Bytes{'l', 'a', 't', 'e', ' ', 'r', 'e', 'p', 'l', 'y'}));
        ::close(server);
        EXPECT_TRUE(peer_closed(client));
        ::close(client);
    }
}

TEST_F(HelperSocks, UploadThenHalfCloseThenAnswer) {
    // The target reads to the end, then answers with what it counted.
    Listener target;
    const size_t total = 8 << 20;
    std::thread server([&] {
        int fd = target.accept_one();
        uint64_t sum = 0;
        size_t n = 0;
        uint8_t buf[65536];
        for (;;) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0) break;
            for (ssize_t i = 0; i < r; ++i) sum = sum * 31 + buf[i];
            n += static_cast<size_t>(r);
        }
        std::string answer = std::to_string(n) + " " + std::to_string(sum);
        (void)!::write(fd, answer.data(), answer.size());
        ::close(fd);
    });
    Bytes data(total);
    std::mt19937 rng(7);
    uint64_t sum = 0;
    for (auto& b : data) {
        b = static_cast<uint8_t>(rng());
        sum = sum * 31 + b;
    }
    int client = socks_to(port_, connect_v4(target.port));
    write_all(client, data);
    ::shutdown(client, SHUT_WR);
    Bytes answer = read_some(client, 100);
    EXPECT_TRUE(peer_closed(client));
    EXPECT_EQ(std::string(answer.begin(), answer.end()), std::to_string(total) + " " + std::to_string(sum));
    ::close(client);
    server.join();
}

// A CONNECT to a host that neither answers nor refuses ends with "TTL
// expired" once the connect limit passes. The server's own code runs
// in-process here with a limit of 300 ms (the helper's is 10 s).
TEST(HelperSocksServe, ConnectTimeoutEndsWithTtlExpired) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    SilentListener full;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::endpoint peer;
            auto client = co_await acceptor.async_accept(peer, asio::use_awaitable);
            co_await corvane::helper::serve(std::move(client), corvane::SocketAddr(peer),
                                            std::make_shared<const std::optional<std::string>>(),
                                            corvane::helper::SocksLimits{300ms});
        },
        asio::detached);
    std::thread server([&] { io.run_for(20s); });
    int fd = connect_loopback(acceptor.local_endpoint().port());
    // (Taken before the request: the server's limit starts once it has read
    // it, which may be before the method choice reaches us.)
    auto start = std::chrono::steady_clock::now();
    write_all(fd, cat({kNoAuth, connect_v4(full.port)}));
    EXPECT_EQ(read_some(fd, 2), kChosen);
    EXPECT_EQ(read_some(fd, 10, 5s), reply(0x06));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(peer_closed(fd));
    ::close(fd);
    server.join();
}

namespace {

// python's http.server on 127.0.0.1 with a port of its own choosing.
struct HttpServer {
    corvane::Child child;
    uint16_t port = 0;
    explicit HttpServer(const std::string& dir) {
        corvane::Command cmd("python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir});
        cmd.out = corvane::Stdio::pipe;
        cmd.err = corvane::Stdio::null;
        child = corvane::Child::spawn(cmd);
        std::string line = read_line(child.stdout_fd(), 10s);  // "Serving HTTP on 127.0.0.1 port N (...)"
        auto at = line.find(" port ");
        if (at != std::string::npos) port = static_cast<uint16_t>(std::stoi(line.substr(at + 6)));
    }
    ~HttpServer() {
        child.kill();
        child.wait();
    }
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(HelperSocks, CurlDownloadsThroughIt) {
    char tmpl[] = "/tmp/corvane-socks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    {
        std::ofstream out(dir / "big.bin", std::ios::binary);
        std::mt19937 rng(1);
        std::string chunk(1 << 20, '\0');
        for (int i = 0; i < 32; ++i) {
            for (auto& ch : chunk) ch = static_cast<char>(rng());
            out << chunk;
        }
    }
    HttpServer http(dir.string());
    ASSERT_NE(http.port, 0);
    const std::string proxy = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* option;
        const char* host;
    } cases[] = {{"--socks5", "127.0.0.1"}, {"--socks5-hostname", "localhost"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        std::filesystem::remove(dir / "got.bin");
        auto out = corvane::run_output(corvane::Command(
            "curl", {"-sS", "--max-time", "60", c.option, proxy, "-o", (dir / "got.bin").string(),
                     "http://" + std::string(c.host) + ":" + std::to_string(http.port) + "/big.bin"}));
        EXPECT_TRUE(out.status.success()) << out.err;
        EXPECT_TRUE(slurp(dir / "got.bin") == slurp(dir / "big.bin"));
    }
    std::filesystem::remove_all(dir);
}

// ---- with a secret: username/password required, one flight accepted

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";

Bytes user_password(const std::string& user, const std::string& password) {
    Bytes b{0x01, static_cast<uint8_t>(user.size())};
    b.insert(b.end(), user.begin(), user.end());
    b.push_back(static_cast<uint8_t>(password.size()));
    b.insert(b.end(), password.begin(), password.end());
    return b;
}
const Bytes kOfferUserPassword{0x05, 0x01, 0x02};
const Bytes kChosenUserPassword{0x05, 0x02};
const Bytes kAuthOk{0x01, 0x00};
const Bytes kAuthRefused{0x01, 0x01};

class HelperSocksSecret : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        helper_ = new Helper({"helper", "socks", "--secret-on-stdin"});
        const std::string line = kSecret + "\n";
        write_all(helper_->in(), line.data(), line.size());
        port_ = listen_port(read_line(helper_->out()));
    }
    static void TearDownTestSuite() {
        delete helper_;
        helper_ = nullptr;
    }
    static Helper* helper_;
    static uint16_t port_;
};
Helper* HelperSocksSecret::helper_ = nullptr;
uint16_t HelperSocksSecret::port_ = 0;

}  // namespace

TEST_F(HelperSocksSecret, OnlyTheSessionsCredentialsPass) {
    ASSERT_NE(port_, 0);
    Listener target;
    const Bytes request = connect_v4(target.port);
    struct Case {
        const char* name;
        Bytes send;
        Bytes expect;  // everything the helper writes before closing
        std::string log;
    } cases[] = {
        // A client that knows nothing of the secret: what another user of
        // either machine would try first.
        {"no-auth only", cat({kNoAuth, request}), {0x05, 0xFF},
         "client does not offer username/password authentication"},
        {"wrong password", cat({kOfferUserPassword, user_password("corvane", std::string(32, '0')), request}),
         cat({kChosenUserPassword, kAuthRefused}), "authentication failed"},
        {"password one byte short",
         cat({kOfferUserPassword, user_password("corvane", kSecret.substr(0, 31)), request}),
         cat({kChosenUserPassword, kAuthRefused}), "authentication failed"},
        {"right password, other user", cat({kOfferUserPassword, user_password("root", kSecret), request}),
         cat({kChosenUserPassword, kAuthRefused}), "authentication failed"},
        {"bad authentication version", cat({kOfferUserPassword, {0x05, 0x01, 'x', 0x01, 'y'}}),
         kChosenUserPassword, "bad authentication version 5"},
        // The user name may carry a connection's number, and nothing else.
        {"numbered user, no number", cat({kOfferUserPassword, user_password("corvane:", kSecret), request}),
         cat({kChosenUserPassword, kAuthRefused}), "authentication failed"},
        {"numbered user, not a number", cat({kOfferUserPassword, user_password("corvane:1x", kSecret), request}),
         cat({kChosenUserPassword, kAuthRefused}), "authentication failed"},
        {"numbered user, other prefix", cat({kOfferUserPassword, user_password("corvanex:1", kSecret), request}),
         cat({kChosenUserPassword, kAuthRefused}), "authentication failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(*helper_, port_, c.send, false, c.expect, c.log);
    }
    // Nothing of the refused attempts reached the target.
    pollfd p{target.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0);
}

TEST_F(HelperSocksSecret, OneFlightPassesTheFirstBytesOnIntact) {
    // Greeting, credentials, CONNECT and the application's first bytes in a
    // single write, as the client sends them; then an immediate half-close.
    Listener target;
    const std::string first = "GET / HTTP/1.0\r\n\r\n";
    Bytes flight = cat({kOfferUserPassword, user_password("corvane", kSecret), connect_v4(target.port),
                        Bytes(first.begin(), first.end())});
    int client = connect_loopback(port_);
    write_all(client, flight);
    ::shutdown(client, SHUT_WR);
    EXPECT_EQ(read_some(client, 14), cat({kChosenUserPassword, kAuthOk, reply(0x00)}));
    int server = target.accept_one();
    ASSERT_GE(server, 0);
    EXPECT_EQ(read_some(server, first.size() + 1), Bytes(first.begin(), first.end()));
    EXPECT_TRUE(peer_closed(server));  // the half-close came through after the data
    write_all(server, "answer", 6);
    ::close(server);
    EXPECT_EQ(read_some(client, 7), (Bytes{'a', 'n', 's', 'w', 'e', 'r'}));
    EXPECT_TRUE(peer_closed(client));
    ::close(client);
}


namespace {

// A connection through the secret helper as `user`, to a target that sends
// `answer` and then ends as `end` says; the client reads all of it.
enum class TargetEnd { close, reset, client_resets };
void connection_as(uint16_t helper_port, const std::string& user, const std::string& answer, TargetEnd end) {
    Listener target;
    int client = connect_loopback(helper_port);
    write_all(client, cat({kOfferUserPassword, user_password(user, kSecret), connect_v4(target.port)}));
    ASSERT_EQ(read_some(client, 14), cat({kChosenUserPassword, kAuthOk, reply(0x00)}));
    int server = target.accept_one();
    ASSERT_GE(server, 0);
    write_all(server, answer.data(), answer.size());
    if (end == TargetEnd::reset) {
        linger l{1, 0};
        ::setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (end != TargetEnd::client_resets) ::close(server);
    if (!answer.empty()) {
        EXPECT_EQ(read_some(client, answer.size()), Bytes(answer.begin(), answer.end()));
    }
    if (end != TargetEnd::client_resets) {
        EXPECT_TRUE(peer_closed(client));
        ::close(client);
        return;
    }
    linger l{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(client);
    // The helper gave up the destination's connection (so its end comes
    // after the relay is over).
    EXPECT_TRUE(peer_closed(server));
    ::close(server);
}

}  // namespace

// The end notices on standard output: one for each numbered connection whose
// destination ended by itself, with the bytes relayed; none for a connection
// without a number, a destination that reset, or a client that reset.
TEST_F(HelperSocksSecret, NumberedConnectionsHearOfTheDestinationsOwnEnd) {
    connection_as(port_, "corvane:77", "answer", TargetEnd::close);
    EXPECT_EQ(read_line(helper_->out()), "END 77 6\n");
    connection_as(port_, "corvane", "unnumbered", TargetEnd::close);
    connection_as(port_, "corvane:78", "reset", TargetEnd::reset);
    connection_as(port_, "corvane:79", "left", TargetEnd::client_resets);
    connection_as(port_, "corvane:18446744073709551615", "", TargetEnd::close);
    // The next line is the last one's: the three before it said nothing.
    EXPECT_EQ(read_line(helper_->out()), "END 18446744073709551615 0\n");
}

namespace {

// `size` bytes of a pattern that a shifted or dropped piece would break,
// written to `fd` in pieces, then the write half shut.
void send_pattern(int fd, size_t size, uint8_t seed) {
    std::vector<uint8_t> piece(1 << 16);
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(piece.size(), size - done);
        for (size_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>((done + i) * 7 + ((done + i) >> 13) + seed);
        write_all(fd, piece.data(), n);
        done += n;
    }
    ::shutdown(fd, SHUT_WR);
}

// Reads `fd` to its end: whether exactly `size` bytes of the pattern came.
bool receive_pattern(int fd, size_t size, uint8_t seed) {
    std::vector<uint8_t> piece(1 << 16);
    size_t got = 0;
    for (;;) {
        ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return got == size;
        for (ssize_t i = 0; i < n; ++i)
            if (piece[i] != static_cast<uint8_t>((got + i) * 7 + ((got + i) >> 13) + seed)) return false;
        got += static_cast<size_t>(n);
    }
}

}  // namespace

// Bulk transfers both ways at once (past the buffer's largest size a relay
// moves its bytes by splice): every byte arrives in order, each half-close
// follows its last byte, and the end notice counts what went to the client.
TEST_F(HelperSocksSecret, BulkBothWaysArrivesWholeAndIsCounted) {
    constexpr size_t kSize = 24 << 20;
    Listener target;
    int client = connect_loopback(port_);
    write_all(client, cat({kOfferUserPassword, user_password("corvane:90", kSecret), connect_v4(target.port)}));
    ASSERT_EQ(read_some(client, 14), cat({kChosenUserPassword, kAuthOk, reply(0x00)}));
    int server = target.accept_one();
    ASSERT_GE(server, 0);
    std::thread up([&] { send_pattern(client, kSize, 1); });
    std::thread down([&] { send_pattern(server, kSize, 2); });
    bool down_whole = false;
    std::thread down_reader([&] { down_whole = receive_pattern(client, kSize, 2); });
    EXPECT_TRUE(receive_pattern(server, kSize, 1));
    down_reader.join();
    EXPECT_TRUE(down_whole);
    up.join();
    down.join();
    ::close(server);
    ::close(client);
    EXPECT_EQ(read_line(helper_->out()), fmt::format("END 90 {}\n", kSize));
}
