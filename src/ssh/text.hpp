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

// A remote path as one word: quoted as sh_quote does, except that a leading
// "~/" stays outside the quotes for the remote shell to expand to the login
// user's home.
std::string sh_quote_path(std::string_view path);

}  // namespace corvane::ssh
