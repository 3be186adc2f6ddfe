// The user-space TCP/IP stack on a packet device, as the tunnel sees it: a
// listener of accepted TCP connections (to any destination) and a UDP
// socket of datagrams (from and to any address), with the packet pumps and
// the timer driver running as detached tasks.
//
// The stack and every object here are used on its lane's executor only (the
// executor start_stack was given, one thread): nothing here takes a lock,
// and another thread reaches the stack by posting to that executor. Waiting
// operations may be cancelled there (for example by awaitable_operators' ||,
// racing an accept or a receive against a stop token) without losing data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "core/addr.hpp"
#include "netstack/device.hpp"
#include "netstack/settings.hpp"

namespace corvane::netstack {

namespace detail {
class Interface;
struct ConnEntry;
}  // namespace detail

// One accepted TCP connection.
class TcpStream {
public:
    TcpStream(std::shared_ptr<detail::Interface> core, std::shared_ptr<detail::ConnEntry> entry);
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    // Reads up to buf.size() bytes; 0 at the end of the stream (the peer
    // sent FIN). Throws Error on reset or abort.
    boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf);
    // Waits until read_some would not wait (data, end of stream or error).
    boost::asio::awaitable<void> wait_readable();
    // Writes all bytes, waiting for room in the send buffer; throws when the
    // connection is reset or its write half is closed.
    boost::asio::awaitable<void> write_all(boost::asio::const_buffer buf);
    // With a deferred handshake: sends the SYN-ACK (once; afterwards and
    // without deferral it does nothing).
    void establish();
    // FIN after the queued data.
    void shutdown_write();
    // Done with the stream: FIN if everything was read, RST otherwise (and
    // before establish(), the refusing RST).
    void close();
    // Drops the connection with RST.
    void abort();

private:
    std::shared_ptr<detail::Interface> core_;
    std::shared_ptr<detail::ConnEntry> entry_;
};

struct TcpAccepted {
    std::shared_ptr<TcpStream> stream;
    SocketAddr source;       // the application that connected
    SocketAddr destination;  // where it wanted to go
};

class TcpListener {
public:
    explicit TcpListener(std::shared_ptr<detail::Interface> core);
    ~TcpListener();
    // The next connection whose handshake completed; nullopt when the stack
    // has stopped.
    boost::asio::awaitable<std::optional<TcpAccepted>> accept();
    // Sends RST for every TCP connection the stack holds and ends them (their
    // streams fail); the listener goes on accepting. For when the transport
    // they rode on is gone, so that applications learn it at once.
    void reset_all();

private:
    friend struct StackStats stack_stats(const struct StackHandles& h);
    std::shared_ptr<detail::Interface> core_;
};

class UdpSocket {
public:
    explicit UdpSocket(std::shared_ptr<detail::Interface> core);
    // The next datagram from a local application; nullopt when the stack stopped.
    boost::asio::awaitable<std::optional<Datagram>> recv();
    // The next datagram if one is queued now, without waiting.
    std::optional<Datagram> try_recv();
    // Injects a reply (source: the remote peer, destination: the local
    // application), fragmented when larger than the MTU; waits for room.
    boost::asio::awaitable<void> send(Datagram d);

private:
    std::shared_ptr<detail::Interface> core_;
};

// Bytes of IP packets through the device, added by the pumps once per
// batch, and the connections the stack holds, stored after each batch and
// timer run (relaxed: read from other threads only for `status`).
struct DeviceCounters {
    std::atomic<uint64_t> bytes_in{0};   // written to the device (from the tunnel)
    std::atomic<uint64_t> bytes_out{0};  // read from the device (into the tunnel)
    std::atomic<uint64_t> connections{0};
};

struct StackHandles {
    std::shared_ptr<TcpListener> tcp;
    std::shared_ptr<UdpSocket> udp;  // null when UDP is off
    std::shared_ptr<DeviceCounters> counters;
};

// Builds the stack on `device` and starts the two pumps and the driver as
// detached tasks on `ex` that live until the process ends; `ex` must be
// single-threaded (a strand or a one-thread context). Throws Error ("build
// netstack" over a cause, "TCP listener is disabled", "UDP is enabled but
// the netstack did not create a UDP socket").
StackHandles start_stack(boost::asio::any_io_executor ex, std::unique_ptr<PacketDevice> device,
                         const StackSettings& s);

// Bytes of buffer memory the stack holds for its TCP connections, and how
// many connections it tracks (for benchmarks and diagnostics; on the
// stack's executor).
struct StackStats {
    size_t connections = 0;
    size_t buffer_bytes = 0;
};
StackStats stack_stats(const StackHandles& h);

}  // namespace corvane::netstack
