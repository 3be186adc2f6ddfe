#include "config/parse.hpp"

#include <cstdlib>

namespace corvane {

namespace {

// Decodes the code point at s[i] (s valid UTF-8) and its length in bytes.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    int n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    char32_t cp = b & (0x7f >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    len = static_cast<size_t>(n);
    return cp;
}

// The start of the code point that ends at s[end - 1].
size_t start_before(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    return i;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        int n;
        char32_t min;
        if (b >= 0xc2 && b <= 0xdf) n = 2, min = 0x80;
        else if (b >= 0xe0 && b <= 0xef) n = 3, min = 0x800;
        else if (b >= 0xf0 && b <= 0xf4) n = 4, min = 0x10000;
        else return false;
        if (i + static_cast<size_t>(n) > s.size()) return false;
        char32_t cp = b & (0x7f >> n);
        for (int k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

std::string_view trim_unicode(std::string_view s) {
    size_t begin = 0, len = 0;
    while (begin < s.size() && is_white_space(decode_at(s, begin, len))) begin += len;
    size_t end = s.size();
    while (end > begin) {
        size_t start = start_before(s, end);
        if (!is_white_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

ParsedUnsigned parse_unsigned(std::string_view text, uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return {std::nullopt, kInvalidDigit};
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return {std::nullopt, kInvalidDigit};
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return {std::nullopt, kTooLarge};
        v = v * 10 + d;
    }
    return {v, {}};
}

std::optional<uint32_t> parse_u32(std::string_view text) {
    auto r = parse_unsigned(text, UINT32_MAX);
    if (!r.value) return std::nullopt;
    return static_cast<uint32_t>(*r.value);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace corvane
