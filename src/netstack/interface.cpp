#include "netstack/interface.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "netstack/echo.hpp"
#include "netstack/vnet.hpp"
#include "netstack/wire/tcp.hpp"
#include "netstack/wire/udp.hpp"

namespace corvane::netstack::detail {

using namespace wire::tcp_flags;

namespace {

// The MSS a peer gets when its SYN names none (RFC 9293: 536 for IPv4,
// RFC 8200's 1280-byte minimum MTU less 60 for IPv6).
constexpr uint16_t kDefaultPeerMss4 = 536;
constexpr uint16_t kDefaultPeerMss6 = 1220;
constexpr size_t kTcpIpOverhead4 = wire::kIpv4HeaderLen + wire::kTcpHeaderLen;
constexpr size_t kTcpIpOverhead6 = wire::kIpv6HeaderLen + wire::kTcpHeaderLen;
// An offload packet carries whole segments and its headers within the
// 65535 bytes of an IP length field, with a margin for the IPv6 header.
constexpr size_t kOffloadHeaderRoom = 120;

}  // namespace

// A cancelled wait returns like a signal (the waiters look again anyway):
// the driver's timer races it all the time, and a throw for each lost race
// cost its unwinding. A waiter that goes on waiting after a cancellation
// throws at its next wait.
boost::asio::awaitable<void> Event::wait() {
    co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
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

Interface::Interface(boost::asio::any_io_executor e, const StackSettings& s, bool vnet)
    : ex(e), out_event(e), udp_space_event(e), driver_event(e), settings_(s), accept_event_(e),
      udp_recv_event_(e), out_space_event_(e), rng_(std::random_device{}()) {
    if (s.mtu < limits::kMinMtu || s.mtu > limits::kMaxMtu) throw Error(fmt::format("MTU {} is out of range", s.mtu));
    tcp4_.mss = static_cast<uint16_t>(s.mtu - kTcpIpOverhead4);
    tcp4_.default_peer_mss = kDefaultPeerMss4;
    tcp6_.mss = static_cast<uint16_t>(s.mtu - kTcpIpOverhead6);
    tcp6_.default_peer_mss = kDefaultPeerMss6;
    udp_enabled_ = s.udp;
    head_ = vnet ? vnet::kHeaderLen : 0;
    packet_size_ = s.mtu + limits::kPacketHeadroom + head_;
    big_size_ = limits::kMaxOffloadPacket + limits::kPacketHeadroom + head_;
    ident_ = rng_();
    out_.reserve(limits::kOutQueue);
}

Packet Interface::alloc_packet(size_t need) {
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

std::vector<Packet> Interface::take_output(size_t max) {
    std::vector<Packet> v;
    if (out_.size() <= max) {
        v.swap(out_);
        out_.reserve(limits::kOutQueue);
    } else {
        v.assign(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.begin() + max));
        out_.erase(out_.begin(), out_.begin() + max);
    }
    out_in_flight_ += v.size();
    return v;
}

void Interface::recycle(std::vector<Packet>& done) {
    out_in_flight_ -= std::min(out_in_flight_, done.size());
    for (auto& p : done) {
        if (!p.data) continue;
        if (p.cap <= packet_size_) {
            if (pool_.size() < limits::kSmallBufferPool) pool_.push_back(std::move(p));
        } else if (big_pool_.size() < limits::kLargeBufferPool) {
            big_pool_.push_back(std::move(p));
        }
    }
    done.clear();
}

void Interface::stop() {
    stopped_ = true;
    listening_ = false;
    // Without the device nothing more arrives: end every connection.
    for (auto& [k, e] : conns_) {
        e->conn.abort();
        e->in_table = false;
        e->rx_event.signal();
        e->tx_event.signal();
    }
    conns_.clear();
    timers_ = {};
    trim_list_.clear();
    accept_event_.signal();
    udp_recv_event_.signal();
    out_event.signal();
    out_space_event_.signal();
}

void Interface::stop_listening() {
    listening_ = false;
    auto t = tcp::Clock::now();
    for (auto& e : accept_queue_) {
        e->conn.abort();
        service(e, t);
    }
    accept_queue_.clear();
}

std::shared_ptr<ConnEntry> Interface::take_accepted() {
    if (accept_queue_.empty()) return nullptr;
    auto e = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    return e;
}

std::optional<Datagram> Interface::take_datagram() {
    if (udp_queue_.empty()) return std::nullopt;
    Datagram d = std::move(udp_queue_.front());
    udp_queue_.pop_front();
    return d;
}

size_t Interface::buffer_bytes() const {
    size_t n = 0;
    for (auto& [k, e] : conns_) n += e->conn.memory();
    return n;
}

void Interface::mark(const std::shared_ptr<ConnEntry>& e) {
    if (!e->dirty) {
        e->dirty = true;
        dirty_.push_back(e);
    }
}

bool Interface::input(std::span<const uint8_t> packet, tcp::Time now, bool checksummed) {
    auto ip = wire::parse_ip(packet);
    if (!ip) return true;
    // Only packets between two specified unicast addresses are taken.
    if (!wire::is_specified_unicast(ip->src) || !wire::is_specified_unicast(ip->dst)) return true;
    if (ip->is_fragment()) {
        if (ip->protocol == wire::kProtoUdp && udp_enabled_ && udp_queue_.size() >= limits::kUdpQueue) return false;
        if (frags_.empty()) driver_event.signal();  // the driver expires fragments
        auto whole = frags_.add(*ip, packet, now);
        if (whole) input(*whole, now);
        return true;
    }
    switch (ip->protocol) {
    case wire::kProtoTcp: {
        auto th = wire::parse_tcp(*ip, !checksummed);
        if (th) tcp_input(*ip, *th, now);
        return true;
    }
    case wire::kProtoUdp: return udp_input(*ip, checksummed);
    case wire::kProtoIcmp:
    case wire::kProtoIcmpV6: return echo_input(*ip);
    default: return true;  // everything else: not handled
    }
}

void Interface::tcp_input(const wire::IpPacket& ip, const wire::TcpHeader& th, tcp::Time now) {
    ConnKey key;
    key.v6 = ip.src.v6;
    key.app = ip.src.bytes;
    key.remote = ip.dst.bytes;
    key.app_port = th.src_port;
    key.remote_port = th.dst_port;
    auto it = conns_.find(key);
    if (it != conns_.end()) {
        auto e = it->second;
        bool new_syn = (th.flags & (kSyn | kAck | kRst)) == kSyn;
        if (new_syn && e->conn.state() == tcp::State::TimeWait) {
            // The application reuses the port: the old connection is over.
            e->conn.abort();
            e->in_table = false;
            conns_.erase(it);
        } else if (e->held) {
            // The SYN again (or anything else) before the SYN-ACK is let go:
            // nothing to answer yet.
            return;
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
        if (!listening_ || conns_.size() >= settings_.max_connections) {
            send_reset(ip, th);
            return;
        }
        auto& cfg = key.v6 ? tcp6_ : tcp4_;
        auto e = std::make_shared<ConnEntry>(ex, cfg, th, static_cast<uint32_t>(rng_()), now);
        e->key = key;
        e->app = ip.src;
        e->remote = ip.dst;
        conns_.emplace(key, e);
        if (settings_.defer_handshake) {
            e->held = e->handed_out = true;
            if (listening_) {
                accept_queue_.push_back(e);
                accept_event_.signal();
            }
            return;
        }
        mark(e);
        return;
    }
    send_reset(ip, th);
}

void Interface::send_reset(const wire::IpPacket& ip, const wire::TcpHeader& th) {
    if (th.flags & kRst) return;
    // With the output queue full, one more RST per arriving packet would
    // grow it without bound: this one is left out, as if lost.
    if (out_room() == 0) return;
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
    p.len = static_cast<uint32_t>(
        head_ + wire::emit_tcp({p.data.get() + head_, p.cap - head_}, ip.dst, ip.src, h, {}, {},
                               static_cast<uint16_t>(ident_++)));
    out_.push_back(std::move(p));
}

void Interface::service(const std::shared_ptr<ConnEntry>& e, tcp::Time now) {
    auto& c = e->conn;
    // A held SYN-ACK goes out only at establish(); a refusing RST at once.
    if (e->held && c.state() != tcp::State::Closed) return;
    auto emit = [&](const tcp::OutSegment& s) {
        wire::TcpHeader h = s.header;
        h.src_port = e->key.remote_port;
        h.dst_port = e->key.app_port;
        size_t dlen = s.data_len();
        Packet p = alloc_packet(wire::tcp_packet_size(e->remote.v6, dlen));
        uint8_t* o = p.data.get();
        size_t n = wire::emit_tcp({o + head_, p.cap - head_}, e->remote, e->app, h, s.data1, s.data2,
                                  static_cast<uint16_t>(ident_++), head_ != 0);
        if (head_) {
            size_t iphl = wire::ip_header_len(e->remote.v6);
            vnet::write_tcp(o, e->remote.v6, iphl, n - iphl - dlen, dlen, c.send_mss());
        }
        p.len = static_cast<uint32_t>(head_ + n);
        out_.push_back(std::move(p));
    };
    // With segmentation offload one packet carries as many whole segments
    // as fit in 64 KiB with its headers.
    uint32_t burst = head_ ? std::max<uint32_t>(1, (65535 - kOffloadHeaderRoom) / c.send_mss()) : 1;
    bool held = c.poll(now, out_room(), emit, burst);
    if (held && !e->blocked) {
        e->blocked = true;
        blocked_.push_back(e);
    }
    if (c.take_established_event() && !e->handed_out) {
        if (listening_) {
            accept_queue_.push_back(e);
            accept_event_.signal();
        } else {
            c.abort();
            c.poll(now, 0, emit);
        }
    }
    if (c.take_rx_event()) e->rx_event.signal();
    if (c.take_tx_event()) e->tx_event.signal();
    if (c.state() == tcp::State::Closed && e->in_table) {
        e->in_table = false;
        conns_.erase(e->key);
    }
    if (e->in_table) {
        schedule(e);
        if (!e->trim_listed) {
            e->trim_listed = true;
            trim_list_.push_back(e);
        }
    }
    if (!out_.empty()) out_event.signal();
}

void Interface::schedule(const std::shared_ptr<ConnEntry>& e) {
    auto d = e->conn.deadline();
    if (!d || (e->scheduled && *e->scheduled <= *d)) return;
    e->scheduled = d;
    timers_.push({*d, e});
    if (*d < driver_wake_) {
        driver_wake_ = *d;
        driver_event.signal();
    }
}

void Interface::flush(tcp::Time now) {
    // service() may mark more entries; take the list first.
    while (!dirty_.empty()) {
        auto list = std::move(dirty_);
        dirty_.clear();
        for (auto& e : list) {
            e->dirty = false;
            service(e, now);
        }
    }
}

void Interface::output_drained(tcp::Time now) {
    if (!blocked_.empty()) {
        auto list = std::move(blocked_);
        blocked_.clear();
        for (auto& e : list) {
            e->blocked = false;
            if (out_room() == 0) {
                e->blocked = true;
                blocked_.push_back(e);
                continue;
            }
            service(e, now);
        }
    }
    if (udp_send_waiters_ && out_room()) out_space_event_.signal();
}

void Interface::trim_buffers() {
    for (auto& w : trim_list_) {
        if (auto e = w.lock()) {
            e->trim_listed = false;
            e->conn.trim();
        }
    }
    trim_list_.clear();
}

tcp::Time Interface::tick(tcp::Time now) {
    if (now - last_trim_ >= limits::kTrimInterval) {
        last_trim_ = now;
        trim_buffers();
        frags_.expire(now);
    }
    driver_wake_ = tcp::Time::max();  // schedule() below lowers it again
    while (!timers_.empty() && timers_.top().when <= now) {
        Timer t = timers_.top();
        timers_.pop();
        auto e = t.entry.lock();
        // Stale: the entry is gone, or an earlier timer of it already ran.
        if (!e || !e->in_table || e->scheduled != t.when) continue;
        e->scheduled.reset();
        auto d = e->conn.deadline();
        if (d && *d <= now) e->conn.on_tick(now);
        service(e, now);  // schedules the connection's next deadline
    }
    tcp::Time next = timers_.empty() ? tcp::Time::max() : timers_.top().when;
    // Buffers of recently active connections are given back, and fragments
    // expired, once a trim interval has passed.
    if (!trim_list_.empty() || !frags_.empty()) next = std::min(next, last_trim_ + limits::kTrimInterval);
    driver_wake_ = next;
    return next;
}

bool Interface::udp_input(const wire::IpPacket& ip, bool checksummed) {
    if (!udp_enabled_) return true;
    auto uh = wire::parse_udp(ip, !checksummed);
    if (!uh) return true;
    if (udp_queue_.size() >= limits::kUdpQueue) return false;
    Datagram d;
    d.payload.assign(uh->payload.begin(), uh->payload.end());
    d.source = SocketAddr(ip.src.to_ip(), uh->src_port);
    d.destination = SocketAddr(ip.dst.to_ip(), uh->dst_port);
    udp_queue_.push_back(std::move(d));
    udp_recv_event_.signal();
    return true;
}

bool Interface::emit_udp(const wire::Addr& src, uint16_t sport, const wire::Addr& dst, uint16_t dport,
                         std::span<const uint8_t> payload) {
    size_t n = wire::udp_packet_count(src.v6, payload.size(), settings_.mtu);
    // A datagram needing more packets than the queue holds waits for an empty queue.
    if (out_room() < n && !(out_.empty() && out_in_flight_ == 0)) return false;
    Packet cur;
    wire::emit_udp(
        src, dst, sport, dport, payload, settings_.mtu, ident_++,
        [&](size_t need) {
            cur = alloc_packet(need);
            return cur.data.get() + head_;
        },
        [&](uint8_t*, size_t len) {
            cur.len = static_cast<uint32_t>(head_ + len);
            out_.push_back(std::move(cur));
        });
    out_event.signal();
    return true;
}

}  // namespace corvane::netstack::detail
