// helper udp driven through its standard input and output against UDP echo
// servers on loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "helper_process.hpp"
#include "udpgw/frame.hpp"

using namespace corvane;
using namespace corvane::udpgw;
using namespace testutil;
using namespace std::chrono_literals;

namespace {

SocketAddr sa(const std::string& text) { return *parse_socket_addr(text); }

// Answers each datagram with the sender's port (2 bytes, big-endian)
// followed by the payload; "big" is answered with `big_size` bytes instead.
class UdpEcho {
public:
    explicit UdpEcho(bool v6 = false, size_t big_size = 65520) : big_size_(big_size) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                           : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        addr_ = SocketAddr(v6 ? IpAddr(boost::asio::ip::address_v6::loopback())
                              : IpAddr(boost::asio::ip::address_v4::loopback()),
                           port);
        thread_ = std::thread([this] { run(); });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    SocketAddr addr() const { return addr_; }
    // Source ports seen, in order of arrival.
    std::vector<uint16_t> sources() {
        std::lock_guard lock(mu_);
        return sources_;
    }

private:
    void run() {
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            uint16_t port = from.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port)
                                                       : ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
            {
                std::lock_guard lock(mu_);
                sources_.push_back(port);
            }
            Bytes out;
            if (n == 3 && std::memcmp(buf.data(), "big", 3) == 0) {
                out.assign(big_size_, 0x5A);
            } else {
                out.resize(2 + n);
                out[0] = static_cast<uint8_t>(port >> 8);
                out[1] = static_cast<uint8_t>(port);
                std::copy(buf.begin(), buf.begin() + n, out.begin() + 2);
            }
            ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    size_t big_size_;
    SocketAddr addr_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<uint16_t> sources_;
};

// Whether a UDP socket can bind 127.0.0.1:`port`; a helper socket bound to
// the unspecified address with that port prevents it.
bool udp_port_free(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class HelperUdp : public ::testing::Test {
protected:
    void SetUp() override {
        helper_ = std::make_unique<Helper>(std::vector<std::string>{"helper", "udp"});
        Bytes hs = read_some(helper_->out(), 10);
        ASSERT_EQ(std::string(hs.begin(), hs.end()), "CORVANE/1\n");
    }
    void send(uint8_t type, uint16_t flow, std::optional<SocketAddr> addr, const std::string& payload) {
        write_all(helper_->in(), encode_frame(type, flow, addr, Bytes(payload.begin(), payload.end())));
    }
    // The next frame on the helper's output, or nullopt after `limit`.
    std::optional<UdpFrame> next_frame(std::chrono::milliseconds limit = 5s) {
        Bytes len = read_some(helper_->out(), 2, limit);
        if (len.size() < 2) return std::nullopt;
        size_t n = (size_t{len[0]} << 8) | len[1];
        Bytes body = read_some(helper_->out(), n, limit);
        if (body.size() != n) return std::nullopt;
        return decode_frame_body(std::move(body));
    }
    // A reply from UdpEcho: the source port it saw and the payload.
    static std::pair<uint16_t, std::string> echoed(const UdpFrame& f) {
        if (f.payload.size() < 2) return {0, ""};
        return {static_cast<uint16_t>((f.payload[0] << 8) | f.payload[1]),
                std::string(f.payload.begin() + 2, f.payload.end())};
    }
    std::unique_ptr<Helper> helper_;
};

}  // namespace

TEST(HelperUdpStart, HandshakeFirstAndCleanEndOnEmptyInput) {
    Helper h({"helper", "udp"});
    // The handshake comes before any input is read.
    Bytes hs = read_some(h.out(), 10);
    EXPECT_EQ(std::string(hs.begin(), hs.end()), "CORVANE/1\n");
    EXPECT_TRUE(h.wait_for_log("INFO corvane::helper: UDP gateway ready"));
    h.child().close_stdin();
    auto st = h.wait_exit();
    EXPECT_TRUE(st.success()) << st.to_string();
    EXPECT_TRUE(read_some(h.out(), 1, 200ms).empty());
}

TEST(HelperUdpStart, UndecodableFrameEndsWithStatusOne) {
    struct Case {
        Bytes wire;
        const char* error;
    } cases[] = {
        {{0x00, 0x01, 0x02}, "Error: short UDP frame"},
        {{0x00, 0x05, 0x02, 0x00, 0x01, 0x03, 0x00}, "Error: unsupported UDP ATYP 3"},
        {{0x00, 0x05, 0x02, 0x00}, "Error: early eof"},  // input ends inside the body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Helper h({"helper", "udp"});
        write_all(h.in(), c.wire);
        h.child().close_stdin();
        auto st = h.wait_exit();
        EXPECT_EQ(st.code, 1) << st.to_string();
        EXPECT_NE(h.stderr_text().find(c.error), std::string::npos) << h.stderr_text();
    }
}

TEST_F(HelperUdp, FlowsGetTheirOwnSocketsAndRepliesComeBack) {
    UdpEcho echo4;
    UdpEcho echo6(true);
    send(kFrameData, 1, echo4.addr(), "one");
    auto r1 = next_frame();
    send(kFrameData, 2, echo4.addr(), "two");
    auto r2 = next_frame();
    send(kFrameData, 3, echo6.addr(), "six");
    auto r3 = next_frame();
    send(kFrameData, 1, echo4.addr(), "");  // an empty datagram is a datagram
    auto r4 = next_frame();
    ASSERT_TRUE(r1 && r2 && r3 && r4);

    EXPECT_EQ(r1->type, kFrameData);
    EXPECT_EQ(r1->flow_id, 1);
    EXPECT_EQ(*r1->addr, echo4.addr());
    EXPECT_EQ(echoed(*r1).second, "one");
    EXPECT_EQ(r2->flow_id, 2);
    EXPECT_EQ(echoed(*r2).second, "two");
    EXPECT_NE(echoed(*r1).first, echoed(*r2).first);  // two flows, two source ports
    EXPECT_EQ(r3->flow_id, 3);
    EXPECT_EQ(*r3->addr, echo6.addr());
    EXPECT_EQ(echoed(*r3).second, "six");
    EXPECT_EQ(r4->flow_id, 1);
    EXPECT_EQ(echoed(*r4), std::make_pair(echoed(*r1).first, std::string()));  // same socket again

    for (auto line : {"DEBUG corvane::helper: UDP flow 1 -> " + echo4.addr().to_string(),
                      "DEBUG corvane::helper: UDP flow 3 -> " + echo6.addr().to_string(),
                      "DEBUG corvane::helper: UDP reply 3 <- " + echo6.addr().to_string() + " (5 bytes)"})
        EXPECT_TRUE(helper_->wait_for_log(line)) << line << "\n" << helper_->stderr_text();
}

// With --max-flows 2, a third flow closes the least recently used one (its
// port is free again), not the one just used; a closed flow's next datagram
// opens a fresh socket.
TEST_F(HelperUdp, AFullTableClosesTheLeastRecentlyUsedFlow) {
    helper_ = std::make_unique<Helper>(std::vector<std::string>{"helper", "udp", "--max-flows", "2"});
    Bytes hs = read_some(helper_->out(), 10);
    ASSERT_EQ(std::string(hs.begin(), hs.end()), "CORVANE/1\n");
    UdpEcho echo;
    auto port_of = [&](uint16_t flow) {
        send(kFrameData, flow, echo.addr(), "x");
        auto r = next_frame();
        return r ? echoed(*r).first : uint16_t{0};
    };
    const uint16_t a = port_of(1), b = port_of(2);
    ASSERT_TRUE(a && b && a != b);
    EXPECT_EQ(port_of(1), a);  // flow 2 is now the least recently used
    const uint16_t c = port_of(3);
    EXPECT_TRUE(c != 0 && c != a);
    EXPECT_TRUE(helper_->wait_for_log("UDP flow 2 closed: 2 flows at most")) << helper_->stderr_text();
    EXPECT_TRUE(udp_port_free(b));
    EXPECT_FALSE(udp_port_free(a));
    EXPECT_EQ(port_of(3), c);
    const uint16_t b2 = port_of(2);  // closes flow 1 in turn
    EXPECT_TRUE(b2 != 0 && b2 != c);
    EXPECT_TRUE(helper_->wait_for_log("UDP flow 1 closed: 2 flows at most")) << helper_->stderr_text();
}

TEST_F(HelperUdp, AFlowKeepsItsFirstDestination) {
    UdpEcho first, second;
    send(kFrameData, 5, first.addr(), "a");
    ASSERT_TRUE(next_frame());
    send(kFrameData, 5, second.addr(), "b");
    auto r = next_frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->addr, first.addr());
    EXPECT_EQ(echoed(*r).second, "b");
    EXPECT_EQ(first.sources().size(), 2u);
    EXPECT_TRUE(second.sources().empty());
}

TEST_F(HelperUdp, CloseForgetsTheFlowAndTheNextDataOpensAFreshSocket) {
    UdpEcho echo;
    send(kFrameData, 9, echo.addr(), "x");
    auto before = next_frame();
    ASSERT_TRUE(before);
    const uint16_t old_port = echoed(*before).first;
    ASSERT_FALSE(udp_port_free(old_port));  // the flow's socket holds it
    send(kFrameClose, 9, std::nullopt, "");
    send(kFrameClose, 42, std::nullopt, "");  // unknown ids are ignored
    send(kFrameData, 9, echo.addr(), "y");
    auto after = next_frame();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->flow_id, 9);
    EXPECT_EQ(echoed(*after).second, "y");
    EXPECT_NE(echoed(*before).first, echoed(*after).first);
    // The flow was opened twice. Standard error is collected by its own
    // reader, which may lag behind the reply on standard output: wait for it.
    const std::string opened = "UDP flow 9 -> " + echo.addr().to_string();
    std::string log;
    for (int i = 0; i < 200; ++i) {
        log = helper_->stderr_text();
        if (log.find(opened) != log.rfind(opened)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(log.find(opened), log.rfind(opened)) << log;

    // The closed flow's socket is gone, so its reply task, which holds it,
    // has ended too: a forgotten but still running flow would keep the port
    // (and a descriptor) for the rest of the helper's life.
    bool freed = false;
    for (int i = 0; i < 200 && !freed; ++i) {
        freed = udp_port_free(old_port);
        if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed) << "port " << old_port << " of the closed flow is still bound";
}

TEST_F(HelperUdp, ConnectFailureDropsTheFrameAndTheNextOneTriesAgain) {
    // Connecting a UDP socket to the broadcast address is refused locally.
    UdpEcho echo;
    send(kFrameData, 4, sa("255.255.255.255:9"), "lost");
    EXPECT_TRUE(helper_->wait_for_log("DEBUG corvane::helper: UDP connect 255.255.255.255:9: "));
    send(kFrameData, 4, echo.addr(), "kept");
    auto r = next_frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(echoed(*r).second, "kept");
}

TEST_F(HelperUdp, ReceiveErrorAndOversizedReplies) {
    // Nothing listens there: the port-unreachable answer ends the reply task.
    const uint16_t port = closed_port();
    const std::string closed = "127.0.0.1:" + std::to_string(port);
    send(kFrameData, 11, sa(closed), "anyone?");
    EXPECT_TRUE(helper_->wait_for_log("DEBUG corvane::helper: UDP recv from " + closed + ": Connection refused"))
        << helper_->stderr_text();

    // A reply that does not fit a frame with an IPv6 address is dropped, and
    // the flow goes on.
    UdpEcho echo6(true);
    send(kFrameData, 12, echo6.addr(), "big");
    EXPECT_TRUE(helper_->wait_for_log("DEBUG corvane::helper: UDP encode: UDP frame is too large (65542 bytes)"))
        << helper_->stderr_text();
    send(kFrameData, 12, echo6.addr(), "after");
    auto r = next_frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(echoed(*r).second, "after");

    // The largest IPv4 datagram (65535 - 20 - 8 bytes) fits.
    UdpEcho echo4(false, 65507);
    send(kFrameData, 13, echo4.addr(), "big");
    auto big = next_frame();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->flow_id, 13);
    EXPECT_EQ(big->payload.size(), 65507u);
}

TEST_F(HelperUdp, ManyFlowsAboveTheSoftDescriptorLimit) {
    // Started with a soft limit of 64 open files, the helper still opens 300
    // sockets, because it raises the limit.
    helper_ = std::make_unique<Helper>(std::vector<std::string>{"helper", "udp"}, "info",
                                       std::vector<std::string>{"prlimit", "--nofile=64:4096", "--"});
    Bytes hs = read_some(helper_->out(), 10);
    ASSERT_EQ(std::string(hs.begin(), hs.end()), "CORVANE/1\n");
    UdpEcho echo;
    const int flows = 300;
    for (int i = 1; i <= flows; ++i) send(kFrameData, static_cast<uint16_t>(i), echo.addr(), std::to_string(i));
    std::set<uint16_t> ids;
    std::set<uint16_t> ports;
    for (int i = 0; i < flows; ++i) {
        auto f = next_frame();
        ASSERT_TRUE(f) << "after " << i << " replies";
        EXPECT_EQ(echoed(*f).second, std::to_string(f->flow_id));
        ids.insert(f->flow_id);
        ports.insert(echoed(*f).first);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(flows));
    EXPECT_EQ(ports.size(), static_cast<size_t>(flows));
    helper_->child().close_stdin();
    EXPECT_TRUE(helper_->wait_exit().success());
}
