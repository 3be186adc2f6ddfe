// The stack fed a sequence of packets and application calls cut from the
// input, with time advancing between them and its output drained after each
// (unless the input stalls the device, so that the output queue fills).
// Segments of the few flows the input drives are built here with valid
// checksums and acknowledgement numbers relative to the stack's own initial
// sequence number, so that the state machine goes deep; raw packets, ICMP
// echo requests, IPv4 packets with options go in as well. The first byte
// picks the MTU, the offload (virtio-net header) mode, UDP off and the
// deferred handshake (the application is handed a connection at its SYN and
// establishes it before its first read or write, or refuses it with a close
// or abort; the SYN-ACK must wait for that).
//
// The peer's bytes are a function of their sequence number and the
// application's a function of their offset in its stream, so that what
// arrives can be checked without keeping it. Checked after every step:
// - every packet parses, its checksums verify (offload: the IP header's),
//   it fits the MTU (offload: 64 KiB), and a SYN-ACK's MSS fits the MTU;
// - the bytes an application reads are the peer's, in order, and only ones
//   the peer sent;
// - no segment acknowledges beyond what the peer sent, carries data beyond
//   the right edge the peer advertised (RFC 9293 3.8.6) or other than what
//   the application wrote, or a FIN before all of it; the window we
//   advertise never moves its right edge left (beyond the rounding of the
//   window scale) nor past the receive buffer;
// - a timer run emits no more than the output queue has room for;
// - liveness, after the input: a well-behaved peer (it acknowledges
//   everything with an open window, sends again what the stack has not
//   taken of its data, then closes) and an application that reads
//   everything, half-closes, and closes once the peer has, see every
//   connection leave the table within bounded simulated time.
#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "fuzz_input.hpp"
#include "netstack/echo.hpp"
#include "netstack/interface.hpp"
#include "netstack/vnet.hpp"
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
constexpr uint32_t kSeqSpan = 1u << 20;  // peer sequence offsets stay within this of the base (4 windows)
constexpr uint32_t kRxCapacity = 262144;
// A well-behaved peer ends every connection within this much simulated time
// (TIME-WAIT is 15 s; the rest are round trips and a few timeouts).
constexpr auto kLivenessLimit = std::chrono::seconds(120);
constexpr uint32_t kPeerBurst = 32;  // segments the liveness peer sends at once

// CORVANE_FUZZ_TRACE=1: every TCP segment in and out on stderr, and the
// connections left after the liveness phase (for reading a failing input).
bool tracing() {
    static const bool on = [] {
        const char* v = std::getenv("CORVANE_FUZZ_TRACE");
        return v && std::string_view(v) == "1";
    }();
    return on;
}
void trace_packet(const char* dir, std::span<const uint8_t> bytes, tcp::Time now, bool checksummed = false) {
    if (!tracing()) return;
    auto ip = wire::parse_ip(bytes);
    if (!ip || ip->protocol != wire::kProtoTcp) return;
    auto t = wire::parse_tcp(*ip, !checksummed);
    if (!t) return;
    std::fprintf(stderr, "%10.3f %s %u>%u %s%s%s%s%s seq=%u ack=%u win=%u len=%zu%s\n",
                 std::chrono::duration<double>(now.time_since_epoch()).count(), dir, t->src_port, t->dst_port,
                 (t->flags & kSyn) ? "S" : "", (t->flags & kFin) ? "F" : "", (t->flags & kRst) ? "R" : "",
                 (t->flags & kPsh) ? "P" : "", (t->flags & kAck) ? "." : "", t->seq, t->ack, t->window,
                 t->payload.size(), t->mss ? " mss" : "");
}

uint8_t peer_byte(uint32_t seq) { return static_cast<uint8_t>((seq * 2654435761u) >> 24); }
uint8_t app_byte(uint64_t offset) { return static_cast<uint8_t>((offset * 40503u + 17) >> 5); }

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

// Byte ranges [start, end) the peer has sent, as offsets from the first
// byte after its SYN; merged.
struct RangeSet {
    std::map<uint64_t, uint64_t> r;
    void add(uint64_t s, uint64_t e) {
        if (s >= e) return;
        auto it = r.upper_bound(s);
        if (it != r.begin() && std::prev(it)->second >= s) {
            --it;
            s = it->first;
            e = std::max(e, it->second);
            it = r.erase(it);
        }
        while (it != r.end() && it->first <= e) {
            e = std::max(e, it->second);
            it = r.erase(it);
        }
        r.emplace(s, e);
    }
    bool covers(uint64_t s, uint64_t e) const {
        if (s >= e) return true;
        auto it = r.upper_bound(s);
        if (it == r.begin()) return false;
        --it;
        return it->first <= s && it->second >= e;
    }
};

// One connection of a driven flow, from the SYN that made it: what its
// peer sent and advertised, what the application wrote and read, what the
// stack emitted and advertised. Offsets are from the initial sequence
// numbers (irs, iss).
struct Epoch {
    std::shared_ptr<detail::ConnEntry> entry;
    uint32_t irs = 0;
    uint16_t syn_window = 0;
    uint8_t peer_ws = 0;  // the peer's window scale (0 without the option)
    std::optional<uint32_t> iss;
    uint8_t our_ws = 0;
    uint64_t peer_right = 0;   // the furthest right edge the peer advertised, from iss
    uint64_t adv_right = 0;    // the furthest right edge we advertised, from irs
    RangeSet sent;
    uint32_t peer_max = 1;                // the end of the peer's data, from irs
    std::optional<uint32_t> peer_fin;     // the first FIN it sent, from irs
    uint64_t written = 0, delivered = 0;
    uint64_t first_packet = 0;  // the number of the first output packet that can be this connection's
    bool fin_sent = false;  // by the stack
};

// What the driver knows of one driven flow: the peer's first sequence
// number and the furthest byte it has sent (for the acknowledgement check,
// over every connection of the flow), and the current connection.
struct Flow {
    uint32_t base = 0;
    uint32_t sent_end = 0;  // offset from base of the end of everything sent
    bool started = false;
    std::optional<Epoch> ep;
};

// The well-behaved peer of the liveness phase, for any connection the stack
// has (driven flows and raw ones alike), keyed by application address and
// port: it has seen every segment the stack emitted.
struct PeerKey {
    wire::Addr app;
    uint16_t port;
    bool operator<(const PeerKey& o) const {
        return std::tie(app.v6, app.bytes, port) < std::tie(o.app.v6, o.app.bytes, o.port);
    }
};
struct PeerState {
    uint32_t rcv = 0;  // the end of what the stack sent
    bool rcv_known = false;
    std::optional<uint32_t> fin_seq;
    bool fin_acked = false;
    int data_round = -1;  // the liveness round it last sent data in
    std::optional<uint32_t> iss;  // the stack's, from its SYN-ACK
    // The last segment from the stack (addresses, ports, its ack).
    wire::Addr remote;
    uint16_t remote_port = 0;
    uint32_t last_ack = 0;
    uint32_t snd_nxt = 0;  // the liveness peer's, after its last burst
};

struct Driver {
    boost::asio::io_context io;
    uint16_t mtu;
    bool vnet;
    bool defer;
    std::shared_ptr<detail::Interface> core;
    std::vector<std::shared_ptr<detail::ConnEntry>> accepted;
    tcp::Time now{};
    Flow flows[2][kFlows];
    std::vector<uint8_t> buf = std::vector<uint8_t>(70000);
    bool stalled = false;
    uint64_t taken = 0;  // output packets taken so far
    bool liveness = false;
    int round_no = 0;
    std::map<PeerKey, PeerState> peers;
    std::vector<std::vector<uint8_t>> answers;  // the peer's, during liveness
    std::set<detail::ConnEntry*> app_closed;     // by the application, after the peer's FIN

    Driver(uint16_t m, bool offload, bool udp, bool deferred) : mtu(m), vnet(offload), defer(deferred) {
        StackSettings s{mtu, udp};
        s.defer_handshake = defer;
        core = std::make_shared<detail::Interface>(io.get_executor(), s, vnet);
    }

    // What TcpStream::establish() and close() do with a held connection
    // (that layer reads the real clock): the SYN-ACK let go, or the
    // refusing RST.
    void establish(const std::shared_ptr<detail::ConnEntry>& e) {
        if (!e->held) return;
        e->held = false;
        if (e->in_table) core->service(e, now);
    }
    void refuse(const std::shared_ptr<detail::ConnEntry>& e) {
        e->held = false;
        e->conn.abort();
    }

    Flow* flow_of(const wire::Addr& app, uint16_t port) {
        if (port < kFlowPort || port >= kFlowPort + kFlows) return nullptr;
        if (!(app == address(app.v6, 1))) return nullptr;
        return &flows[app.v6][port - kFlowPort];
    }
    detail::ConnKey key_of(bool v6, uint16_t port) {
        detail::ConnKey k;
        k.v6 = v6;
        k.app = address(v6, 1).bytes;
        k.remote = address(v6, 2).bytes;
        k.app_port = port;
        k.remote_port = 80;
        return k;
    }
    Epoch* epoch_of(const std::shared_ptr<detail::ConnEntry>& e) {
        for (auto& side : flows)
            for (auto& f : side)
                if (f.ep && f.ep->entry == e) return &*f.ep;
        return nullptr;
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
        h.ack = (f.ep && f.ep->iss ? *f.ep->iss : 0) + in.u32();
        h.window = in.u16();
        if (in.flag()) {
            h.mss = in.u16();
            h.wscale = static_cast<uint8_t>(in.u8() % 16);
        }
        size_t len = in.u16() % 4096;
        // One peer's stream, however reordered, lost or repeated: nothing
        // new after its FIN, and its FIN never before data it has sent.
        // (Segments outside the window are left as they come: the stack
        // must ignore those.)
        if (f.ep && f.ep->iss && !(h.flags & (kSyn | kRst))) {
            int64_t start = static_cast<int32_t>(h.seq - f.ep->irs);
            if (start >= 0 && start < int64_t{kSeqSpan}) {
                if (f.ep->peer_fin) {
                    int64_t room = int64_t{*f.ep->peer_fin} - start;
                    len = static_cast<size_t>(std::clamp<int64_t>(room, 0, int64_t(len)));
                    if ((h.flags & kFin) && start + int64_t(len) != *f.ep->peer_fin) h.flags &= ~kFin;
                } else if ((h.flags & kFin) && start + int64_t(len) < int64_t{f.ep->peer_max}) {
                    h.flags &= ~kFin;
                }
                // A bare segment inside the window past the peer's FIN is
                // none of the peer's (nor one the stack could tell from
                // its next): it comes at the peer's next number instead.
                uint32_t rcv = peers[PeerKey{address(v6, 1), port}].last_ack;
                if (f.ep->peer_fin && len == 0 && !(h.flags & kFin) && start > int64_t{*f.ep->peer_fin} + 1 &&
                    h.seq - rcv <= kRxCapacity)
                    h.seq = f.ep->irs + *f.ep->peer_fin + 1;
            }
        }
        std::vector<uint8_t> payload(len);
        for (size_t i = 0; i < len; ++i) payload[i] = peer_byte(h.seq + ((h.flags & kSyn) ? 1 : 0) + uint32_t(i));
        uint32_t end = off + static_cast<uint32_t>(len) + ((h.flags & kSyn) ? 1 : 0) + ((h.flags & kFin) ? 1 : 0);
        if (end > f.sent_end) f.sent_end = end;
        size_t n = wire::emit_tcp(buf, address(v6, 1), address(v6, 2), h, payload, {}, 1);
        // What the stack will see of it (options are clamped by the parser).
        auto ip = wire::parse_ip({buf.data(), n});
        FUZZ_CHECK(ip);
        auto seen = wire::parse_tcp(*ip);
        FUZZ_CHECK(seen);
        wire::TcpHeader th = *seen;
        auto before = core->find(key_of(v6, port));
        if (f.ep && before != f.ep->entry) f.ep.reset();  // that connection has ended
        trace_packet("in ", {buf.data(), n}, now);
        core->input({buf.data(), n}, now, false);
        auto after = core->find(key_of(v6, port));
        if (after && (!f.ep || after != f.ep->entry)) {
            // Only a SYN makes a connection.
            FUZZ_CHECK((th.flags & (kSyn | kAck | kRst | kFin)) == kSyn);
            Epoch ep;
            ep.entry = after;
            ep.irs = th.seq;
            ep.syn_window = th.window;
            ep.peer_ws = th.wscale.value_or(0);
            // What the device has not taken yet belongs to the connection before.
            ep.first_packet = taken + core->out_queued();
            f.ep = ep;
            peers.erase(PeerKey{address(v6, 1), port});
        } else if (!after) {
            f.ep.reset();
        }
        if (!f.ep || f.ep->entry != after) return;
        Epoch& ep = *f.ep;
        // Where the peer's stream has got to: what it sent in (or just
        // beside) the window, pure ACKs included, whose sequence number is
        // the peer's next one, and segments that begin before the window
        // and end inside it (the stack takes their new part, and their
        // FIN). (What lies beyond the window no peer sends: it does not
        // count.)
        if (!(th.flags & (kRst | kSyn)) && ep.iss) {
            auto& p = peers[PeerKey{address(v6, 1), port}];
            uint32_t data_end = th.seq + uint32_t(th.payload.size()) - ep.irs;
            uint32_t from_rcv = th.seq - p.last_ack;
            uint32_t seg_len = uint32_t(th.payload.size()) + ((th.flags & kFin) ? 1 : 0);
            bool in_window = from_rcv <= kRxCapacity || from_rcv + 1 == 0 ||
                             (seg_len && from_rcv + seg_len - 1 < kRxCapacity);
            if (data_end >= 1 && data_end < kSeqSpan + 65536u && in_window) {
                if (!ep.peer_fin) ep.peer_max = std::max(ep.peer_max, data_end);
                if ((th.flags & kFin) && !ep.peer_fin && data_end >= ep.peer_max) ep.peer_fin = data_end;
            }
        }
        // What the peer sent, and the right edge it advertised with an ACK
        // the stack could take (within what it has sent).
        uint32_t data_seq = th.seq + ((th.flags & kSyn) ? 1 : 0);
        int64_t start = static_cast<int32_t>(data_seq - (ep.irs + 1));
        int64_t stop = start + static_cast<int64_t>(th.payload.size());
        if (stop > 0) ep.sent.add(static_cast<uint64_t>(std::max<int64_t>(start, 0)), static_cast<uint64_t>(stop));
        if (ep.iss && (th.flags & kAck) && !(th.flags & (kRst | kSyn))) {
            uint32_t rel = th.ack - *ep.iss;
            // (Bounded by what the stack can have sent, the SYN and FIN
            // included, rather than by what was seen of it: a stalled
            // device holds some back.)
            if (rel >= 1 && rel <= ep.written + 2)
                ep.peer_right = std::max(ep.peer_right, uint64_t{rel} + (uint64_t{th.window} << ep.peer_ws));
        }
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

    // An ICMP echo request from the application (its checksum right unless
    // the input says otherwise), read by the UDP socket or not.
    void echo_request(fuzz::Input& in) {
        bool v6 = in.flag();
        uint16_t ident = in.u16();
        auto data = in.bytes(in.u16() % 2048);
        std::vector<uint8_t> seq_and_data{1, 2};
        seq_and_data.insert(seq_and_data.end(), data.begin(), data.end());
        size_t n = wire::echo_reply_len(v6, seq_and_data.size());
        std::vector<uint8_t> pkt(n);
        auto src = address(v6, 1), dst = address(v6, 2);
        wire::write_echo_reply(pkt.data(), src, dst, ident, seq_and_data, 1);
        uint8_t* m = pkt.data() + wire::ip_header_len(v6);
        size_t mlen = n - wire::ip_header_len(v6);
        m[0] = v6 ? wire::kIcmpV6EchoRequest : wire::kIcmpEchoRequest;
        wire::store16(m + 2, 0);
        uint64_t acc = v6 ? wire::pseudo_sum(src.data(), dst.data(), 16, wire::kProtoIcmpV6, uint32_t(mlen)) : 0;
        wire::store16(m + 2, wire::finish(wire::sum_bytes(m, mlen, acc)));
        if (in.flag()) m[3] ^= 1;
        core->input(pkt, now);
        if (in.flag())  // the UDP socket reads them
            while (core->take_datagram()) {
            }
    }

    void echo_reply(fuzz::Input& in) {
        bool v6 = in.flag();
        std::vector<uint8_t> seq_and_data(2 + in.u16() % 2048, 'e');
        core->emit_echo_reply(address(v6, 2), address(v6, 1), in.u16(), seq_and_data);
    }

    // An IPv4 packet with options (UDP, or TCP to a port no flow drives):
    // the header's length, total length and checksum made right for them.
    void ipv4_with_options(fuzz::Input& in) {
        bool tcp = in.flag();
        size_t opt_len = 4 * (1 + in.u8() % 10);
        auto opts = in.bytes(opt_len);
        std::vector<uint8_t> pkt(2000);
        size_t n;
        if (tcp) {
            wire::TcpHeader h;
            h.src_port = 50000;
            h.dst_port = 80;
            h.flags = in.u8() & (kFin | kSyn | kRst | kPsh | kAck);
            h.seq = in.u32();
            h.ack = in.u32();
            h.window = 1000;
            n = wire::emit_tcp(pkt, address(false, 1), address(false, 2), h, {}, {}, 1);
        } else {
            std::vector<uint8_t> payload(in.u8(), 'o');
            n = 0;
            wire::emit_udp(address(false, 1), address(false, 2), 5353, 53, payload, 1500, 1,
                           [&](size_t) { return pkt.data(); }, [&](uint8_t*, size_t len) { n = len; });
        }
        pkt.resize(n);
        pkt.insert(pkt.begin() + wire::kIpv4HeaderLen, opt_len, 1);  // NOP options
        std::copy(opts.begin(), opts.end(), pkt.begin() + wire::kIpv4HeaderLen);
        pkt[0] = static_cast<uint8_t>(0x40 | (wire::kIpv4HeaderLen + opt_len) / 4);
        wire::store16(pkt.data() + 2, static_cast<uint16_t>(pkt.size()));
        wire::store16(pkt.data() + 10, 0);
        wire::store16(pkt.data() + 10, wire::finish(wire::sum_bytes(pkt.data(), wire::kIpv4HeaderLen + opt_len)));
        core->input(pkt, now);
    }

    void read_checked(const std::shared_ptr<detail::ConnEntry>& e, size_t n) {
        std::vector<uint8_t> out(n);
        uint32_t got = e->conn.read(out);
        Epoch* ep = epoch_of(e);
        if (!ep) return;
        FUZZ_CHECK(ep->sent.covers(ep->delivered, ep->delivered + got));  // only bytes the peer sent
        for (uint32_t i = 0; i < got; ++i)
            FUZZ_CHECK(out[i] == peer_byte(ep->irs + 1 + static_cast<uint32_t>(ep->delivered + i)));  // in order
        ep->delivered += got;
    }

    void write_pattern(const std::shared_ptr<detail::ConnEntry>& e, size_t n) {
        Epoch* ep = epoch_of(e);
        uint64_t at = ep ? ep->written : 0;
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = app_byte(at + i);
        uint32_t took = e->conn.write(data);
        if (ep) ep->written += took;
    }

    void take_accepted() {
        while (auto e = core->take_accepted()) accepted.push_back(std::move(e));
    }

    void application(fuzz::Input& in) {
        uint8_t op = in.u8();
        uint16_t n = in.u16();
        take_accepted();
        if (accepted.empty()) return;
        auto& e = accepted[op / 8 % accepted.size()];
        auto& c = e->conn;
        if (e->held) {
            if (op % 6 == 3 || op % 6 == 4) {
                refuse(e);
                core->service(e, now);
                return;
            }
            establish(e);
        }
        switch (op % 6) {
        case 0: read_checked(e, n); break;
        case 1: write_pattern(e, n); break;
        case 2: c.shutdown_write(); break;
        case 3: c.close(); break;
        case 4: c.abort(); break;
        case 5: c.trim(); break;
        }
        core->service(e, now);
    }

    // One emitted TCP segment of a driven flow's current connection.
    void check_segment(Flow& f, const wire::TcpHeader& t) {
        if ((t.flags & kAck) && f.started) FUZZ_CHECK(t.ack - f.base <= f.sent_end);
        if (!f.ep || (t.flags & kRst)) return;
        Epoch& ep = *f.ep;
        if ((t.flags & (kSyn | kAck)) == (kSyn | kAck)) {
            FUZZ_CHECK(!ep.iss || *ep.iss == t.seq);
            FUZZ_CHECK(t.ack == ep.irs + 1);
            FUZZ_CHECK(t.mss);  // (within the MTU: checked for every packet)
            FUZZ_CHECK(t.payload.empty());
            FUZZ_CHECK(!ep.entry->held);  // a deferred handshake's only once established
            if (!ep.iss) {
                ep.iss = t.seq;
                ep.our_ws = t.wscale.value_or(0);
                ep.peer_right = 1 + uint64_t{ep.syn_window};  // the SYN's window is never scaled
            }
            ep.adv_right = std::max<uint64_t>(ep.adv_right, 1 + uint64_t{t.window});
            return;
        }
        FUZZ_CHECK(!(t.flags & kSyn));
        if (!ep.iss) return;
        uint32_t rel = t.seq - *ep.iss;
        uint64_t len = t.payload.size();
        if (len || (t.flags & kFin)) {
            // Within what the application wrote, its own bytes, and within
            // the peer's window; the FIN only after the last byte.
            FUZZ_CHECK(rel >= 1 && rel - 1 + len <= ep.written);
            for (size_t i = 0; i < len; ++i) FUZZ_CHECK(t.payload[i] == app_byte(rel - 1 + i));
            FUZZ_CHECK(rel + len <= ep.peer_right);
            if (t.flags & kFin) {
                FUZZ_CHECK(rel - 1 + len == ep.written);
                ep.fin_sent = true;
            }
        }
        if (t.flags & kAck) {
            // Our window's right edge moves left by no more than the scale
            // rounds off, and stays within the receive buffer.
            uint64_t win = uint64_t{t.window} << ep.our_ws;
            FUZZ_CHECK(win <= kRxCapacity);
            uint64_t right = uint64_t{t.ack - ep.irs} + win;
            FUZZ_CHECK(right + (uint64_t{1} << ep.our_ws) > ep.adv_right);
            ep.adv_right = std::max(ep.adv_right, right);
        }
    }

    // The liveness peer's answer to one segment: everything acknowledged,
    // an open window, its own data sent again where the stack has not taken
    // it, then its FIN (after the end of what it sent, or where it sent one),
    // until that is acknowledged. Its segments carry its own next sequence
    // number, as a real peer's do.
    void answer(const wire::Addr& app, const wire::Addr& remote, const wire::TcpHeader& t) {
        PeerKey k{app, t.dst_port};
        // (A RST may answer a stray segment alone: a connection that did
        // end is known by the SYN-ACK of the next.)
        if (t.flags & kRst) return;
        auto& p = peers[k];
        if ((t.flags & (kSyn | kAck)) == (kSyn | kAck) && p.iss != t.seq) {
            p = PeerState{};  // a new connection of that address and port
            p.iss = t.seq;
        }
        uint32_t end = t.seq + uint32_t(t.payload.size()) + ((t.flags & (kSyn)) ? 1 : 0) + ((t.flags & kFin) ? 1 : 0);
        bool probe = p.rcv_known && tcp::seq_lt(t.seq, p.rcv);
        if (!p.rcv_known || tcp::seq_gt(end, p.rcv)) p.rcv = end;
        p.rcv_known = true;
        p.remote = remote;
        p.remote_port = t.src_port;
        p.last_ack = t.ack;
        if (!liveness) return;
        wire::TcpHeader h;
        h.src_port = t.dst_port;
        h.dst_port = t.src_port;
        h.flags = kAck;
        h.seq = t.ack;
        h.ack = p.rcv;
        h.window = 65535;
        std::vector<uint8_t> data;
        Flow* f = flow_of(app, t.dst_port);
        Epoch* ep = f && f->ep && f->ep->iss && p.iss == f->ep->iss ? &*f->ep : nullptr;
        bool news = !t.payload.empty() || (t.flags & (kSyn | kFin)) || probe;
        if (remote == address(remote.v6, 3)) {
            // The flood's half-open connections: the peer wants none of them.
            h.flags = kRst;
            h.ack = 0;
            news = true;
        } else if ((t.flags & (kSyn | kAck)) == (kSyn | kAck)) {
            // The handshake's ACK.
        } else if (ep) {
            const uint32_t a = t.ack - ep->irs;  // the stack's next byte, from irs
            if (ep->peer_fin && a == *ep->peer_fin + 1) {
                h.seq = ep->irs + a;  // its FIN is taken: nothing more to send
            } else {
                uint64_t e = ep->peer_fin && a <= *ep->peer_fin ? *ep->peer_fin : std::max<uint64_t>(ep->peer_max, a);
                // Up to kPeerBurst segments of 1000 bytes once per round;
                // what the stack sends after them in the round is
                // acknowledged alone, at the peer's next number.
                if (p.data_round == round_no) {
                    if (tcp::seq_gt(p.snd_nxt, h.seq)) h.seq = p.snd_nxt;
                } else {
                    p.data_round = round_no;
                    for (uint32_t at = a, n = 0; n < kPeerBurst; ++n) {
                        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(e - at, 1000));
                        wire::TcpHeader d = h;
                        d.seq = ep->irs + at;
                        if (at + len == e) d.flags |= kFin;
                        std::vector<uint8_t> bytes(len);
                        for (uint32_t i = 0; i < len; ++i) bytes[i] = peer_byte(d.seq + i);
                        ep->sent.add(at - 1, at - 1 + len);
                        if (d.flags & kFin) ep->peer_fin = static_cast<uint32_t>(e);
                        if (f->started) {
                            uint32_t end_off = d.seq + len + ((d.flags & kFin) ? 1 : 0) - f->base;
                            if (end_off > f->sent_end) f->sent_end = end_off;
                        }
                        opened_window(*ep, d);
                        send_answer(app, remote, d, bytes);
                        at += len;
                        p.snd_nxt = d.seq + len + ((d.flags & kFin) ? 1 : 0);
                        if (d.flags & kFin) break;
                    }
                    news = false;  // sent
                }
            }
        } else {
            if (p.fin_seq && tcp::seq_gt(t.ack, *p.fin_seq)) p.fin_acked = true;
            if (!p.fin_acked) {
                if (!p.fin_seq || tcp::seq_lt(t.ack, *p.fin_seq)) p.fin_seq = t.ack;
                h.seq = *p.fin_seq;
                h.flags |= kFin;
                news = true;
            }
        }
        if (!news) return;  // a bare ACK with nothing to answer, or sent above
        if (f && f->started) {
            uint32_t end_off = h.seq + uint32_t(data.size()) + ((h.flags & kFin) ? 1 : 0) - f->base;
            if (end_off > f->sent_end) f->sent_end = end_off;
            if (ep) opened_window(*ep, h);
        }
        send_answer(app, remote, h, data);
    }

    // The right edge an answer of the peer advertises.
    static void opened_window(Epoch& ep, const wire::TcpHeader& h) {
        uint32_t rel = h.ack - *ep.iss;
        if (rel >= 1 && rel <= ep.written + 2)
            ep.peer_right = std::max(ep.peer_right, uint64_t{rel} + (uint64_t{h.window} << ep.peer_ws));
    }

    void send_answer(const wire::Addr& app, const wire::Addr& remote, const wire::TcpHeader& h,
                     const std::vector<uint8_t>& data) {
        std::vector<uint8_t> pkt(wire::tcp_packet_size(app.v6, data.size()) + 64);
        pkt.resize(wire::emit_tcp(pkt, app, remote, h, data, {}, 1));
        answers.push_back(std::move(pkt));
    }

    void check_output() {
        if (stalled) return;
        auto pkts = core->take_output(SIZE_MAX);
        size_t head = vnet ? vnet::kHeaderLen : 0;
        for (auto& p : pkts) {
            const uint64_t number = taken++;
            FUZZ_CHECK(p.len >= head);
            std::span<const uint8_t> bytes(p.data.get() + head, p.len - head);
            trace_packet("out", bytes, now, vnet);
            bool gso = vnet && p.data[1] != 0;
            FUZZ_CHECK(bytes.size() <= (gso ? 65535u : mtu));
            auto ip = wire::parse_ip(bytes);
            if (!ip) {
                // An IPv6 fragment (refused by the parser, which takes atomic ones only).
                FUZZ_CHECK(bytes.size() >= wire::kIpv6HeaderLen && bytes[0] >> 4 == 6 && bytes[6] == 44);
                continue;
            }
            if (ip->is_fragment()) continue;
            if (ip->protocol == wire::kProtoUdp) {
                FUZZ_CHECK(wire::parse_udp(*ip));
                continue;
            }
            if (ip->protocol == wire::kProtoIcmp || ip->protocol == wire::kProtoIcmpV6) {
                // An echo reply, its checksum right.
                const auto& m = ip->payload;
                FUZZ_CHECK(m.size() >= wire::kEchoHeaderLen);
                FUZZ_CHECK(m[0] == (ip->src.v6 ? wire::kIcmpV6EchoReply : wire::kIcmpEchoReply));
                uint64_t acc = ip->src.v6 ? wire::pseudo_sum(ip->src.data(), ip->dst.data(), 16, wire::kProtoIcmpV6,
                                                              uint32_t(m.size()))
                                          : 0;
                FUZZ_CHECK(wire::fold(wire::sum_bytes(m.data(), m.size(), acc)) == 0xffff);
                continue;
            }
            FUZZ_CHECK(ip->protocol == wire::kProtoTcp);
            auto t = wire::parse_tcp(*ip, !vnet);
            FUZZ_CHECK(t);
            if (t->mss) FUZZ_CHECK(*t->mss + wire::ip_header_len(ip->src.v6) + wire::kTcpHeaderLen <= mtu);
            if (Flow* f = flow_of(ip->dst, t->dst_port); f && !(f->ep && number < f->ep->first_packet))
                check_segment(*f, *t);
            answer(ip->dst, ip->src, *t);
        }
        core->recycle(pkts);
        core->output_drained(now);
        // Buffers stay within their capacities (262144 each way, the held ranges).
        for (auto& e : accepted)
            FUZZ_CHECK(e->conn.memory() <= 2 * 262144 + 2 * limits::kMaxHeldRanges * 8);
    }

    // A timer run emits what the output queue has room for, and beyond it
    // only the RSTs of driven connections that time out.
    void step(tcp::Time t) {
        now = t;
        size_t room = core->out_room(), before = core->out_queued();
        core->tick(now);
        FUZZ_CHECK(core->out_queued() - before <= room + 2 * kFlows);
    }

    // Liveness: see the file's head.
    void run_liveness() {
        liveness = true;
        stalled = false;
        check_output();
        // The peer speaks first too: where the stack waits for it (its FIN
        // acknowledged, the peer's still to come), nothing else would.
        std::vector<std::pair<PeerKey, PeerState>> known(peers.begin(), peers.end());
        for (auto& [k, p] : known) {
            if (!p.iss) continue;  // no connection seen
            wire::TcpHeader t;
            t.src_port = p.remote_port;
            t.dst_port = k.port;
            t.flags = kAck;
            t.seq = p.rcv - 1;  // as a window probe: answered
            t.ack = p.last_ack;
            answer(k.app, p.remote, t);
        }
        const tcp::Time end = now + kLivenessLimit;
        for (round_no = 0; round_no < 5000 && now < end; ++round_no) {
            take_accepted();
            for (auto& e : accepted) {
                if (app_closed.count(e.get())) continue;
                establish(e);
                read_checked(e, 300000);
                e->conn.shutdown_write();
                if (e->conn.read_eof() || e->conn.state() == tcp::State::Closed) {
                    e->conn.close();
                    app_closed.insert(e.get());
                }
                core->service(e, now);
            }
            core->flush(now);
            check_output();
            bool answered = !answers.empty();
            for (auto& a : answers) {
                trace_packet("in ", a, now);
                core->input(a, now);
            }
            answers.clear();
            core->flush(now);
            check_output();
            if (core->connections() == 0) return;
            tcp::Time next = core->tick(now);
            if (answered) {
                now += std::chrono::milliseconds(1);
            } else {
                tcp::Time later = std::min(next, now + std::chrono::seconds(1));
                now = std::max(later, now + std::chrono::milliseconds(1));
            }
            core->tick(now);
        }
        // (CORVANE_FUZZ_LIVENESS=0 runs the phase without this last check,
        // to look at the other properties alone.)
        static const bool checked = [] {
            const char* v = std::getenv("CORVANE_FUZZ_LIVENESS");
            return !v || std::string_view(v) != "0";
        }();
        if (tracing())
            for (auto& e : accepted)
                if (e->in_table)
                    std::fprintf(stderr, "left: port %u %s, deadline in %.3f s\n", e->key.app_port,
                                 tcp::state_name(e->conn.state()),
                                 e->conn.deadline() ? std::chrono::duration<double>(*e->conn.deadline() - now).count()
                                                    : -1.0);
        if (checked) FUZZ_CHECK(core->connections() == 0 && "a connection did not end with a well-behaved peer");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t mode = in.u8();
    Driver d(kMtus[mode % 4], mode & 4, !(mode & 8), mode & 16);
    while (!in.empty()) {
        switch (in.u8() % 12) {
        case 0: d.tcp_segment(in); break;
        case 1: d.raw_packet(in); break;
        case 2: d.udp_datagram(in); break;
        case 3: d.udp_reply(in); break;
        case 4: d.application(in); break;
        case 5: d.step(d.now + std::chrono::milliseconds(in.u16())); break;
        case 6: d.echo_request(in); break;
        case 7: d.echo_reply(in); break;
        case 8: d.ipv4_with_options(in); break;
        case 9: d.stalled = !d.stalled; break;  // the device stops taking packets, or takes them again
        case 10: d.core->stop_listening(); break;
        case 11: {  // many SYNs on ports no flow drives, left half-open
            uint16_t n = in.u16() % (limits::kOutQueue + 100);
            wire::TcpHeader h;
            h.dst_port = 80;
            h.flags = kSyn;
            h.window = 1000;
            for (uint16_t i = 0; i < n; ++i) {
                h.src_port = static_cast<uint16_t>(20000 + i);
                h.seq = i;
                size_t len = wire::emit_tcp(d.buf, address(false, 1), address(false, 3), h, {}, {}, 1);
                d.core->input({d.buf.data(), len}, d.now);
            }
            break;
        }
        }
        d.core->flush(d.now);
        d.check_output();
    }
    d.run_liveness();
    d.core->stop();
    return 0;
}
