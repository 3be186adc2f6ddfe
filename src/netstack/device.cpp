#include "netstack/device.hpp"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"

namespace corvane::netstack {

namespace asio = boost::asio;

namespace {

class FdDevice final : public PacketDevice {
public:
    FdDevice(asio::any_io_executor ex, int fd, DeviceCapabilities caps) : fd_(ex, fd), caps_(caps) {}

    DeviceCapabilities capabilities() const override { return caps_; }

    std::optional<size_t> read(std::span<uint8_t> buf) override {
        for (;;) {
            ssize_t r = ::read(fd_.native_handle(), buf.data(), buf.size());
            if (r > 0) return static_cast<size_t>(r);
            if (r == 0) throw Error("the device was closed");
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            throw Error::from_errno(errno).context("read a packet from the device");
        }
    }

    WriteResult write(std::span<const uint8_t> packet) override {
        for (;;) {
            ssize_t r = ::write(fd_.native_handle(), packet.data(), packet.size());
            if (r >= 0) return WriteResult::Written;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteResult::WouldBlock;
            // The kernel refuses this one packet (too large for the MTU,
            // malformed); the next ones go.
            if (errno == EIO || errno == EINVAL || errno == EMSGSIZE) return WriteResult::Dropped;
            throw Error::from_errno(errno).context("write a packet to the device");
        }
    }

    asio::awaitable<void> wait_readable() override { return wait(Descriptor::wait_read); }
    asio::awaitable<void> wait_writable() override { return wait(Descriptor::wait_write); }

private:
    using Descriptor = asio::posix::stream_descriptor;
    asio::awaitable<void> wait(Descriptor::wait_type type) {
        auto [ec] = co_await fd_.async_wait(type, asio::as_tuple(asio::use_awaitable));
        if (ec) throw Error::from_code(ec).context("wait for the device");
    }

    Descriptor fd_;
    DeviceCapabilities caps_;
};

}  // namespace

std::unique_ptr<PacketDevice> make_fd_device(asio::any_io_executor ex, int fd, DeviceCapabilities caps) {
    if (fd < 0) throw Error("the TUN device is not open");
    return std::make_unique<FdDevice>(std::move(ex), fd, caps);
}

}  // namespace corvane::netstack
