// Quoting words for the remote POSIX shell that runs our commands over ssh.
// The general text helpers (utf8_lossy, trim, quote_debug) are in
// core/text.hpp.
#pragma once

#include <string>
#include <string_view>

namespace corvane::ssh {

// One word for a POSIX shell. Words made only of characters the shell never
// treats specially ([A-Za-z0-9_@%+=:,./-]) are returned unchanged; anything
// else is put in single quotes, with each ' written as '\''.
std::string sh_quote(std::string_view word);

}  // namespace corvane::ssh
