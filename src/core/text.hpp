// Text and file helpers shared by the parts that talk to outside programs:
// decoding what they print, quoting untrusted text for messages, joining
// argument vectors, and writing a whole file in one go.
#pragma once

#include <sys/types.h>

#include <filesystem>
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

// Creates `path` with `mode` (less the umask) if it does not exist, truncates
// it and writes all of `bytes` into it. Returns 0, or the errno of the step
// that failed (closing included).
int write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Writes `bytes` to a new file in the directory of `path` and renames it onto
// `path`, so a reader sees the old or the new contents, never a part, and a
// symbolic link at `path` is replaced, never followed. The file gets `mode`
// (less the umask). Returns 0 or the errno of the step that failed; the
// temporary file is removed then.
int replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Reads `fd` to its end. Throws the system error, or "larger than {} bytes"
// when there is more than `max`.
std::string read_all(int fd, size_t max);

}  // namespace corvane
