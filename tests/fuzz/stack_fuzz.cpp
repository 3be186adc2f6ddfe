// The stack fed a sequence of packets and application calls cut from the
// input, with time advancing between them and its output drained after each.
// Segments of the few flows the input drives are built here with valid
// checksums and acknowledgement numbers relative to the stack's own initial
// sequence number, so that the state machine goes deep; raw packets go in as
// they are. Every packet the stack emits is checked: it parses, its
// checksums verify, it fits the MTU, and it never acknowledges data beyond
// what the flow's peer has sent.
#include <boost/asio/io_context.hpp>

#include "fuzz_input.hpp"
#include "netstack/interface.hpp"
#include "netstack/wire/checksum.hpp"
#include "netstack/wire/tcp.hpp"
#include "netstack/wire/udp.hpp"

using namespace corvane;
using namespace corvane::netstack;
using namespace corvane::netstack::wire::tcp_flags;

namespace {

constexpr uint16_t kMtus[] = {576, 1280, 1500, 9000};
constexpr uint16_t kFlowPort = 40000;  // the driven flows use 40000..40003
constexpr uint16_t kFlows = 4;
constexpr uint32_t kSeqSpan = 1u << 24;  // peer sequence offsets stay within this of the base

wire::Addr address(bool v6, uint8_t last) {
    wire::Addr a;
    a.v6 = v6;
    if (v6) {
        a.bytes[0] = 0xfd;
        a.bytes[15] = last;
    } else {
        a.bytes[0] = 10;
        a.bytes[3] = last;
    }
    return a;
}

// What the driver knows of one flow: the peer's first sequence number, the
// furthest byte it has sent, and the stack's initial sequence number.
struct Flow {
    uint32_t base = 0;
    uint32_t sent_end = 0;  // offset from base of the end of everything sent
    bool started = false;
    std::optional<uint32_t> iss;
};

struct Driver {
    boost::asio::io_context io;
    uint16_t mtu;
    std::shared_ptr<detail::Interface> core;
    std::vector<std::shared_ptr<detail::ConnEntry>> accepted;
    tcp::Time now{};
    Flow flows[2][kFlows];
    std::vector<uint8_t> buf = std::vector<uint8_t>(70000);

    explicit Driver(uint16_t m) : mtu(m) {
        core = std::make_shared<detail::Interface>(io.get_executor(), StackSettings{mtu, true});
    }

    Flow* flow_of(const wire::Addr& app, uint16_t port) {
        if (port < kFlowPort || port >= kFlowPort + kFlows) return nullptr;
        return &flows[app.v6][port - kFlowPort];
    }

    void tcp_segment(fuzz::Input& in) {
        uint8_t which = in.u8();
        bool v6 = which & 4;
        uint16_t port = static_cast<uint16_t>(kFlowPort + which % kFlows);
        Flow& f = flows[v6][which % kFlows];
        wire::TcpHeader h;
        h.src_port = port;
        h.dst_port = 80;
        h.flags = in.u8() & (kFin | kSyn | kRst | kPsh | kAck);
        if (!f.started) {
            f.started = true;
            f.base = in.u32();
        }
        uint32_t off = in.u32() % kSeqSpan;
        h.seq = f.base + off;
        h.ack = f.iss.value_or(0) + in.u32();
        h.window = in.u16();
        if (in.flag()) {
            h.mss = in.u16();
            h.wscale = static_cast<uint8_t>(in.u8() % 16);
        }
        size_t len = in.u16() % 4096;
        std::vector<uint8_t> payload(len, 'p');
        uint32_t end = off + static_cast<uint32_t>(len) + ((h.flags & kSyn) ? 1 : 0) + ((h.flags & kFin) ? 1 : 0);
        if (end > f.sent_end) f.sent_end = end;
        size_t n = wire::emit_tcp(buf, address(v6, 1), address(v6, 2), h, payload, {}, 1);
        core->input({buf.data(), n}, now);
    }

    void raw_packet(fuzz::Input& in) {
        auto b = in.bytes(in.u16() % 4096);
        std::vector<uint8_t> raw(b.begin(), b.end());
        // Raw TCP on a driven flow would break what the driver knows of it.
        if (auto ip = wire::parse_ip(raw); ip && ip->protocol == wire::kProtoTcp && ip->payload.size() >= 2 &&
                                           flow_of(ip->src, wire::load16(ip->payload.data())))
            return;
        core->input(raw, now, in.flag());
    }

    void udp_datagram(fuzz::Input& in) {
        bool v6 = in.flag();
        size_t len = in.u16() % 20000;
        uint8_t drop = in.u8();  // fragments to leave out, by position
        std::vector<uint8_t> payload(len, 'u');
        std::vector<std::vector<uint8_t>> pkts;
        wire::emit_udp(address(v6, 1), address(v6, 2), 5353, 53, payload, mtu, in.u16(),
                       [&](size_t need) {
                           pkts.emplace_back(need);
                           return pkts.back().data();
                       },
                       [&](uint8_t*, size_t n) { pkts.back().resize(n); });
        bool reverse = in.flag();
        for (size_t i = 0; i < pkts.size(); ++i) {
            size_t k = reverse ? pkts.size() - 1 - i : i;
            if (i < 8 && (drop >> i & 1)) continue;
            core->input(pkts[k], now);
        }
        if (in.flag())  // the UDP socket reads them
            while (core->take_datagram()) {
            }
    }

    void udp_reply(fuzz::Input& in) {
        bool v6 = in.flag();
        std::vector<uint8_t> payload(in.u16() % 20000, 'r');
        core->emit_udp(address(v6, 2), 53, address(v6, 1), 5353, payload);
    }

    void application(fuzz::Input& in) {
        uint8_t op = in.u8();
        uint16_t n = in.u16();
        while (auto e = core->take_accepted()) accepted.push_back(std::move(e));
        if (accepted.empty()) return;
        auto& e = accepted[op / 8 % accepted.size()];
        auto& c = e->conn;
        switch (op % 6) {
        case 0: {
            std::vector<uint8_t> out(n);
            c.read(out);
            break;
        }
        case 1: {
            std::vector<uint8_t> data(n, 'w');
            c.write(data);
            break;
        }
        case 2: c.shutdown_write(); break;
        case 3: c.close(); break;
        case 4: c.abort(); break;
        case 5: c.trim(); break;
        }
        core->service(e, now);
    }

    void check_output() {
        auto pkts = core->take_output();
        for (auto& p : pkts) {
            std::span<const uint8_t> bytes(p.data.get(), p.len);
            FUZZ_CHECK(p.len <= mtu);
            auto ip = wire::parse_ip(bytes);
            if (!ip) {
                // An IPv6 fragment (refused by the parser, which takes atomic ones only).
                FUZZ_CHECK(p.len >= wire::kIpv6HeaderLen && bytes[0] >> 4 == 6 && bytes[6] == 44);
                continue;
            }
            if (ip->is_fragment()) continue;
            if (ip->protocol == wire::kProtoUdp) {
                FUZZ_CHECK(wire::parse_udp(*ip));
                continue;
            }
            FUZZ_CHECK(ip->protocol == wire::kProtoTcp);
            auto t = wire::parse_tcp(*ip);
            FUZZ_CHECK(t);
            Flow* f = flow_of(ip->dst, t->dst_port);
            if (!f || !f->started) continue;
            if ((t->flags & (kSyn | kAck)) == (kSyn | kAck)) f->iss = t->seq;
            if (t->flags & kAck) FUZZ_CHECK(t->ack - f->base <= f->sent_end);
        }
        core->recycle(pkts);
        // Buffers stay within their capacities (262144 each way, the held ranges).
        for (auto& e : accepted)
            FUZZ_CHECK(e->conn.memory() <= 2 * 262144 + 2 * limits::kMaxHeldRanges * 8);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Driver d(kMtus[in.u8() % 4]);
    while (!in.empty()) {
        switch (in.u8() % 6) {
        case 0: d.tcp_segment(in); break;
        case 1: d.raw_packet(in); break;
        case 2: d.udp_datagram(in); break;
        case 3: d.udp_reply(in); break;
        case 4: d.application(in); break;
        case 5:
            d.now += std::chrono::milliseconds(in.u16());
            d.core->tick(d.now);
            break;
        }
        d.core->flush(d.now);
        d.check_output();
    }
    d.core->stop();
    return 0;
}
