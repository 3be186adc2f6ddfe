// Wire formats: round trips with checksums, IPv4 fragments reassembled,
// IPv6 fragment headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/error.hpp"
#include "netstack/echo.hpp"
#include "netstack/reassembly.hpp"
#include "netstack/wire/checksum.hpp"
#include "netstack/wire/tcp.hpp"
#include "netstack/wire/udp.hpp"

using namespace corvane;
using namespace corvane::netstack;
using namespace corvane::netstack::wire;

namespace {

Addr addr(const char* text) { return Addr::from_ip(*parse_ip_addr(text)); }

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

struct Family {
    const char* src;
    const char* dst;
};
const Family kFamilies[] = {{"10.7.0.1", "93.184.216.34"}, {"fd00:7::1", "2001:db8::77"}};

TEST(Wire, TcpRoundTripAndChecksum) {
    for (auto& fam : kFamilies) {
        Addr s = addr(fam.src), d = addr(fam.dst);
        TcpHeader h;
        h.src_port = 443;
        h.dst_port = 50123;
        h.seq = 0xfffffff0;
        h.ack = 77;
        h.flags = tcp_flags::kSyn | tcp_flags::kAck;
        h.window = 4321;
        h.mss = 1460;
        h.wscale = 3;
        auto p1 = bytes(333, 1), p2 = bytes(4, 9);  // odd split across the two pieces
        std::vector<uint8_t> buf(2000);
        size_t n = emit_tcp(buf, s, d, h, p1, p2, 99);
        buf.resize(n);
        auto ip = parse_ip(buf);
        ASSERT_TRUE(ip) << fam.src;
        EXPECT_EQ(ip->src, s);
        EXPECT_EQ(ip->dst, d);
        EXPECT_EQ(ip->protocol, kProtoTcp);
        auto t = parse_tcp(*ip);
        ASSERT_TRUE(t) << fam.src;
        EXPECT_EQ(t->src_port, 443);
        EXPECT_EQ(t->dst_port, 50123);
        EXPECT_EQ(t->seq, 0xfffffff0u);
        EXPECT_EQ(t->ack, 77u);
        EXPECT_EQ(t->window, 4321);
        EXPECT_EQ(t->mss, 1460);
        EXPECT_EQ(t->wscale, std::optional<uint8_t>(3));
        std::vector<uint8_t> got(t->payload.begin(), t->payload.end()), want = p1;
        want.insert(want.end(), p2.begin(), p2.end());
        EXPECT_EQ(got, want);
        // One flipped payload bit fails the checksum.
        buf[n - 5] ^= 0x10;
        auto bad = parse_ip(buf);
        ASSERT_TRUE(bad);
        EXPECT_FALSE(parse_tcp(*bad)) << fam.src;
    }
}

TEST(Wire, UdpRoundTripAndChecksum) {
    for (auto& fam : kFamilies) {
        Addr s = addr(fam.src), d = addr(fam.dst);
        auto payload = bytes(101, 3);
        std::vector<std::vector<uint8_t>> pkts;
        emit_udp(s, d, 5353, 53, payload, 1500, 1,
                 [&](size_t n) {
                     pkts.emplace_back(n);
                     return pkts.back().data();
                 },
                 [&](uint8_t*, size_t n) { pkts.back().resize(n); });
        ASSERT_EQ(pkts.size(), 1u);
        auto ip = parse_ip(pkts[0]);
        ASSERT_TRUE(ip);
        auto u = parse_udp(*ip);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->src_port, 5353);
        EXPECT_EQ(u->dst_port, 53);
        EXPECT_EQ(std::vector<uint8_t>(u->payload.begin(), u->payload.end()), payload);
        pkts[0][pkts[0].size() - 1] ^= 1;
        EXPECT_FALSE(parse_udp(*parse_ip(pkts[0]))) << fam.src;
    }
}

TEST(Wire, IpHeaderChecksumAndLengthsAreChecked) {
    Addr s = addr("10.0.0.1"), d = addr("10.0.0.2");
    std::vector<uint8_t> buf(100);
    write_ipv4_header(buf.data(), s, d, kProtoUdp, 100, 1, 0, false);
    EXPECT_TRUE(parse_ip(buf));
    auto bad = buf;
    bad[8] ^= 1;  // TTL changed, checksum not
    EXPECT_FALSE(parse_ip(bad));
    EXPECT_FALSE(parse_ip(std::span(buf).first(60)));  // shorter than its total length
    EXPECT_FALSE(parse_ip(std::span(buf).first(10)));
}

TEST(Wire, Ipv6ExtensionHeadersAreSkipped) {
    Addr s = addr("fd00::1"), d = addr("fd00::2");
    std::vector<uint8_t> pkt(40 + 8 + 8 + 12);
    // hop-by-hop options (8 bytes, next: destination options), destination options (8, next: UDP)
    write_ipv6_header(pkt.data(), s, d, 0, static_cast<uint16_t>(pkt.size() - 40));
    pkt[40] = 60;
    pkt[41] = 0;
    pkt[48] = kProtoUdp;
    pkt[49] = 0;
    auto payload = bytes(4, 5);
    write_udp_header(&pkt[56], s, d, 1, 2, payload);
    std::copy(payload.begin(), payload.end(), pkt.begin() + 64);
    auto ip = parse_ip(pkt);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->protocol, kProtoUdp);
    EXPECT_TRUE(parse_udp(*ip));
}

TEST(Wire, AdmissionOfAddresses) {
    struct Case {
        const char* a;
        bool ok;
    } cases[] = {{"10.1.2.3", true},    {"0.0.0.0", false},  {"255.255.255.255", false}, {"224.0.0.1", false},
                 {"239.255.255.250", false}, {"240.0.0.1", true}, {"2001:db8::1", true},  {"::", false},
                 {"ff02::1", false},    {"fe80::1", true}};
    for (auto& k : cases) EXPECT_EQ(is_specified_unicast(addr(k.a)), k.ok) << k.a;
}

// A UDP reply larger than the MTU arrives whole through fragmentation.
TEST(Wire, LargeUdpIsFragmentedAndReassembled) {
    Addr s = addr("93.184.216.34"), d = addr("10.7.0.1");
    auto payload = bytes(4000, 11);
    std::vector<std::vector<uint8_t>> pkts;
    auto alloc = [&](size_t n) {
        pkts.emplace_back(n);
        return pkts.back().data();
    };
    auto done = [&](uint8_t*, size_t n) { pkts.back().resize(n); };
    emit_udp(s, d, 53, 40000, payload, 1400, 0x1234, alloc, done);
    ASSERT_EQ(pkts.size(), udp_packet_count(false, payload.size(), 1400));
    ASSERT_EQ(pkts.size(), 3u);
    for (auto& p : pkts) EXPECT_LE(p.size(), 1400u);
    std::mt19937 rng(7);
    std::shuffle(pkts.begin(), pkts.end(), rng);
    Reassembler r;
    std::optional<std::vector<uint8_t>> whole;
    Reassembler::Time t{};
    for (auto& p : pkts) {
        EXPECT_FALSE(whole);
        auto ip = parse_ip(p);
        ASSERT_TRUE(ip && ip->is_fragment());
        whole = r.add(*ip, p, t);
    }
    ASSERT_TRUE(whole);
    auto ip = parse_ip(*whole);
    ASSERT_TRUE(ip && !ip->is_fragment());
    auto u = parse_udp(*ip);
    ASSERT_TRUE(u);
    EXPECT_EQ(std::vector<uint8_t>(u->payload.begin(), u->payload.end()), payload);
    EXPECT_TRUE(r.empty());

    // IPv6: fragment headers; the pieces put together carry a valid datagram.
    Addr s6 = addr("2001:db8::77"), d6 = addr("fd00:7::1");
    pkts.clear();
    emit_udp(s6, d6, 53, 40000, payload, 1280, 0xabcdef, alloc, done);
    ASSERT_EQ(pkts.size(), 4u);
    std::vector<uint8_t> l4;
    for (auto& p : pkts) {
        EXPECT_LE(p.size(), 1280u);
        ASSERT_EQ(p[6], 44);  // fragment header
        uint16_t off = load16(&p[42]) & 0xfff8;
        EXPECT_EQ(load32(&p[44]), 0xabcdefu);
        EXPECT_EQ(off, l4.size());
        l4.insert(l4.end(), p.begin() + 48, p.end());
    }
    // The reassembler puts them together in any order, as for IPv4.
    std::shuffle(pkts.begin(), pkts.end(), rng);
    whole.reset();
    for (auto& p : pkts) {
        EXPECT_FALSE(whole);
        auto ip6 = parse_ip(p);
        ASSERT_TRUE(ip6 && ip6->is_fragment());
        EXPECT_EQ(ip6->ident, 0xabcdefu);
        EXPECT_EQ(ip6->protocol, kProtoUdp);
        whole = r.add(*ip6, p, t);
    }
    ASSERT_TRUE(whole);
    auto ip6 = parse_ip(*whole);
    ASSERT_TRUE(ip6 && !ip6->is_fragment());
    EXPECT_EQ(ip6->src, s6);
    auto u6 = parse_udp(*ip6);
    ASSERT_TRUE(u6);
    EXPECT_EQ(std::vector<uint8_t>(u6->payload.begin(), u6->payload.end()), payload);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(l4.size(), 8 + payload.size());
}

// Exact bytes, written independently of the code (checksums by hand), so
// that a mistake made the same way in emit and parse cannot pass.
TEST(Wire, FixedBytes) {
    // A SYN as Linux sends it: MSS, SACK permitted, timestamps, window scale.
    const std::vector<uint8_t> syn = {
        0x45, 0x00, 0x00, 0x3c, 0xbe, 0xef, 0x40, 0x00, 0x40, 0x06, 0x3b, 0xea, 0x0a, 0x07, 0x00, 0x01,
        0x5d, 0xb8, 0xd8, 0x22, 0xc7, 0x38, 0x01, 0xbb, 0xff, 0xff, 0xff, 0xf0, 0x00, 0x00, 0x00, 0x00,
        0xa0, 0x02, 0xfa, 0xf0, 0x44, 0x47, 0x00, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x07};
    auto ip = parse_ip(syn);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->src, addr("10.7.0.1"));
    EXPECT_EQ(ip->dst, addr("93.184.216.34"));
    EXPECT_EQ(ip->ident, 0xbeef);
    EXPECT_FALSE(ip->is_fragment());  // DF only
    auto t = parse_tcp(*ip);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->src_port, 51000);
    EXPECT_EQ(t->dst_port, 443);
    EXPECT_EQ(t->seq, 0xfffffff0u);
    EXPECT_EQ(t->flags, tcp_flags::kSyn);
    EXPECT_EQ(t->window, 64240);
    EXPECT_EQ(t->mss, std::optional<uint16_t>(1460));
    EXPECT_EQ(t->wscale, std::optional<uint8_t>(7));
    EXPECT_TRUE(t->sack_permitted);
    EXPECT_TRUE(t->payload.empty());

    // Our SYN-ACK: MSS 1460, NOP, window scale 7.
    TcpHeader h;
    h.src_port = 80;
    h.dst_port = 40000;
    h.seq = 0x01020304;
    h.ack = 0x0a0b0c0d;
    h.flags = tcp_flags::kSyn | tcp_flags::kAck;
    h.window = 65535;
    h.mss = 1460;
    h.wscale = 7;
    std::vector<uint8_t> out(tcp_packet_size(false, 0));
    out.resize(emit_tcp(out, addr("10.0.0.2"), addr("10.0.0.1"), h, {}, {}, 1));
    const std::vector<uint8_t> synack = {
        0x45, 0x00, 0x00, 0x30, 0x00, 0x01, 0x00, 0x00, 0x40, 0x06, 0x66, 0xc5, 0x0a, 0x00, 0x00, 0x02,
        0x0a, 0x00, 0x00, 0x01, 0x00, 0x50, 0x9c, 0x40, 0x01, 0x02, 0x03, 0x04, 0x0a, 0x0b, 0x0c, 0x0d,
        0x70, 0x12, 0xff, 0xff, 0xb9, 0x57, 0x00, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x01, 0x03, 0x03, 0x07};
    EXPECT_EQ(out, synack);
    std::vector<uint8_t> small(synack.size() - 1);
    EXPECT_THROW(emit_tcp(small, addr("10.0.0.2"), addr("10.0.0.1"), h, {}, {}, 1), corvane::Error);

    // A UDP datagram whose checksum computes to 0: it goes as 0xffff (0
    // means "no checksum", and IPv6 receivers drop it), and parses back.
    const std::vector<uint8_t> payload = {0x4f, 0x62};
    uint8_t udp[kUdpHeaderLen];
    write_udp_header(udp, addr("10.0.0.1"), addr("10.0.0.2"), 53, 40000, payload);
    const std::vector<uint8_t> want = {0x00, 0x35, 0x9c, 0x40, 0x00, 0x0a, 0xff, 0xff};
    EXPECT_EQ(std::vector<uint8_t>(udp, udp + kUdpHeaderLen), want);
    // IPv6 addresses with the same sum as the IPv4 ones (a:1:: and a:2::)
    // give the same zero sum through the IPv6 pseudo header.
    for (bool v6 : {false, true}) {
        const char* pair = v6 ? "v6" : "v4";
        Addr s = addr(v6 ? "a00:1::" : "10.0.0.1"), d = addr(v6 ? "a00:2::" : "10.0.0.2");
        std::vector<uint8_t> pkt;
        emit_udp(s, d, 53, 40000, payload, 1500, 1,
                 [&](size_t n) {
                     pkt.resize(n);
                     return pkt.data();
                 },
                 [](uint8_t*, size_t) {});
        size_t off = ip_header_len(v6);
        EXPECT_EQ(load16(&pkt[off + 6]), 0xffff) << pair;
        auto ip2 = parse_ip(pkt);
        ASSERT_TRUE(ip2) << pair;
        EXPECT_TRUE(parse_udp(*ip2)) << pair;
    }
}

// The IPv4 fragments of one UDP datagram of `size` payload bytes.
std::vector<std::vector<uint8_t>> fragments(uint16_t ident, size_t size, size_t mtu = 1500) {
    std::vector<std::vector<uint8_t>> pkts;
    emit_udp(addr("93.184.216.34"), addr("10.7.0.1"), 53, 40000, bytes(size, static_cast<uint8_t>(ident)), mtu,
             ident,
             [&](size_t n) {
                 pkts.emplace_back(n);
                 return pkts.back().data();
             },
             [&](uint8_t*, size_t n) { pkts.back().resize(n); });
    return pkts;
}

std::optional<std::vector<uint8_t>> add(Reassembler& r, const std::vector<uint8_t>& p, Reassembler::Time t) {
    auto ip = parse_ip(p);
    EXPECT_TRUE(ip && ip->is_fragment());
    return r.add(*ip, p, t);
}

// Several datagrams in flight at once, driven to each limit: the oldest
// goes when a new one exceeds the count or the bytes, and every datagram
// expires 15 s after its first fragment, while the others carry on.
TEST(Wire, ReassemblyLimitsWithSeveralDatagramsInFlight) {
    using std::chrono::seconds;
    Reassembler::Time t{};
    {  // Count: 64 in progress; the 65th pushes out the first and completes.
        Reassembler r;
        const uint16_t n = static_cast<uint16_t>(Reassembler::Limits{}.max_datagrams) + 1;
        std::vector<std::vector<std::vector<uint8_t>>> dgrams;
        for (uint16_t id = 1; id <= n; ++id) {
            dgrams.push_back(fragments(id, 2000));
            EXPECT_FALSE(add(r, dgrams.back()[0], t));
        }
        EXPECT_TRUE(add(r, dgrams[n - 1][1], t)) << "the newest completes";
        EXPECT_FALSE(add(r, dgrams[0][1], t)) << "the oldest was dropped";
        EXPECT_TRUE(add(r, dgrams[1][1], t)) << "the second oldest stayed";
    }
    {  // Bytes: two of 3000 do not fit in 5000; the older goes.
        Reassembler r({.max_datagrams = 64, .max_bytes = 5000, .timeout = seconds(15)});
        auto a = fragments(1, 3000), b = fragments(2, 3000);
        EXPECT_FALSE(add(r, a.back(), t));  // the last piece: all 3008 bytes are reserved
        EXPECT_FALSE(add(r, b.back(), t));
        EXPECT_FALSE(add(r, b[0], t));
        EXPECT_TRUE(add(r, b[1], t));
        EXPECT_TRUE(r.empty());
        EXPECT_FALSE(add(r, a[0], t)) << "the first was dropped for the second";
        // Completed datagrams give their bytes back: many in a row all pass.
        Reassembler r2({.max_datagrams = 64, .max_bytes = 5000, .timeout = seconds(15)});
        for (uint16_t id = 1; id <= 20; ++id) {
            auto f = fragments(id, 3000);
            std::optional<std::vector<uint8_t>> whole;
            for (auto& p : f) whole = add(r2, p, t);
            EXPECT_TRUE(whole) << "datagram " << id;
        }
        // One datagram larger than the whole budget is refused.
        auto big = fragments(99, 6000);
        for (auto& p : big) EXPECT_FALSE(add(r2, p, t));
    }
    {  // Time: each datagram has 15 s from its own first fragment.
        Reassembler r;
        auto a = fragments(1, 3000), b = fragments(2, 3000);
        add(r, a[0], t);
        add(r, b[0], t + seconds(10));
        r.expire(t + seconds(15));
        EXPECT_FALSE(add(r, a[1], t + seconds(15)));
        EXPECT_FALSE(add(r, a[2], t + seconds(15)));
        add(r, b[1], t + seconds(15));
        EXPECT_TRUE(add(r, b[2], t + seconds(16)));
        EXPECT_FALSE(r.empty()) << "a's late pieces started a new, incomplete entry";
        r.expire(t + seconds(31));
        EXPECT_TRUE(r.empty());
    }
}

// Fragments without payload (an empty first one, an empty middle one) are
// taken and change nothing.
TEST(Wire, EmptyFragmentsAreHarmless) {
    auto f = fragments(7, 3000);
    auto empty_at = [&](uint16_t offset, bool more) {
        std::vector<uint8_t> p(kIpv4HeaderLen);
        write_ipv4_header(p.data(), addr("93.184.216.34"), addr("10.7.0.1"), kProtoUdp, kIpv4HeaderLen, 7, offset,
                          more);
        return p;
    };
    Reassembler r;
    Reassembler::Time t{};
    EXPECT_FALSE(add(r, empty_at(0, true), t));
    EXPECT_FALSE(add(r, empty_at(1480, true), t));
    std::optional<std::vector<uint8_t>> whole;
    for (auto& p : f) whole = add(r, p, t);
    ASSERT_TRUE(whole);
    auto u = parse_udp(*parse_ip(*whole));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->payload.size(), 3000u);
}

}  // namespace

// Echo requests are taken only with a valid checksum (ICMPv6's covers the
// pseudo header); replies carry the identifier, sequence and data back with
// a checksum of their own.
TEST(Wire, EchoRequestsAndReplies) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const Addr app = Addr::from_ip(*parse_ip_addr(v6 ? "fd00:7::1" : "10.7.0.1"));
        const Addr remote = Addr::from_ip(*parse_ip_addr(v6 ? "2001:db8::2" : "192.0.2.2"));
        const std::vector<uint8_t> seq_and_data{0x00, 0x05, 'p', 'i', 'n', 'g', '!'};
        // A request: a reply from the application turned around.
        std::vector<uint8_t> pkt(echo_reply_len(v6, seq_and_data.size()));
        write_echo_reply(pkt.data(), app, remote, 0x1234, seq_and_data, 1);
        uint8_t* m = pkt.data() + ip_header_len(v6);
        const size_t mlen = pkt.size() - ip_header_len(v6);
        m[0] = v6 ? kIcmpV6EchoRequest : kIcmpEchoRequest;
        store16(m + 2, 0);
        uint64_t start = v6 ? pseudo_sum(app.data(), remote.data(), 16, kProtoIcmpV6, mlen) : 0;
        store16(m + 2, finish(sum_bytes(m, mlen, start)));
        auto ip = parse_ip(pkt);
        ASSERT_TRUE(ip);
        auto req = parse_echo_request(*ip);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->ident, 0x1234);
        EXPECT_EQ(std::vector<uint8_t>(req->seq_and_data.begin(), req->seq_and_data.end()), seq_and_data);
        // A flipped data bit, or a reply, is not a request.
        pkt.back() ^= 1;
        EXPECT_FALSE(parse_echo_request(*parse_ip(pkt)));
        pkt.back() ^= 1;
        m[0] = v6 ? kIcmpV6EchoReply : kIcmpEchoReply;
        EXPECT_FALSE(parse_echo_request(*parse_ip(pkt)));

        // The reply as the stack writes it.
        std::vector<uint8_t> reply(echo_reply_len(v6, seq_and_data.size()));
        write_echo_reply(reply.data(), remote, app, 0x1234, seq_and_data, 2);
        auto rip = parse_ip(reply);
        ASSERT_TRUE(rip);
        EXPECT_EQ(rip->src, remote);
        EXPECT_EQ(rip->protocol, v6 ? kProtoIcmpV6 : kProtoIcmp);
        const auto& r = rip->payload;
        ASSERT_EQ(r.size(), 6 + seq_and_data.size());
        EXPECT_EQ(r[0], v6 ? kIcmpV6EchoReply : kIcmpEchoReply);
        EXPECT_EQ(load16(r.data() + 4), 0x1234);
        EXPECT_TRUE(std::equal(seq_and_data.begin(), seq_and_data.end(), r.begin() + 6));
        uint64_t rstart = v6 ? pseudo_sum(remote.data(), app.data(), 16, kProtoIcmpV6, r.size()) : 0;
        EXPECT_EQ(fold(sum_bytes(r.data(), r.size(), rstart)), 0xffff);
    }
}
