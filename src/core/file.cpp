#include "core/file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error.hpp"

namespace corvane {

int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

int write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    if (int e = write_all(fd, bytes)) {
        ::close(fd);
        return e;
    }
    // EINTR from close leaves the descriptor closed on Linux: not a failure.
    if (::close(fd) < 0 && errno != EINTR) return errno;
    return 0;
}

int replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::string tmp = path.string() + ".XXXXXX";
    // mkostemp creates the file with O_EXCL: nothing that already exists
    // under the temporary name (a planted link) is opened.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int err = ::fchmod(fd, mode & ~mask) < 0 ? errno : 0;
    if (!err) err = write_all(fd, bytes);
    if (::close(fd) < 0 && errno != EINTR && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) < 0) err = errno;
    if (err) ::unlink(tmp.c_str());
    return err;
}

std::string read_all(int fd, size_t max) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error::from_errno(errno);
        if (n == 0) return out;
        if (out.size() + static_cast<size_t>(n) > max) throw Error::format("larger than {} bytes", max);
        out.append(buf, static_cast<size_t>(n));
    }
}

InputFile::InputFile(const std::filesystem::path& path) {
    do fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw Error::from_errno(errno).context(fmt::format("open {}", path.string()));
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

size_t InputFile::read_some(void* buf, size_t len) {
    for (;;) {
        ssize_t n = ::read(fd_, buf, len);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw Error::from_errno(errno);
    }
}

std::string read_file(const std::filesystem::path& path, size_t max) {
    InputFile f(path);
    return read_all(f.fd(), max);
}

std::optional<std::string> read_file_nofollow(const std::filesystem::path& path, size_t max) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) throw Error::from_errno(errno);
    try {
        std::string text = read_all(fd, max);
        ::close(fd);
        return text;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace corvane
