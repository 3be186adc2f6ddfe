// Pieces of configuration values: UTF-8 validity, Unicode white-space
// trimming, environment variables and strict unsigned decimal numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` without leading and trailing Unicode white space (the White_Space
// property: ASCII tab, line feed, vertical tab, form feed, carriage return,
// space, and U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). `s` must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// Unsigned decimal: ASCII digits, optionally after one "+"; leading zeros
// allowed. The reasons are "invalid digit found in string" and "number too
// large to fit in target type" (the first fault from the left decides).
struct ParsedUnsigned {
    std::optional<uint64_t> value;
    std::string_view reason;  // set when value is absent
};
ParsedUnsigned parse_unsigned(std::string_view text, uint64_t max);
std::optional<uint32_t> parse_u32(std::string_view text);

inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";

// ASCII lower-casing; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace corvane
