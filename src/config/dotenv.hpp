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
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

// Parses .env text; throws Error naming the line of the first fault.
DotenvEntries parse_dotenv(std::string_view text);

// Reads and parses the file, then sets each variable that is not set yet in
// the process environment. Throws Error (the file or parse error, without a
// context of its own).
void load_dotenv_file(const std::filesystem::path& path);

}  // namespace corvane
