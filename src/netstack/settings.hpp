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
};

struct Datagram {
    std::vector<uint8_t> payload;
    SocketAddr source;
    SocketAddr destination;
};

}  // namespace corvane::netstack
