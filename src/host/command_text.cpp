#include "host/command_text.hpp"

#include <cstdint>

namespace corvane {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 if the bytes
// there do not form one (overlong forms, surrogates and values above
// U+10FFFF included).
size_t valid_sequence(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

// Length of the maximal prefix of an invalid sequence that is replaced by
// one U+FFFD: the lead byte and the continuation bytes that could still
// have belonged to it.
size_t invalid_run(std::string_view s) {
    auto c = static_cast<uint8_t>(s[0]);
    size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    size_t i = 1;
    while (i < want && i < s.size()) {
        auto d = static_cast<uint8_t>(s[i]);
        if (d < 0x80 || d > 0xBF) break;
        // Stop at a byte that makes the prefix impossible.
        if (i == 1) {
            if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
                (c == 0xF4 && d > 0x8F))
                break;
        }
        ++i;
    }
    return i;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string decode_trimmed(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t n = valid_sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, n));
        } else {
            n = invalid_run(bytes);
            out += "\xEF\xBF\xBD";
        }
        bytes.remove_prefix(n);
    }
    size_t start = 0, end = out.size();
    while (start < end && is_space(out[start])) ++start;
    while (end > start && is_space(out[end - 1])) --end;
    return out.substr(start, end - start);
}

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += args[i];
    }
    return out;
}

}  // namespace corvane
