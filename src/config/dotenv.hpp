// The .env file reader.
//
// Grammar: one KEY=VALUE entry per line; blank lines and lines whose first
// non-blank character is "#" are ignored; an optional "export " prefix; a
// UTF-8 byte-order mark at the very start is skipped. KEY is a letter or "_"
// followed by letters, digits, "_" or ".". VALUE is
//   - unquoted: the rest of the line, up to a "#" that follows white space,
//     with surrounding blanks removed;
//   - single-quoted: literal up to the next single quote (may span lines);
//   - double-quoted: up to the next unescaped double quote (may span lines),
//     where \n, \r, \t, \\, \", \' and \$ are escapes and any other
//     backslash stays as written.
// After a quoted value only blanks and a "#" comment may follow. No variable
// substitution is done.
//
// Trust: a process running as root treats a file as a user's unless it is
// root's on root's ground (untrusted_file_reason, core/trust.hpp: owned by
// root, not writable by group or others, in directories only root can
// change, on a mount that is not nosuid, nodev or FUSE). From such a file only
// the CORVANE_ settings of the configuration and NO_COLOR are taken, and of
// those the ones that choose which files root reads or writes or as whom ssh
// runs (kRootOnlyVariables) are refused outright; every other name (PATH,
// LD_*, SUDO_*, ...) is skipped with one WARN line. When root acts for an
// ordinary user, the file is opened with that user's identity, so a file the
// user cannot read stays unread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace corvane {

using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

struct DotenvLine {
    std::string key;
    std::string value;
    size_t line = 0;  // where the entry begins, from 1
};

// Parses .env text; throws Error naming the line of the first fault.
std::vector<DotenvLine> parse_dotenv_lines(std::string_view text);
DotenvEntries parse_dotenv(std::string_view text);

// Settings a user's file may never give a root process.
inline constexpr std::string_view kRootOnlyVariables[] = {"CORVANE_STATE_DIR", "CORVANE_HELPER_BIN",
                                                          "CORVANE_RESOLV_CONF", "CORVANE_RUN_AS"};

// A .env file is read whole; a larger one is refused.
inline constexpr size_t kDotenvSizeLimit = 1024 * 1024;

// The one way a .env file is read: opens it (as the invoking user when root
// acts for one), applies the trust rules above, then sets each variable that
// is not set yet in the process environment. Throws Error (the file, trust
// or parse error, without a context of its own); nothing is set then.
// Returns the entries taken from the file (set or not).
// With `follow_links` false, a symbolic link at `path` is not followed (the
// open fails): a user's link must not make root tell whether a path only
// root can see exists.
std::vector<DotenvLine> load_dotenv_file(const std::filesystem::path& path, bool follow_links = true);

// Opens `path` read-only with the credentials of `user` (no supplementary
// groups) while this process keeps its own; throws Error from the errno.
int open_as_user(const std::filesystem::path& path, const InvokingUser& user, int flags = 0);

}  // namespace corvane
