// Reads a fuzzer's input front to back as fixed-width fields, so that seed
// files can be written by hand (tests/fuzz/make_seeds) and read as records.
// Past the end every field reads as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace corvane::fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Big-endian; the high part is read first (the operands of | are not
    // sequenced, so it is read into a variable of its own).
    uint16_t u16() {
        const uint16_t high = u8();
        return static_cast<uint16_t>(high << 8 | u8());
    }
    uint32_t u32() {
        const uint32_t high = u16();
        return high << 16 | u16();
    }
    bool flag() { return u8() & 1; }
    // Up to n bytes (fewer at the end of the input).
    std::span<const uint8_t> bytes(size_t n) {
        size_t take = n < size_ - pos_ ? n : size_ - pos_;  // pos_ never passes size_
        std::span<const uint8_t> s(data_ + pos_, take);
        pos_ += take;
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant: abort so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);  // unbuffered: abort flushes nothing
    std::abort();
}
#define FUZZ_CHECK(cond)                      \
    do {                                      \
        if (!(cond)) ::corvane::fuzz::fail(#cond); \
    } while (0)

}  // namespace corvane::fuzz
