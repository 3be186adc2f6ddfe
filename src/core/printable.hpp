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

// `text` (UTF-8) safe to show on a terminal or to write to the journal:
// C0 controls (line feed, carriage return and ESC among them), DEL and the
// C1 controls U+0080..U+009F become backslash escapes ("\n", "\r",
// "\u{1b}"), and a leading "<N>" (a journal priority prefix) gets its "<"
// escaped as "\<". Nothing else changes.
std::string escape_controls(std::string_view text);

// `bytes` decoded as by utf8_lossy, with white space removed at both ends and
// control characters escaped (escape_controls): how a command's standard
// error, or any other text from outside, appears inside our messages.
std::string decode_trimmed(std::string_view bytes);

// The text in double quotes, with backslash escapes for quotes, backslashes
// and control characters ("a\"b\n" -> "\"a\\\"b\\n\"").
std::string quote_debug(std::string_view text);

// The arguments joined with single spaces.
std::string join_args(const std::vector<std::string>& args);

}  // namespace corvane
