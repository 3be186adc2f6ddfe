// Whole-file reads and writes, and writing all of a buffer to a descriptor:
// the one place where read(2)/write(2) loops with their EINTR and short-count
// handling live. Callers that must open a file their own way (O_NOFOLLOW, an
// owner check on the descriptor) open it and hand the descriptor to read_all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <limits>
#include <string>
#include <string_view>

namespace corvane {

// Writes all of `bytes` to `fd` with blocking write(2) calls, retrying after
// EINTR and short writes. Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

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

// A file opened read-only that closes itself, for reading a file piece by
// piece (hashing it, streaming it). The open throws "open PATH: <system
// error>".
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
    int fd() const { return fd_; }
    // Bytes read into `buf`, 0 at the end; retries after EINTR and throws
    // the system error otherwise.
    size_t read_some(void* buf, size_t len);

private:
    int fd_ = -1;
};

// Opens `path` read-only and reads it to its end as read_all does. Throws
// the system error of the read, under "open PATH" for the open.
std::string read_file(const std::filesystem::path& path, size_t max = std::numeric_limits<size_t>::max());

// The same for a file of our own in a directory others may write to: a
// symbolic link at `path` is not followed (ELOOP) and a FIFO does not block
// the open. Nothing when there is no such file; otherwise throws the system
// error of the open or the read (the caller names the file).
std::optional<std::string> read_file_nofollow(const std::filesystem::path& path, size_t max);

}  // namespace corvane
