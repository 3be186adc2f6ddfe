// The stack's interface on its device: packet admission, demultiplexing to
// the connection table, the UDP queue, the output queue, the connections'
// timers and the wake-ups of the tasks that wait on them. It and everything
// that touches it run on one executor (the lane's), so it holds no lock.
#pragma once

#include <array>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "netstack/limits.hpp"
#include "netstack/reassembly.hpp"
#include "netstack/settings.hpp"
#include "netstack/tcp/connection.hpp"
#include "netstack/wire/ip.hpp"

namespace corvane::netstack {
class TcpStream;
class TcpListener;
class UdpSocket;
struct StackHandles;
struct StackStats;
}  // namespace corvane::netstack

namespace corvane::netstack::detail {

// A one-slot wake-up: signal() never blocks and is never lost; wait()
// returns at once when a signal is pending. Spurious wake-ups are allowed,
// waiters re-check their condition. Signalled and awaited on its executor
// only, so that a wait may be cancelled (by awaitable_operators' ||) there.
class Event {
public:
    explicit Event(const boost::asio::any_io_executor& ex) : ch_(ex, 1) {}
    void signal() { ch_.try_send(boost::system::error_code{}); }
    boost::asio::awaitable<void> wait();

private:
    // A channel keeps values other than the last one sent in a container of
    // its traits' choosing; a signal is always the same value, so that
    // container stays empty. std::deque (the default) allocates 664 bytes
    // as it is made, twice per connection; std::list allocates nothing.
    template <typename... Signatures>
    struct Traits : boost::asio::experimental::channel_traits<Signatures...> {
        template <typename... Other>
        struct rebind {
            using other = Traits<Other...>;
        };
        template <typename Element>
        struct container {
            using type = std::list<Element>;
        };
    };
    boost::asio::experimental::basic_channel<boost::asio::any_io_executor, Traits<>,
                                             void(boost::system::error_code)>
        ch_;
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
    bool blocked = false;   // has data the full output queue held back
    bool app_done = false;  // the stream was closed or dropped
    bool trim_listed = false;  // active since the last buffer trim
    // Deferred handshake: handed to the listener at the SYN (so not again
    // when established), and its SYN-ACK held until TcpStream::establish().
    bool handed_out = false;
    bool held = false;
    // The earliest time the timer heap holds for this entry.
    std::optional<tcp::Time> scheduled;
};

// A packet for the device. Buffers are recycled through a pool. With a
// virtio-net header device, data starts with that header.
struct Packet {
    std::unique_ptr<uint8_t[]> data;
    uint32_t len = 0;
    uint32_t cap = 0;
};

class Interface {
public:
    // `vnet`: packets in and out carry a virtio-net header (offloads on).
    Interface(boost::asio::any_io_executor ex, const StackSettings& s, bool vnet = false);

    // Takes one packet from the device. Returns false (and takes nothing)
    // when the packet is UDP and the UDP queue is full: call again later.
    // `checksummed`: the device vouches for the transport checksum.
    bool input(std::span<const uint8_t> packet, tcp::Time now, bool checksummed = false);
    size_t header_room() const { return head_; }
    // Sends what the connections touched since the last flush want to send.
    void flush(tcp::Time now);
    // Runs the timers that are due; returns when the driver should next run.
    tcp::Time tick(tcp::Time now);
    // Re-polls connections held back by a full output queue.
    void output_drained(tcp::Time now);
    // Polls one connection, delivers its events and schedules its timer.
    void service(const std::shared_ptr<ConnEntry>& e, tcp::Time now);
    // Emits a UDP datagram; false when the output queue lacks room.
    bool emit_udp(const wire::Addr& src, uint16_t sport, const wire::Addr& dst, uint16_t dport,
                  std::span<const uint8_t> payload);
    // Emits an ICMP echo reply (netstack/echo); false when the output queue
    // lacks room. One longer than the MTU is dropped.
    bool emit_echo_reply(const wire::Addr& src, const wire::Addr& dst, uint16_t ident,
                         std::span<const uint8_t> seq_and_data);
    size_t out_queued() const { return out_.size(); }
    size_t out_room() const {
        size_t used = out_.size() + out_in_flight_;
        return used >= limits::kOutQueue ? 0 : limits::kOutQueue - used;
    }
    // The device is gone: every connection ends, every waiter wakes.
    void stop();
    bool stopped() const { return stopped_; }
    void stop_listening();

    // Output queue handling for the outbound pump (and tests).
    std::vector<Packet> take_output(size_t max = limits::kOutQueue);
    void recycle(std::vector<Packet>& done);

    // The next connection whose handshake completed and the next datagram
    // (the listener, the UDP socket, tests and the fuzz target); the table's
    // size and memory.
    std::shared_ptr<ConnEntry> take_accepted();
    std::optional<Datagram> take_datagram();
    size_t udp_queued() const { return udp_queue_.size(); }
    // The table's connection for `key`, if any (tests and the fuzz target).
    std::shared_ptr<ConnEntry> find(const ConnKey& key) const {
        auto it = conns_.find(key);
        return it == conns_.end() ? nullptr : it->second;
    }
    size_t connections() const { return conns_.size(); }
    size_t buffer_bytes() const;
    size_t timers_pending() const { return timers_.size(); }

    const boost::asio::any_io_executor ex;
    // Woken when packets wait for the outbound pump, when the UDP queue has
    // room again (inbound pump), and when a timer earlier than the driver's
    // next wake was armed.
    Event out_event, udp_space_event, driver_event;

private:
    friend class corvane::netstack::TcpStream;
    friend class corvane::netstack::TcpListener;
    friend class corvane::netstack::UdpSocket;

    Packet alloc_packet(size_t need = 0);
    void mark(const std::shared_ptr<ConnEntry>& e);
    void tcp_input(const wire::IpPacket& ip, const wire::TcpHeader& th, tcp::Time now);
    bool udp_input(const wire::IpPacket& ip, bool checksummed);
    // Echo requests join the UDP queue (netstack/echo); same return rule.
    bool echo_input(const wire::IpPacket& ip);
    void send_reset(const wire::IpPacket& ip, const wire::TcpHeader& th);
    void schedule(const std::shared_ptr<ConnEntry>& e);
    void trim_buffers();

    StackSettings settings_;
    tcp::Settings tcp4_, tcp6_;
    bool stopped_ = false;

    std::unordered_map<ConnKey, std::shared_ptr<ConnEntry>, ConnKeyHash> conns_;
    std::vector<std::shared_ptr<ConnEntry>> dirty_, blocked_;
    std::deque<std::shared_ptr<ConnEntry>> accept_queue_;
    bool listening_ = true;
    Event accept_event_;

    bool udp_enabled_ = false;
    std::deque<Datagram> udp_queue_;
    Event udp_recv_event_;   // a datagram arrived
    Event out_space_event_;  // the output queue has room again (UDP senders)
    size_t udp_send_waiters_ = 0;

    std::vector<Packet> out_;
    size_t out_in_flight_ = 0;
    tcp::Time driver_wake_ = tcp::Time::max();

    // Connection timers: a min-heap of (deadline, entry). An entry is pushed
    // when its deadline moves earlier than what the heap holds for it; a
    // later deadline is found when the earlier one pops. So the next due
    // timer is found without walking the table, and an idle or TIME-WAIT
    // connection costs nothing until its time.
    struct Timer {
        tcp::Time when;
        std::weak_ptr<ConnEntry> entry;
        bool operator>(const Timer& o) const { return when > o.when; }
    };
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    // Connections serviced since the last trim; only they can have buffers
    // to give back.
    std::vector<std::weak_ptr<ConnEntry>> trim_list_;
    tcp::Time last_trim_{};

    Reassembler frags_;
    std::vector<Packet> pool_, big_pool_;
    size_t packet_size_, big_size_;
    size_t head_ = 0;
    std::mt19937 rng_;
    uint32_t ident_ = 0;
};

}  // namespace corvane::netstack::detail
