// The buffer of one direction of a byte relay (a forwarded TCP connection on
// the client, a SOCKS5 relay in the helper).
//
// It holds memory only while data flows. The relay reads what its source has
// now (read_now); only when the source has nothing does it give the memory
// back (release) and wait until the source is readable, so that an idle
// connection holds none. A read that did not fill the buffer keeps it: on a
// busy connection the next read usually finds data at once, and freeing and
// taking the memory again around each such read only churned the allocator
// (above 128 KiB glibc maps and unmaps it each time). A direction that keeps
// filling its buffer is a bulk transfer: the size grows, up to
// kRelayBufferMax, so that each system call moves more and the relay stops
// being the bottleneck; the size reached is kept for the next allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

inline constexpr size_t kRelayBufferMin = 8192;
inline constexpr size_t kRelayBufferMax = 256 * 1024;

class RelayBuffer {
public:
    // Room for the next read, allocated on first use.
    boost::asio::mutable_buffer space() {
        if (!data_) data_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
        return boost::asio::buffer(data_.get(), size_);
    }
    const uint8_t* data() const { return data_.get(); }
    // Called with the size of each read once its bytes have been passed on.
    void consumed(size_t n) {
        if (n < size_) {
            full_reads_ = 0;
            return;
        }
        if (++full_reads_ >= kFullReadsToGrow && size_ < kRelayBufferMax) {
            size_ *= 2;
            data_.reset();
            full_reads_ = 0;
        }
    }
    // The source has nothing for now: the memory goes back before the wait.
    void release() { data_.reset(); }
    bool holds_memory() const { return data_ != nullptr; }
    size_t size() const { return size_; }

    // One read from an Asio stream socket without waiting while memory is
    // held: what the socket has now, or, when it has nothing, release() and
    // a wait for readability first. The socket is put in non-blocking mode.
    // Returns the read's error (eof at the end) and size, as async_read_some.
    template <class Socket>
    boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> read_now(Socket& from) {
        if (!from.non_blocking()) from.non_blocking(true);
        for (;;) {
            boost::system::error_code ec;
            size_t n = from.read_some(space(), ec);
            if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again)
                co_return std::pair{ec, n};
            release();
            auto [wec] = co_await from.async_wait(Socket::wait_read,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
            if (wec) co_return std::pair{wec, size_t{0}};
        }
    }

private:
    static constexpr unsigned kFullReadsToGrow = 2;
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = kRelayBufferMin;
    unsigned full_reads_ = 0;
};

}  // namespace corvane
