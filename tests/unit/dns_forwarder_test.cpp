// The DNS forwarder against stand-in upstream servers on loopback: which
// group a name goes to, ids of its own on the way out and the client's on
// the way back, answers that do not match, a silent server, SERVFAIL, and a
// truncated answer asked again over TCP.
#include "host/dns_forwarder.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/thread.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using Msg = std::vector<uint8_t>;

namespace {

Msg query(const std::string& name, uint16_t id, std::optional<uint16_t> edns = std::nullopt, uint16_t type = 1) {
    Msg m{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0,
          static_cast<uint8_t>(edns ? 1 : 0)};
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    m.insert(m.end(), {0, 0, static_cast<uint8_t>(type), 0, 1});
    if (edns) m.insert(m.end(), {0, 0, 41, static_cast<uint8_t>(*edns >> 8), static_cast<uint8_t>(*edns), 0, 0, 0, 0, 0, 0});
    return m;
}

// An answer to `q` with one A record (the address's last byte is `tag`) and
// `padding` bytes of a TXT record, or with only the TC bit.
Msg answer(const Msg& q, uint8_t tag, size_t padding = 0, bool tc = false) {
    size_t qend = *dns_wire::question_end(q);
    Msg a(q.begin(), q.begin() + qend);
    a[2] = 0x81 | (tc ? 0x02 : 0);
    a[3] = 0x80;
    a[11] = 0;
    if (tc) return a;
    a[7] = padding ? 2 : 1;
    a.insert(a.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, tag});
    for (size_t left = padding; left;) {
        size_t n = std::min<size_t>(left, 255);
        a.insert(a.end(), {0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, static_cast<uint8_t>(n + 1), static_cast<uint8_t>(n)});
        a.insert(a.end(), n, 'x');
        left -= n;
        if (left) a[7]++;
    }
    return a;
}

uint8_t tag_of(const Msg& a) {
    size_t qend = *dns_wire::question_end(a);
    return a.size() >= qend + 16 ? a[qend + 15] : 0;
}

int bound_socket(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (type == SOCK_STREAM) ::listen(fd, 8);
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A stand-in DNS server on 127.0.0.1 (UDP and TCP on one port): `udp` and
// `tcp` say what to send back for each query (nothing: stay silent). It
// records every query it gets.
class Upstream {
public:
    using Reply = std::function<std::vector<Msg>(const Msg&)>;
    Upstream(Reply udp, Reply tcp = {}) : udp_(std::move(udp)), tcp_(std::move(tcp)) {
        // A UDP port whose TCP twin is free as well (other programs on this
        // machine hold TCP ports of their own).
        for (int attempt = 0; attempt < 100; ++attempt) {
            u_ = bound_socket(SOCK_DGRAM);
            port_ = port_of(u_);
            t_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port_);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(t_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
            ::close(t_);
            ::close(u_);
            t_ = u_ = -1;
        }
        EXPECT_GE(t_, 0) << "no UDP port with a free TCP twin";
        ::listen(t_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~Upstream() {
        stop_ = true;
        thread_.join();
        ::close(u_);
        ::close(t_);
    }
    DnsUpstream addr() const { return {SocketAddr(*parse_ip_addr("127.0.0.1"), port_), std::nullopt}; }
    std::vector<Msg> seen() {
        std::lock_guard l(mu_);
        return seen_;
    }
    std::vector<Msg> seen_tcp() {
        std::lock_guard l(mu_);
        return seen_tcp_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p[2] = {{u_, POLLIN, 0}, {t_, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                Msg buf(65535);
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(u_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                buf.resize(n);
                {
                    std::lock_guard l(mu_);
                    seen_.push_back(buf);
                }
                for (const Msg& a : udp_(buf))
                    ::sendto(u_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
            if (p[1].revents & POLLIN) serve_tcp(::accept4(t_, nullptr, nullptr, SOCK_CLOEXEC));
        }
    }
    void serve_tcp(int c) {
        uint8_t len[2];
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::recv(c, len, 2, MSG_WAITALL) == 2) {
            Msg q(len[0] << 8 | len[1]);
            if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
                {
                    std::lock_guard l(mu_);
                    seen_tcp_.push_back(q);
                }
                for (const Msg& a : tcp_ ? tcp_(q) : std::vector<Msg>{}) {
                    uint8_t l2[2] = {static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
                    ::send(c, l2, 2, MSG_NOSIGNAL);
                    ::send(c, a.data(), a.size(), MSG_NOSIGNAL);
                }
            }
        }
        ::close(c);
    }

    Reply udp_, tcp_;
    int u_ = -1, t_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Msg> seen_, seen_tcp_;
    std::thread thread_;
};

Upstream::Reply answering(uint8_t tag) {
    return [tag](const Msg& q) { return std::vector<Msg>{answer(q, tag)}; };
}
Upstream::Reply silent() {
    return [](const Msg&) { return std::vector<Msg>{}; };
}

boost::asio::any_io_executor forwarder_context() {
    static boost::asio::io_context& ctx = start_context_threads(1);
    return ctx.get_executor();
}

std::unique_ptr<DnsForwarder> start(std::vector<DnsUpstream> tunnel, std::vector<DnsUpstream> host) {
    DnsForwarderPlan plan;
    plan.listen = SocketAddr(*parse_ip_addr("127.0.0.1"), 0);
    plan.domains = {"corp.example", "10.in-addr.arpa"};
    plan.tunnel.servers = std::move(tunnel);
    plan.host.servers = std::move(host);
    plan.udp_limit = 300ms;
    plan.tcp_limit = 1s;
    return DnsForwarder::start(plan, forwarder_context());
}

// One query to the forwarder over UDP; its answer (empty: none within 3 s).
Msg ask(const DnsForwarder& f, const Msg& q) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto ep = f.udp_endpoint().udp();
    ::sendto(fd, q.data(), q.size(), 0, ep.data(), ep.size());
    Msg buf(65535);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ::close(fd);
    buf.resize(n > 0 ? n : 0);
    return buf;
}

Msg ask_tcp(const DnsForwarder& f, const Msg& q) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto ep = f.tcp_endpoint().tcp();
    if (::connect(fd, ep.data(), ep.size()) != 0) return {};
    uint8_t len[2] = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
    ::send(fd, len, 2, MSG_NOSIGNAL);
    ::send(fd, q.data(), q.size(), MSG_NOSIGNAL);
    Msg a;
    if (::recv(fd, len, 2, MSG_WAITALL) == 2) {
        a.resize(len[0] << 8 | len[1]);
        if (::recv(fd, a.data(), a.size(), MSG_WAITALL) != static_cast<ssize_t>(a.size())) a.clear();
    }
    ::close(fd);
    return a;
}

}  // namespace

TEST(DnsWire, QuestionNameAndUdpLimit) {
    EXPECT_EQ(dns_wire::question_name(query("WWW.Corp.Example", 1)), "www.corp.example");
    EXPECT_EQ(dns_wire::question_name(query("", 1)), "");
    // One label "a.b".
    EXPECT_EQ(dns_wire::question_name(Msg{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 1, 0, 1}),
              "a\\.b");
    Msg two = query("x.org", 1);
    two[5] = 2;
    Msg pointer{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1};
    Msg cut = query("x.org", 1);
    cut.resize(cut.size() - 2);
    for (const Msg& bad : {two, pointer, cut, Msg{0, 1, 2}}) EXPECT_EQ(dns_wire::question_name(bad), std::nullopt);

    EXPECT_EQ(dns_wire::udp_limit(query("x.org", 1)), 512u);
    EXPECT_EQ(dns_wire::udp_limit(query("x.org", 1, 1232)), 1232u);
    EXPECT_EQ(dns_wire::udp_limit(query("x.org", 1, 100)), 512u);
}

TEST(DnsForwarder, NamesInTheDomainsAndBelowThem) {
    const std::vector<std::string> d{"corp.example", "10.in-addr.arpa"};
    struct {
        const char* name;
        bool in;
    } cases[] = {
        {"corp.example", true},         {"www.corp.example", true}, {"a.b.corp.example", true},
        {"5.0.0.10.in-addr.arpa", true}, {"xcorp.example", false},   {"example", false},
        {"corp.example.org", false},     {"", false},                {"a\\.corp.example", false},
        {"a\\\\.corp.example", true},
    };
    for (const auto& c : cases) EXPECT_EQ(name_in_domains(c.name, d), c.in) << c.name;
}

// Names by domain go to their group; each upstream query has an id of its
// own, and the client gets its own id back.
TEST(DnsForwarder, RoutesByNameWithIdsOfItsOwn) {
    Upstream tunnel(answering(1)), host(answering(2));
    auto f = start({tunnel.addr()}, {host.addr()});
    struct {
        const char* name;
        uint8_t tag;
    } cases[] = {{"www.corp.example", 1}, {"WWW.CORP.EXAMPLE", 1}, {"7.1.0.10.in-addr.arpa", 1},
                 {"www.example.org", 2},  {"corp.example.org", 2}};
    for (const auto& c : cases) {
        Msg a = ask(*f, query(c.name, 0x1234));
        ASSERT_FALSE(a.empty()) << c.name;
        EXPECT_EQ(dns_wire::id(a), 0x1234) << c.name;
        EXPECT_EQ(tag_of(a), c.tag) << c.name;
    }
    auto seen = tunnel.seen();
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(host.seen().size(), 2u);
    // A fresh id for each query (three of the same client id never all
    // come out as it: one in 2^48).
    EXPECT_FALSE(dns_wire::id(seen[0]) == 0x1234 && dns_wire::id(seen[1]) == 0x1234 && dns_wire::id(seen[2]) == 0x1234);
    EXPECT_EQ(dns_wire::question_name(seen[1]), "www.corp.example");
}

// An answer with another id (one that guesses the client's, say) or for
// another question is not taken; the matching one that follows is.
TEST(DnsForwarder, TakesOnlyTheAnswerToItsOwnQuery) {
    Upstream tunnel([](const Msg& q) {
        // The client's own id (another one, should the upstream id be it).
        Msg spoof = answer(q, 66);
        spoof[0] = 0x12, spoof[1] = dns_wire::id(q) == 0x1234 ? 0x35 : 0x34;
        Msg other = answer(query("evil.corp.example", dns_wire::id(q)), 67);
        return std::vector<Msg>{spoof, other, answer(q, 1)};
    });
    Upstream host(answering(2));
    auto f = start({tunnel.addr()}, {host.addr()});
    Msg a = ask(*f, query("www.corp.example", 0x1234));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(tag_of(a), 1);
}

// A silent server gives way to the next within the time limit; the one that
// answered is asked first afterwards. No server answering: SERVFAIL.
TEST(DnsForwarder, SilentServerGivesWayAndNoAnswerIsServfail) {
    Upstream quiet(silent()), good(answering(1)), host(answering(2));
    auto f = start({quiet.addr(), good.addr()}, {host.addr()});
    auto t0 = std::chrono::steady_clock::now();
    Msg a = ask(*f, query("a.corp.example", 7));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(tag_of(a), 1);
    a = ask(*f, query("b.corp.example", 8));
    EXPECT_EQ(tag_of(a), 1);
    EXPECT_EQ(quiet.seen().size(), 1u);
    EXPECT_EQ(good.seen().size(), 2u);

    Upstream quiet2(silent());
    auto g = start({quiet.addr(), quiet2.addr()}, {host.addr()});
    a = ask(*g, query("c.corp.example", 9));
    ASSERT_GE(a.size(), 12u);
    EXPECT_EQ(dns_wire::id(a), 9);
    EXPECT_EQ(a[3] & 0x0f, 2) << "SERVFAIL";
    EXPECT_EQ(dns_wire::question_name(a), "c.corp.example");
    EXPECT_EQ(quiet2.seen().size(), 1u);
}

// A truncated answer is asked again over TCP from the same server: handed
// on whole when the client takes that much over UDP, else truncated (and
// the client's own TCP query is served).
TEST(DnsForwarder, TruncatedAnswerIsAskedAgainOverTcp) {
    Upstream other(answering(9));
    Upstream big([](const Msg& q) { return std::vector<Msg>{answer(q, 1, 0, true)}; },
                 [](const Msg& q) { return std::vector<Msg>{answer(q, 1, 900)}; });
    Upstream host(answering(2));
    auto f = start({big.addr(), other.addr()}, {host.addr()});

    Msg a = ask(*f, query("big.corp.example", 21, 4096, 16));
    EXPECT_FALSE(dns_wire::truncated(a));
    EXPECT_GT(a.size(), 900u);
    EXPECT_EQ(dns_wire::id(a), 21);
    EXPECT_EQ(big.seen_tcp().size(), 1u);

    a = ask(*f, query("big.corp.example", 22));  // no EDNS: 512 bytes at most
    EXPECT_TRUE(dns_wire::truncated(a));
    EXPECT_LE(a.size(), 512u);
    a = ask_tcp(*f, query("big.corp.example", 23));
    EXPECT_GT(a.size(), 900u);
    EXPECT_EQ(dns_wire::id(a), 23);
    EXPECT_EQ(big.seen_tcp().size(), 3u);
    EXPECT_TRUE(other.seen().empty() && other.seen_tcp().empty()) << "the same server is asked again";
}

TEST(DnsForwarder, PlanFromTheResolverFileAndTheRoutes) {
    EXPECT_EQ(resolver_nameservers("# x\nnameserver 192.168.1.1\n nameserver\tfe80::1%eth0\nnameservers 9.9.9.9\n"
                                   "nameserver 8.8.8.8\nnameserver 1.1.1.1\n"),
              (std::vector<IpAddr>{*parse_ip_addr("192.168.1.1"), *parse_ip_addr("fe80::1"),
                                   *parse_ip_addr("8.8.8.8")}));
    const std::string routes = R"([
        {"dst":"default","gateway":"192.168.1.254","dev":"wlan0","metric":600,"flags":[]},
        {"dst":"default","dev":"tun9","metric":1,"flags":[]},
        {"dst":"0.0.0.0/1","dev":"tun9","flags":[]},
        {"type":"blackhole","dst":"0.0.0.0/1","metric":1,"flags":[]},
        {"dst":"192.168.1.0/24","dev":"wlan0","protocol":"kernel","scope":"link","flags":[]},
        {"dst":"10.1.0.0/16","dev":"eth1","metric":5,"flags":[]},
        {"dst":"10.1.0.0/16","dev":"eth2","metric":3,"flags":[]},
        {"dst":"10.1.2.3","gateway":"10.1.0.1","dev":"eth1","flags":[]}])";
    struct {
        const char* addr;
        std::optional<std::string> dev;
    } cases[] = {{"192.168.1.1", "wlan0"}, {"8.8.8.8", "wlan0"}, {"10.1.9.9", "eth2"},
                 {"10.1.2.3", "eth1"}};
    for (const auto& c : cases) EXPECT_EQ(device_outside_tun(*parse_ip_addr(c.addr), "tun9", routes), c.dev) << c.addr;
    // Only the TUN reaches it: no device to bind to.
    EXPECT_EQ(device_outside_tun(*parse_ip_addr("10.2.0.1"), "tun9", R"([{"dst":"10.2.0.0/16","dev":"tun9"}])"),
              std::nullopt);
}
