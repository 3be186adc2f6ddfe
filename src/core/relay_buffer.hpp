// The buffer of one direction of a byte relay (a forwarded TCP connection on
// the client, a SOCKS5 relay in the helper).
//
// It holds memory only while data flows: the relay waits until its source
// is readable before asking for space(), and after a read that did not fill
// the buffer (the source is drained) the memory is given back, so that an
// idle connection holds none. A direction that keeps filling its buffer is
// a bulk transfer: the size grows, up to kRelayBufferMax, so that each
// system call moves more and the relay stops being the bottleneck; the size
// reached is kept for the next allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/buffer.hpp>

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
            data_.reset();
            return;
        }
        if (++full_reads_ >= kFullReadsToGrow && size_ < kRelayBufferMax) {
            size_ *= 2;
            data_.reset();
            full_reads_ = 0;
        }
    }
    bool holds_memory() const { return data_ != nullptr; }
    size_t size() const { return size_; }

private:
    static constexpr unsigned kFullReadsToGrow = 2;
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = kRelayBufferMin;
    unsigned full_reads_ = 0;
};

}  // namespace corvane
