// Small text helpers of the SSH transport: decoding what ssh prints, quoting
// words for a remote POSIX shell, and showing untrusted lines in messages.
#pragma once

#include <string>
#include <string_view>

namespace corvane::ssh {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// One word for a POSIX shell. Words made only of characters the shell never
// treats specially ([A-Za-z0-9_@%+=:,./-]) are returned unchanged; anything
// else is put in single quotes, with each ' written as '\''.
std::string sh_quote(std::string_view word);

// The text in double quotes, with backslash escapes for quotes, backslashes
// and control characters ("a\"b\n" -> "\"a\\\"b\\n\"").
std::string quote_debug(std::string_view text);

}  // namespace corvane::ssh
