// The TUN interface the tunnel's traffic enters and leaves through.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/addr.hpp"

namespace corvane {

// An open TUN device: layer 3, no packet-information prefix, non-blocking;
// one queue, or several (multi-queue: the kernel spreads flows over them).
// Owns the descriptors; the interface lives while one is open.
struct TunDevice {
    int fd = -1;
    std::string name;
    uint16_t mtu = 1500;  // as read back from the system (1500 when unreadable or >= 65536)
    // Every packet carries a virtio-net header: the device takes and hands
    // out unchecksummed and TSO-sized TCP segments (see create_tun).
    bool vnet_hdr = false;
    // The queues after the first (`fd`), with a multi-queue device.
    std::vector<int> more_queues;

    TunDevice() = default;
    TunDevice(int f, std::string n, uint16_t m) : fd(f), name(std::move(n)), mtu(m) {}
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    TunDevice(TunDevice&& o) noexcept
        : fd(std::exchange(o.fd, -1)),
          name(std::move(o.name)),
          mtu(o.mtu),
          vnet_hdr(o.vnet_hdr),
          more_queues(std::exchange(o.more_queues, {})) {}
    TunDevice& operator=(TunDevice&& o) noexcept;
    ~TunDevice();

    // Hands the descriptor over (the device no longer closes it).
    int release() { return std::exchange(fd, -1); }
    // Every queue's descriptor, the first first, handed over likewise.
    std::vector<int> release_queues();
};

// The tunnel's TUN as the settings describe it (CORVANE_TUN_NAME,
// CORVANE_TUN_ADDR, CORVANE_MTU).
struct TunSettings {
    std::string name;
    IpNet addr;  // IPv4, host bits kept
    uint16_t mtu = 1500;
    unsigned queues = 1;  // above 1: a multi-queue TUN (one queue per lane)
};

// Opens /dev/net/tun (with offload when the kernel allows it, see below),
// attaches an interface named settings.name, sets its
// IPv4 address and netmask from settings.addr, its MTU, and brings it up.
// With `settings.queues` above 1 the interface is multi-queue, with that
// many queues. Throws Error "create TUN {name}" over the cause.
TunDevice create_tun(const TunSettings& settings);

// The same with explicit values (used by the test harness). With `offload`
// each queue is opened with a virtio-net header and checksum and TCP
// segmentation offload, which moves up to 64 KiB per read and write.
TunDevice create_tun(const std::string& name, const IpNet& addr, uint16_t mtu, bool offload = false,
                     unsigned queues = 1);

}  // namespace corvane
