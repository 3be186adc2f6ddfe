// The stack's shared state: the connection table and demultiplexer, packet
// admission, the UDP queue, the output queue and the waiting primitives.
// Everything below is guarded by Core::mu.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "netstack/reassembly.hpp"
#include "netstack/stack.hpp"
#include "netstack/tcp/connection.hpp"
#include "netstack/wire/ip.hpp"

namespace corvane::netstack::detail {

// A one-slot wake-up: signal() never blocks and is never lost; wait()
// returns at once when a signal is pending. Spurious wake-ups are allowed,
// waiters re-check their condition.
class Event {
public:
    explicit Event(const boost::asio::any_io_executor& ex) : ch_(ex, 1) {}
    void signal() { ch_.try_send(boost::system::error_code{}); }
    boost::asio::awaitable<void> wait();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

struct ConnKey {
    std::array<uint8_t, 16> app{}, remote{};
    uint16_t app_port = 0, remote_port = 0;
    bool v6 = false;
    friend bool operator==(const ConnKey&, const ConnKey&) = default;
};
struct ConnKeyHash {
    size_t operator()(const ConnKey& k) const noexcept;
};

struct ConnEntry {
    ConnEntry(const boost::asio::any_io_executor& ex, const tcp::Settings& s, const wire::TcpHeader& syn,
              uint32_t iss, tcp::Time now)
        : conn(s, syn, iss, now), rx_event(ex), tx_event(ex) {}
    ConnKey key;
    wire::Addr app, remote;
    tcp::Connection conn;
    Event rx_event, tx_event;
    bool in_table = true;
    bool dirty = false;
    bool blocked = false;  // has data the full output queue held back
    bool app_done = false;  // the stream was closed or dropped
};

// A packet for the TUN. Buffers are recycled through a pool.
// With a virtio-net header device, data starts with that 10-byte header.
struct Packet {
    std::unique_ptr<uint8_t[]> data;
    uint32_t len = 0;
    uint32_t cap = 0;
};

inline constexpr size_t kVnetHdrLen = 10;

class Core {
public:
    static constexpr size_t kOutQueue = 1024;  // packets produced for the TUN
    // TCP packets are handed to their connections as the inbound pump reads
    // them, in batches of at most 64, so fewer than this ever wait.
    static constexpr size_t kTcpQueue = 1024;
    static constexpr size_t kUdpQueue = 512;   // datagrams waiting for the UDP socket
    static constexpr size_t kMaxConnections = 65536;

    // `vnet`: packets in and out carry a virtio-net header (offloads on).
    Core(boost::asio::any_io_executor ex, const StackSettings& s, bool vnet = false);

    // Takes one packet from the TUN. Returns false (and takes nothing) when
    // the packet is UDP and the UDP queue is full: call again later.
    // `checksummed`: the device vouches for the transport checksum.
    bool input(std::span<const uint8_t> packet, tcp::Time now, bool checksummed = false);
    bool vnet() const { return head_ != 0; }
    // Sends what the connections touched since the last flush want to send.
    void flush(tcp::Time now);
    // Runs the connections' timers; returns when the driver should next run.
    tcp::Time tick(tcp::Time now);
    // Re-polls connections held back by a full output queue.
    void output_drained(tcp::Time now);
    // Polls one connection and delivers its events.
    void service(const std::shared_ptr<ConnEntry>& e, tcp::Time now);
    void mark(const std::shared_ptr<ConnEntry>& e);
    // Emits a UDP datagram; false when the output queue lacks room.
    bool emit_udp(const wire::Addr& src, uint16_t sport, const wire::Addr& dst, uint16_t dport,
                  std::span<const uint8_t> payload);
    // Emits an ICMP echo reply (netstack/echo); false when the output queue
    // lacks room.
    bool emit_echo_reply(const wire::Addr& src, const wire::Addr& dst, uint16_t ident,
                         std::span<const uint8_t> seq_and_data);
    size_t out_room() const {
        size_t used = out_.size() + out_in_flight_;
        return used >= kOutQueue ? 0 : kOutQueue - used;
    }
    void stop();

    // Output queue handling for the outbound pump (and tests).
    std::vector<Packet> take_output(size_t max = kOutQueue);
    void recycle(std::vector<Packet>& done);

    std::mutex mu;
    boost::asio::any_io_executor ex;
    StackSettings settings;
    tcp::Settings tcp4, tcp6;
    bool stopped = false;

    std::unordered_map<ConnKey, std::shared_ptr<ConnEntry>, ConnKeyHash> conns;
    std::vector<std::shared_ptr<ConnEntry>> dirty, blocked;
    std::deque<std::shared_ptr<ConnEntry>> accept_queue;
    bool listening = true;
    Event accept_event;

    bool udp_enabled = false;
    std::deque<Datagram> udp_queue;
    Event udp_recv_event;    // a datagram arrived
    Event udp_space_event;   // the UDP queue has room again (inbound pump)
    Event out_space_event;   // the output queue has room again (UDP senders)
    size_t udp_send_waiters = 0;

    std::vector<Packet> out_;
    size_t out_in_flight_ = 0;
    Event out_event;  // packets are waiting for the outbound pump
    Event driver_event;                   // a timer earlier than driver_wake was armed
    tcp::Time driver_wake = tcp::Time::max();

    Reassembler frags;
    tcp::Time last_trim{};

private:
    Packet alloc_packet(size_t need = 0);
    void push_packet(Packet p) {
        out_.push_back(std::move(p));
    }
    void tcp_input(const wire::IpPacket& ip, const wire::TcpHeader& th, tcp::Time now);
    bool udp_input(const wire::IpPacket& ip, tcp::Time now, bool checksummed);
    // Echo requests join the UDP queue (netstack/echo); same return rule.
    bool echo_input(const wire::IpPacket& ip);
    void send_reset(const wire::IpPacket& ip, const wire::TcpHeader& th);

    std::vector<Packet> pool_, big_pool_;
    size_t packet_size_, big_size_;
    size_t head_ = 0;
    std::mt19937 rng_;
    uint32_t ident_ = 0;
};

}  // namespace corvane::netstack::detail
