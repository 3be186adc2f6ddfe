#include "netstack/stack.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "netstack/interface.hpp"
#include "netstack/vnet.hpp"
#include "netstack/wire/udp.hpp"

namespace corvane::netstack {

namespace asio = boost::asio;
using detail::Interface;
using detail::ConnEntry;

static tcp::Time now() { return tcp::Clock::now(); }

// The stream's end as the error of the system call it stands for.
[[noreturn]] static void throw_failure(const tcp::Connection& c, bool writing) {
    namespace errc = boost::system::errc;
    errc::errc_t e = writing ? errc::broken_pipe : errc::not_connected;
    switch (c.failure()) {
    case tcp::Failure::Reset: e = errc::connection_reset; break;
    case tcp::Failure::TimedOut: e = errc::timed_out; break;
    case tcp::Failure::Aborted: e = errc::connection_aborted; break;
    case tcp::Failure::None: break;
    }
    throw Error::from_code(errc::make_error_code(e));
}

// ---- TcpStream

TcpStream::TcpStream(std::shared_ptr<Interface> core, std::shared_ptr<ConnEntry> entry)
    : core_(std::move(core)), entry_(std::move(entry)) {}

TcpStream::~TcpStream() { close(); }

asio::awaitable<std::size_t> TcpStream::read_some(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return 0;
    for (;;) {
        {
            auto& c = entry_->conn;
            if (entry_->app_done) throw_failure(c, false);
            uint32_t n = c.read({static_cast<uint8_t*>(buf.data()), buf.size()});
            if (n) {
                if (c.wants_output()) core_->service(entry_, now());
                co_return n;
            }
            if (c.read_eof()) co_return 0;
            if (c.state() == tcp::State::Closed) throw_failure(c, false);
        }
        co_await entry_->rx_event.wait();
    }
}

asio::awaitable<void> TcpStream::wait_readable() {
    for (;;) {
        {
            auto& c = entry_->conn;
            if (entry_->app_done || c.readable() || c.read_eof() || c.state() == tcp::State::Closed) co_return;
        }
        co_await entry_->rx_event.wait();
    }
}

asio::awaitable<void> TcpStream::write_all(asio::const_buffer buf) {
    auto p = static_cast<const uint8_t*>(buf.data());
    size_t left = buf.size();
    for (;;) {
        {
            auto& c = entry_->conn;
            if (entry_->app_done || c.write_closed()) throw_failure(c, true);
            uint32_t n = c.write({p, left});
            p += n;
            left -= n;
            if (n) core_->service(entry_, now());
            if (!left) co_return;
        }
        co_await entry_->tx_event.wait();
    }
}

void TcpStream::establish() {
    if (!entry_->held) return;
    entry_->held = false;
    if (entry_->in_table) core_->service(entry_, now());
}

void TcpStream::shutdown_write() {
    entry_->conn.shutdown_write();
    core_->service(entry_, now());
}

void TcpStream::close() {
    if (!entry_) return;
    if (entry_->app_done) return;
    entry_->app_done = true;
    if (entry_->held) {
        entry_->held = false;
        entry_->conn.abort();
    } else {
        entry_->conn.close();
    }
    core_->service(entry_, now());
    entry_->rx_event.signal();
    entry_->tx_event.signal();
}

void TcpStream::abort() {
    entry_->app_done = true;
    entry_->held = false;
    entry_->conn.abort();
    core_->service(entry_, now());
    entry_->rx_event.signal();
    entry_->tx_event.signal();
}

// ---- TcpListener

TcpListener::TcpListener(std::shared_ptr<Interface> core) : core_(std::move(core)) {}

TcpListener::~TcpListener() {
    core_->stop_listening();
}

void TcpListener::reset_all() {
    auto t = now();
    // Copied first: servicing an aborted connection may take it out of the table.
    std::vector<std::shared_ptr<ConnEntry>> all;
    for (auto& [k, e] : core_->conns_) all.push_back(e);
    for (auto& e : all) {
        e->conn.abort();
        core_->service(e, t);
        e->rx_event.signal();
        e->tx_event.signal();
    }
}

asio::awaitable<std::optional<TcpAccepted>> TcpListener::accept() {
    for (;;) {
        {
            if (auto e = core_->take_accepted()) {
                if (!core_->accept_queue_.empty()) core_->accept_event_.signal();
                TcpAccepted a;
                a.source = SocketAddr(e->app.to_ip(), e->key.app_port);
                a.destination = SocketAddr(e->remote.to_ip(), e->key.remote_port);
                a.stream = std::make_shared<TcpStream>(core_, std::move(e));
                co_return a;
            }
            if (!core_->listening_) co_return std::nullopt;
        }
        co_await core_->accept_event_.wait();
    }
}

// ---- UdpSocket

UdpSocket::UdpSocket(std::shared_ptr<Interface> core) : core_(std::move(core)) {}

asio::awaitable<std::optional<Datagram>> UdpSocket::recv() {
    for (;;) {
        {
            if (auto d = core_->take_datagram()) {
                if (!core_->udp_queue_.empty()) core_->udp_recv_event_.signal();
                core_->udp_space_event.signal();
                co_return std::move(d);
            }
            if (core_->stopped_) co_return std::nullopt;
        }
        co_await core_->udp_recv_event_.wait();
    }
}

std::optional<Datagram> UdpSocket::try_recv() {
    auto d = core_->take_datagram();
    if (d) core_->udp_space_event.signal();
    return d;
}

asio::awaitable<void> UdpSocket::send(Datagram d) {
    IpAddr sip = unmap_v4(d.source.ip), dip = unmap_v4(d.destination.ip);
    const bool echo = d.kind == DatagramKind::echo;
    if (sip.is_v4() != dip.is_v4() || d.payload.size() > wire::max_udp_payload(sip.is_v6()) ||
        (echo && d.payload.size() < 2)) {
        log::debug(log::kNetstack, "dropping UDP reply {} -> {} ({} bytes)", d.source, d.destination,
                   d.payload.size());
        co_return;
    }
    auto src = wire::Addr::from_ip(sip), dst = wire::Addr::from_ip(dip);
    bool waiting = false;
    for (;;) {
        {
            if (core_->stopped_) {
                if (waiting) --core_->udp_send_waiters_;
                co_return;
            }
            if (echo ? core_->emit_echo_reply(src, dst, d.destination.port, d.payload)
                     : core_->emit_udp(src, d.source.port, dst, d.destination.port, d.payload)) {
                if (waiting) --core_->udp_send_waiters_;
                if (core_->udp_send_waiters_ && core_->out_room()) core_->out_space_event_.signal();
                co_return;
            }
            if (!waiting) {
                waiting = true;
                ++core_->udp_send_waiters_;
            }
        }
        try {
            co_await core_->out_space_event_.wait();
        } catch (...) {
            --core_->udp_send_waiters_;
            throw;
        }
    }
}

// ---- pumps and driver

namespace {

// Reads packets from the device in batches and hands each batch to the
// interface in one go. A device failure ends the stack (logged with its
// cause: a TUN that fails is the end of the tunnel's data path).
asio::awaitable<void> inbound_pump(std::shared_ptr<Interface> core, std::shared_ptr<PacketDevice> dev,
                                   std::shared_ptr<DeviceCounters> counters) {
    const auto caps = dev->capabilities();
    const size_t batch = caps.vnet_header ? limits::kReadBatchOffload : limits::kReadBatch;
    const size_t head = core->header_room();
    const size_t bufsize = caps.vnet_header ? limits::kMaxOffloadPacket + head : caps.mtu;
    std::vector<std::unique_ptr<uint8_t[]>> bufs;
    std::vector<size_t> lens(batch);
    std::vector<bool> checked(batch);
    for (size_t i = 0; i < batch; ++i) bufs.emplace_back(new uint8_t[bufsize]);
    try {
        for (;;) {
            size_t n = 0, bytes = 0;
            bool would_block = false;
            while (n < batch) {
                auto r = dev->read({bufs[n].get(), bufsize});
                if (!r) {
                    would_block = true;
                    break;
                }
                if (*r <= head) continue;
                checked[n] = head && vnet::checksum_known(bufs[n].get());
                bytes += *r - head;
                lens[n++] = *r;
            }
            counters->bytes_out.fetch_add(bytes, std::memory_order_relaxed);
            size_t i = 0;
            while (i < n) {
                {
                    auto t = now();
                    for (; i < n; ++i)
                        if (!core->input({bufs[i].get() + head, lens[i] - head}, t, checked[i])) break;
                    core->flush(t);
                    counters->connections.store(core->connections(), std::memory_order_relaxed);
                }
                // The UDP queue is full: wait for the UDP socket's reader.
                if (i < n) co_await core->udp_space_event.wait();
            }
            if (would_block) co_await dev->wait_readable();
        }
    } catch (...) {
        log::warn(log::kNetstack, "packet device input ended: {}", Error::current().one_line());
    }
    core->stop();
}

asio::awaitable<void> outbound_pump(std::shared_ptr<Interface> core, std::shared_ptr<PacketDevice> dev,
                                    std::shared_ptr<DeviceCounters> counters) {
    std::vector<detail::Packet> batch;
    try {
        for (;;) {
            {
                core->recycle(batch);
                core->output_drained(now());
                batch = core->take_output();
                if (batch.empty() && core->stopped()) break;
            }
            if (batch.empty()) {
                co_await core->out_event.wait();
                continue;
            }
            size_t bytes = 0;
            for (auto& p : batch) {
                while (dev->write({p.data.get(), p.len}) == WriteResult::WouldBlock) co_await dev->wait_writable();
                bytes += p.len;
            }
            counters->bytes_in.fetch_add(bytes, std::memory_order_relaxed);
        }
    } catch (...) {
        log::warn(log::kNetstack, "packet device output ended: {}", Error::current().one_line());
    }
}

// Runs the connections' timers when the earliest of them is due, and once a
// second while connections exist; sleeps while there are none.
asio::awaitable<void> driver(std::shared_ptr<Interface> core, std::shared_ptr<DeviceCounters> counters) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(core->ex);
    for (;;) {
        tcp::Time wake = core->tick(now());
        counters->connections.store(core->connections(), std::memory_order_relaxed);
        if (wake == tcp::Time::max()) {
            co_await core->driver_event.wait();
        } else {
            timer.expires_at(wake);
            co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || core->driver_event.wait());
        }
    }
}

}  // namespace

StackHandles start_stack(asio::any_io_executor ex, std::unique_ptr<PacketDevice> device, const StackSettings& s) {
    std::shared_ptr<Interface> core;
    StackHandles h;
    try {
        if (!device) throw Error("no packet device");
        core = std::make_shared<Interface>(ex, s, device->capabilities().vnet_header);
        h.tcp = std::make_shared<TcpListener>(core);
        if (s.udp) h.udp = std::make_shared<UdpSocket>(core);
    } catch (...) {
        rethrow_with_context("build netstack");
    }
    if (!h.tcp) throw Error("TCP listener is disabled");
    std::shared_ptr<PacketDevice> dev = std::move(device);
    h.counters = std::make_shared<DeviceCounters>();
    asio::co_spawn(ex, driver(core, h.counters), asio::detached);
    asio::co_spawn(ex, outbound_pump(core, dev, h.counters), asio::detached);
    asio::co_spawn(ex, inbound_pump(core, dev, h.counters), asio::detached);
    if (s.udp && !h.udp) throw Error("UDP is enabled but the netstack did not create a UDP socket");
    return h;
}

StackStats stack_stats(const StackHandles& h) {
    StackStats st;
    if (!h.tcp) return st;
    auto& core = h.tcp->core_;
    st.connections = core->connections();
    st.buffer_bytes = core->buffer_bytes();
    return st;
}

}  // namespace corvane::netstack
