// A byte ring that grows on demand up to a fixed limit and can give its
// memory back when empty, so that idle connections hold almost nothing.
// Bytes may also be written past the end (at an offset) before they are
// committed: the receive side keeps out-of-order data there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace corvane::netstack::tcp {

class RingBuffer {
public:
    explicit RingBuffer(uint32_t limit) : limit_(limit) {}

    uint32_t size() const { return len_; }
    uint32_t limit() const { return limit_; }
    uint32_t free() const { return limit_ - len_; }
    uint32_t capacity() const { return cap_; }
    bool empty() const { return len_ == 0; }

    // Appends up to free() bytes; returns how many were taken.
    uint32_t append(std::span<const uint8_t> data) {
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(data.size()), free());
        write_at(0, data.first(n));
        len_ += n;
        return n;
    }

    // Writes `data` at `offset` bytes past the committed end (the caller
    // keeps offset + size within free()).
    void write_at(uint32_t offset, std::span<const uint8_t> data) {
        uint32_t n = static_cast<uint32_t>(data.size());
        if (n == 0) return;
        reserve(len_ + offset + n);
        uint32_t pos = (head_ + len_ + offset) % cap_;
        uint32_t first = std::min(n, cap_ - pos);
        std::memcpy(data_.get() + pos, data.data(), first);
        if (first < n) std::memcpy(data_.get(), data.data() + first, n - first);
        extent_ = std::max(extent_, len_ + offset + n);
    }

    // Makes `n` bytes written at offset 0 part of the contents.
    void commit(uint32_t n) { len_ += n; }

    // Copies up to out.size() bytes out and consumes them.
    uint32_t read(std::span<uint8_t> out) {
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(out.size()), len_);
        auto [a, b] = peek(0, n);
        if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
        if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
        consume(n);
        return n;
    }

    void consume(uint32_t n) {
        n = std::min(n, len_);
        if (n == 0) return;
        head_ = (head_ + n) % cap_;
        len_ -= n;
        extent_ = extent_ > n ? extent_ - n : 0;
        if (len_ == 0 && extent_ == 0) head_ = 0;
    }

    // The committed bytes [offset, offset + n) as up to two spans.
    std::pair<std::span<const uint8_t>, std::span<const uint8_t>> peek(uint32_t offset, uint32_t n) const {
        if (n == 0) return {};
        uint32_t pos = (head_ + offset) % cap_;
        uint32_t first = std::min(n, cap_ - pos);
        return {std::span<const uint8_t>(data_.get() + pos, first),
                std::span<const uint8_t>(data_.get(), n - first)};
    }

    // Gives the memory back when nothing is stored.
    void release_if_empty() {
        if (len_ == 0 && extent_ == 0 && cap_) {
            data_.reset();
            cap_ = 0;
            head_ = 0;
        }
    }

    // Forgets everything written past the committed end.
    void drop_uncommitted() { extent_ = len_; }

private:
    void reserve(uint32_t need) {
        if (need <= cap_) return;
        uint32_t cap = std::max<uint32_t>(cap_ ? cap_ : 4096, 4096);
        while (cap < need) cap *= 2;
        cap = std::min(cap, std::max(limit_, need));
        std::unique_ptr<uint8_t[]> d(new uint8_t[cap]);
        // Keep everything stored so far, committed or not, in order.
        for (uint32_t i = 0, n = extent_; i < n;) {
            uint32_t pos = (head_ + i) % cap_;
            uint32_t m = std::min(n - i, cap_ - pos);
            std::memcpy(d.get() + i, data_.get() + pos, m);
            i += m;
        }
        data_ = std::move(d);
        cap_ = cap;
        head_ = 0;
    }

    std::unique_ptr<uint8_t[]> data_;
    uint32_t limit_;
    uint32_t cap_ = 0;
    uint32_t head_ = 0;
    uint32_t len_ = 0;
    uint32_t extent_ = 0;  // committed plus anything written beyond (out of order)
};

}  // namespace corvane::netstack::tcp
