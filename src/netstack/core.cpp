#include "netstack/core.hpp"
#include "netstack/echo.hpp"

#include <cstring>

#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "netstack/wire/tcp.hpp"
#include "netstack/wire/udp.hpp"

namespace corvane::netstack::detail {

using namespace wire::tcp_flags;

boost::asio::awaitable<void> Event::wait() {
    co_await ch_.async_receive(boost::asio::use_awaitable);
}

size_t ConnKeyHash::operator()(const ConnKey& k) const noexcept {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ (uint64_t{k.app_port} << 16 | k.remote_port) ^ (k.v6 ? 1ull << 40 : 0);
    auto mix = [&](const std::array<uint8_t, 16>& a) {
        uint64_t w[2];
        std::memcpy(w, a.data(), 16);
        h = (h ^ w[0]) * 0xff51afd7ed558ccdull;
        h = (h ^ w[1]) * 0xc4ceb9fe1a85ec53ull;
    };
    mix(k.app);
    mix(k.remote);
    return static_cast<size_t>(h ^ (h >> 29));
}

Core::Core(boost::asio::any_io_executor e, const StackSettings& s, bool vnet)
    : ex(e), settings(s), accept_event(e), udp_recv_event(e), udp_space_event(e), out_space_event(e), out_event(e),
      driver_event(e), rng_(std::random_device{}()) {
    if (s.mtu < 576 || s.mtu > 65535 - 64) throw Error(fmt::format("MTU {} is out of range", s.mtu));
    tcp4.mss = static_cast<uint16_t>(s.mtu - 40);
    tcp4.default_peer_mss = 536;
    tcp6.mss = static_cast<uint16_t>(s.mtu - 60);
    tcp6.default_peer_mss = 1220;
    udp_enabled = s.udp;
    head_ = vnet ? kVnetHdrLen : 0;
    packet_size_ = s.mtu + 64u + head_;
    big_size_ = 65536 + 64 + head_;
    ident_ = rng_();
    out_.reserve(kOutQueue);
}

Packet Core::alloc_packet(size_t need) {
    bool big = need + head_ > packet_size_;
    auto& pool = big ? big_pool_ : pool_;
    if (!pool.empty() && pool.back().cap >= need + head_) {
        Packet p = std::move(pool.back());
        pool.pop_back();
        if (head_) std::memset(p.data.get(), 0, head_);
        return p;
    }
    Packet p;
    p.cap = static_cast<uint32_t>(big ? std::max(big_size_, need + head_) : packet_size_);
    p.data.reset(new uint8_t[p.cap]);
    if (head_) std::memset(p.data.get(), 0, head_);
    return p;
}

std::vector<Packet> Core::take_output(size_t max) {
    std::vector<Packet> v;
    if (out_.size() <= max) {
        v.swap(out_);
        out_.reserve(kOutQueue);
    } else {
        v.assign(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.begin() + max));
        out_.erase(out_.begin(), out_.begin() + max);
    }
    out_in_flight_ += v.size();
    return v;
}

void Core::recycle(std::vector<Packet>& done) {
    out_in_flight_ -= std::min(out_in_flight_, done.size());
    for (auto& p : done) {
        if (!p.data) continue;
        if (p.cap <= packet_size_) {
            if (pool_.size() < 2 * kOutQueue) pool_.push_back(std::move(p));
        } else if (big_pool_.size() < 64) {
            big_pool_.push_back(std::move(p));
        }
    }
    done.clear();
}

void Core::stop() {
    stopped = true;
    listening = false;
    // Without the device nothing more arrives: end every connection.
    for (auto& [k, e] : conns) {
        e->conn.abort();
        e->in_table = false;
        e->rx_event.signal();
        e->tx_event.signal();
    }
    conns.clear();
    accept_event.signal();
    udp_recv_event.signal();
    out_event.signal();
    out_space_event.signal();
}

void Core::mark(const std::shared_ptr<ConnEntry>& e) {
    if (!e->dirty) {
        e->dirty = true;
        dirty.push_back(e);
    }
}

bool Core::input(std::span<const uint8_t> packet, tcp::Time now, bool checksummed) {
    auto ip = wire::parse_ip(packet);
    if (!ip) return true;
    // Only packets between two specified unicast addresses are taken.
    if (!wire::is_specified_unicast(ip->src) || !wire::is_specified_unicast(ip->dst)) return true;
    if (ip->is_fragment()) {
        if (ip->src.v6) return true;
        if (ip->protocol == wire::kProtoUdp && udp_enabled && udp_queue.size() >= kUdpQueue) return false;
        if (frags.empty()) driver_event.signal();  // the driver expires fragments
        auto whole = frags.add(*ip, packet, now);
        if (whole) input(*whole, now);
        return true;
    }
    switch (ip->protocol) {
    case wire::kProtoTcp: {
        auto th = wire::parse_tcp(*ip, !checksummed);
        if (th) tcp_input(*ip, *th, now);
        return true;
    }
    case wire::kProtoUdp: return udp_input(*ip, now, checksummed);
    case wire::kProtoIcmp:
    case wire::kProtoIcmpV6: return echo_input(*ip);
    default: return true;  // everything else: not handled
    }
}

void Core::tcp_input(const wire::IpPacket& ip, const wire::TcpHeader& th, tcp::Time now) {
    ConnKey key;
    key.v6 = ip.src.v6;
    key.app = ip.src.bytes;
    key.remote = ip.dst.bytes;
    key.app_port = th.src_port;
    key.remote_port = th.dst_port;
    auto it = conns.find(key);
    if (it != conns.end()) {
        auto e = it->second;
        bool new_syn = (th.flags & (kSyn | kAck | kRst)) == kSyn;
        if (new_syn && e->conn.state() == tcp::State::TimeWait) {
            // The application reuses the port: the old connection is over.
            e->conn.abort();
            e->in_table = false;
            conns.erase(it);
        } else {
            e->conn.on_segment(th, now);
            if (e->conn.take_ack_now())
                service(e, now);
            else
                mark(e);
            return;
        }
    }
    if (th.flags & kRst) return;
    if ((th.flags & (kSyn | kAck | kFin)) == kSyn) {
        if (!listening || conns.size() >= kMaxConnections) {
            send_reset(ip, th);
            return;
        }
        auto& cfg = key.v6 ? tcp6 : tcp4;
        auto e = std::make_shared<ConnEntry>(ex, cfg, th, static_cast<uint32_t>(rng_()), now);
        e->key = key;
        e->app = ip.src;
        e->remote = ip.dst;
        conns.emplace(key, e);
        mark(e);
        return;
    }
    send_reset(ip, th);
}

void Core::send_reset(const wire::IpPacket& ip, const wire::TcpHeader& th) {
    if (th.flags & kRst) return;
    wire::TcpHeader h;
    h.src_port = th.dst_port;
    h.dst_port = th.src_port;
    if (th.flags & kAck) {
        h.seq = th.ack;
        h.flags = kRst;
    } else {
        h.seq = 0;
        h.ack = th.seq + static_cast<uint32_t>(th.payload.size()) + ((th.flags & kSyn) ? 1 : 0) +
                ((th.flags & kFin) ? 1 : 0);
        h.flags = kRst | kAck;
    }
    Packet p = alloc_packet();
    p.len = static_cast<uint32_t>(head_ + wire::emit_tcp(p.data.get() + head_, ip.dst, ip.src, h, {}, {},
                                                         static_cast<uint16_t>(ident_++)));
    push_packet(std::move(p));
}

void Core::service(const std::shared_ptr<ConnEntry>& e, tcp::Time now) {
    auto& c = e->conn;
    auto emit = [&](const tcp::OutSegment& s) {
        wire::TcpHeader h = s.header;
        h.src_port = e->key.remote_port;
        h.dst_port = e->key.app_port;
        size_t dlen = s.data_len();
        Packet p = alloc_packet(dlen + 100);
        uint8_t* o = p.data.get();
        size_t n = wire::emit_tcp(o + head_, e->remote, e->app, h, s.data1, s.data2,
                                  static_cast<uint16_t>(ident_++), head_ != 0);
        if (head_) {
            // virtio-net header (little-endian): the device completes the
            // checksum and splits segments larger than the MSS.
            size_t iphl = wire::ip_header_len(e->remote.v6);
            size_t hl = n - iphl - dlen;
            o[0] = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
            uint16_t mss = c.send_mss();
            if (dlen > mss) {
                o[1] = e->remote.v6 ? 4 : 1;  // GSO TCPV6 / TCPV4
                uint16_t hdr_len = static_cast<uint16_t>(iphl + hl), gso = mss;
                std::memcpy(o + 2, &hdr_len, 2);
                std::memcpy(o + 4, &gso, 2);
            }
            uint16_t start = static_cast<uint16_t>(iphl), off = 16;
            std::memcpy(o + 6, &start, 2);
            std::memcpy(o + 8, &off, 2);
        }
        p.len = static_cast<uint32_t>(head_ + n);
        push_packet(std::move(p));
    };
    uint32_t burst = head_ ? std::max<uint32_t>(1, (65535 - 120) / c.send_mss()) : 1;
    bool held = c.poll(now, out_room(), emit, burst);
    if (held && !e->blocked) {
        e->blocked = true;
        blocked.push_back(e);
    }
    if (c.take_established_event()) {
        if (listening) {
            accept_queue.push_back(e);
            accept_event.signal();
        } else {
            c.abort();
            c.poll(now, 0, emit);
        }
    }
    if (c.take_rx_event()) e->rx_event.signal();
    if (c.take_tx_event()) e->tx_event.signal();
    if (c.state() == tcp::State::Closed && e->in_table) {
        e->in_table = false;
        conns.erase(e->key);
    }
    if (e->in_table) {
        auto d = c.deadline();
        if (d && *d < driver_wake) {
            driver_wake = *d;
            driver_event.signal();
        }
    }
    if (!out_.empty()) out_event.signal();
}

void Core::flush(tcp::Time now) {
    // service() may mark more entries; take the list first.
    while (!dirty.empty()) {
        auto list = std::move(dirty);
        dirty.clear();
        for (auto& e : list) {
            e->dirty = false;
            service(e, now);
        }
    }
}

void Core::output_drained(tcp::Time now) {
    if (!blocked.empty()) {
        auto list = std::move(blocked);
        blocked.clear();
        for (auto& e : list) {
            e->blocked = false;
            if (out_room() == 0) {
                e->blocked = true;
                blocked.push_back(e);
                continue;
            }
            service(e, now);
        }
    }
    if (udp_send_waiters && out_room()) out_space_event.signal();
}

tcp::Time Core::tick(tcp::Time now) {
    std::vector<std::shared_ptr<ConnEntry>> due;
    bool trim = now - last_trim >= std::chrono::seconds(1);
    if (trim) last_trim = now;
    driver_wake = tcp::Time::max();  // service() below lowers it again
    tcp::Time next = tcp::Time::max();
    for (auto& [k, e] : conns) {
        auto d = e->conn.deadline();
        if (d && *d <= now)
            due.push_back(e);
        else if (d && *d < next)
            next = *d;
        if (trim) e->conn.trim();
    }
    if (trim) frags.expire(now);
    for (auto& e : due) {
        e->conn.on_tick(now);
        service(e, now);
    }
    next = std::min(next, driver_wake);
    // Empty buffers are given back and fragments expired once a second.
    if (!conns.empty() || !frags.empty()) next = std::min(next, last_trim + std::chrono::seconds(1));
    driver_wake = next;
    return next;
}

bool Core::udp_input(const wire::IpPacket& ip, tcp::Time now, bool checksummed) {
    if (!udp_enabled) return true;
    auto uh = wire::parse_udp(ip, !checksummed);
    if (!uh) return true;
    if (udp_queue.size() >= kUdpQueue) return false;
    Datagram d;
    d.payload.assign(uh->payload.begin(), uh->payload.end());
    d.source = SocketAddr(ip.src.to_ip(), uh->src_port);
    d.destination = SocketAddr(ip.dst.to_ip(), uh->dst_port);
    udp_queue.push_back(std::move(d));
    udp_recv_event.signal();
    (void)now;
    return true;
}

bool Core::emit_udp(const wire::Addr& src, uint16_t sport, const wire::Addr& dst, uint16_t dport,
                    std::span<const uint8_t> payload) {
    size_t n = wire::udp_packet_count(src.v6, payload.size(), settings.mtu);
    // A datagram needing more packets than the queue holds waits for an empty queue.
    if (out_room() < n && !(out_.empty() && out_in_flight_ == 0)) return false;
    Packet cur;
    wire::emit_udp(
        src, dst, sport, dport, payload, settings.mtu, ident_++,
        [&](size_t need) {
            cur = alloc_packet(need);
            return cur.data.get() + head_;
        },
        [&](uint8_t*, size_t len) {
            cur.len = static_cast<uint32_t>(head_ + len);
            push_packet(std::move(cur));
        });
    out_event.signal();
    return true;
}

}  // namespace corvane::netstack::detail
