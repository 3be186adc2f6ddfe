// How bytes from outside programs appear in our messages: decoding what
// they print, quoting untrusted text, joining argument vectors for display.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Decodes bytes as UTF-8, replacing every invalid sequence (its longest
// valid prefix, or a single bad byte) with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// `bytes` decoded as by utf8_lossy, with white space removed at both ends:
// how a command's standard error appears inside our messages.
std::string decode_trimmed(std::string_view bytes);

// The text in double quotes, with backslash escapes for quotes, backslashes
// and control characters ("a\"b\n" -> "\"a\\\"b\\n\"").
std::string quote_debug(std::string_view text);

// The arguments joined with single spaces.
std::string join_args(const std::vector<std::string>& args);

}  // namespace corvane
