// The stack's own settings and the datagram type its UDP socket carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/addr.hpp"
#include "netstack/limits.hpp"

namespace corvane::netstack {

struct StackSettings {
    uint16_t mtu = 1500;
    bool udp = true;
    size_t max_connections = limits::kMaxConnections;
    // Hands a connection to the listener as its SYN arrives and holds the
    // SYN-ACK back until TcpStream::establish(): a connection aborted before
    // that is refused with RST (the application's connect() fails with
    // "connection refused"), as a destination that refused it would be.
    bool defer_handshake = false;
};

// What a datagram of the UDP socket carries.
enum class DatagramKind {
    udp,
    // An ICMP echo request (from the stack) or reply (to it): the source
    // (request) or destination (reply) port is the echo identifier, the
    // other port 0, and the payload the 2-byte sequence number and the data.
    echo,
};

struct Datagram {
    std::vector<uint8_t> payload;
    SocketAddr source;
    SocketAddr destination;
    DatagramKind kind = DatagramKind::udp;
};

}  // namespace corvane::netstack
