// The TUN interface the tunnel's traffic enters and leaves through.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/addr.hpp"

namespace corvane {

// An open TUN device: layer 3, no packet-information prefix, one queue,
// non-blocking. Owns the descriptor; the interface lives while it is open.
struct TunDevice {
    int fd = -1;
    std::string name;
    uint16_t mtu = 1500;  // as read back from the system (1500 when unreadable or >= 65536)
    // Every packet carries a virtio-net header: the device takes and hands
    // out unchecksummed and TSO-sized TCP segments (see create_tun).
    bool vnet_hdr = false;

    TunDevice() = default;
    TunDevice(int f, std::string n, uint16_t m) : fd(f), name(std::move(n)), mtu(m) {}
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    TunDevice(TunDevice&& o) noexcept
        : fd(std::exchange(o.fd, -1)), name(std::move(o.name)), mtu(o.mtu), vnet_hdr(o.vnet_hdr) {}
    TunDevice& operator=(TunDevice&& o) noexcept;
    ~TunDevice();

    // Hands the descriptor over (the device no longer closes it).
    int release() { return std::exchange(fd, -1); }
};

// The tunnel's TUN as the settings describe it (CORVANE_TUN_NAME,
// CORVANE_TUN_ADDR, CORVANE_MTU).
struct TunSettings {
    std::string name;
    IpNet addr;  // IPv4, host bits kept
    uint16_t mtu = 1500;
};

// Opens /dev/net/tun (with offload when the kernel allows it, see below),
// attaches an interface named settings.name, sets its
// IPv4 address and netmask from settings.addr, its MTU, and brings it up.
// Throws Error "create TUN {name}" over the cause.
TunDevice create_tun(const TunSettings& settings);

// The same with explicit values (used by the test harness). With `offload`
// the device is opened with a virtio-net header and checksum and TCP
// segmentation offload, which moves up to 64 KiB per read and write.
TunDevice create_tun(const std::string& name, const IpNet& addr, uint16_t mtu, bool offload = false);

}  // namespace corvane
