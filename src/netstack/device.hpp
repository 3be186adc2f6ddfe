// The device the stack's packets enter and leave through (in the tunnel, a
// TUN interface): whole IP packets, read and written without blocking, and
// what the device does for the stack (its offloads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::netstack {

struct DeviceCapabilities {
    uint16_t mtu = 1500;
    // Every packet starts with a virtio-net header (vnet.hpp): the device
    // verifies and completes TCP checksums and splits TCP segments larger
    // than the MSS, so packets of up to 64 KiB go through.
    bool vnet_header = false;
};

enum class WriteResult { Written, WouldBlock, Dropped };

class PacketDevice {
public:
    virtual ~PacketDevice() = default;
    virtual DeviceCapabilities capabilities() const = 0;
    // One packet into `buf`: its length, or nullopt when none is waiting.
    // Throws Error when the device fails or ends.
    virtual std::optional<size_t> read(std::span<uint8_t> buf) = 0;
    // Dropped: the device refused this packet only (too large, malformed).
    // Throws Error when the device fails.
    virtual WriteResult write(std::span<const uint8_t> packet) = 0;
    virtual boost::asio::awaitable<void> wait_readable() = 0;
    virtual boost::asio::awaitable<void> wait_writable() = 0;
};

// A non-blocking descriptor of whole packets (a TUN without packet
// information); the device owns and closes it.
std::unique_ptr<PacketDevice> make_fd_device(boost::asio::any_io_executor ex, int fd, DeviceCapabilities caps);

}  // namespace corvane::netstack
