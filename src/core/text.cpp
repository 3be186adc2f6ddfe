#include "core/text.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error.hpp"

namespace corvane {

std::string utf8_lossy(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    size_t n = b.size(), i = 0;
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence is replaced by one U+FFFD.
        size_t k = 1;
        if (i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
            k = 2;
            while (k < len && cont(i + k)) ++k;
        }
        if (k == len) out.append(b.substr(i, len));
        else out += kReplacement;
        i += k;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string decode_trimmed(std::string_view bytes) { return std::string(trim(utf8_lossy(bytes))); }

std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
            else out.push_back(ch);
        }
    }
    out += "\"";
    return out;
}

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += args[i];
    }
    return out;
}

// Returns 0 or the errno of the failed write.
static int write_all_fd(int fd, std::string_view bytes);

int write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    if (int e = write_all_fd(fd, bytes)) {
        ::close(fd);
        return e;
    }
    // EINTR from close leaves the descriptor closed on Linux: not a failure.
    if (::close(fd) < 0 && errno != EINTR) return errno;
    return 0;
}

static int write_all_fd(int fd, std::string_view bytes) {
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

int replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::string tmp = path.string() + ".XXXXXX";
    // mkostemp creates the file with O_EXCL: nothing that already exists
    // under the temporary name (a planted link) is opened.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int err = ::fchmod(fd, mode & ~mask) < 0 ? errno : 0;
    if (!err) err = write_all_fd(fd, bytes);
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

}  // namespace corvane
