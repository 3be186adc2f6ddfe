#include "config/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "config/config.hpp"
#include "config/parse.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/trust.hpp"

namespace corvane {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class Parser {
public:
    explicit Parser(std::string_view t) : t_(t) {}

    std::vector<DotenvLine> run() {
        if (t_.substr(0, 3) == "\xef\xbb\xbf") pos_ = 3;
        std::vector<DotenvLine> out;
        while (pos_ < t_.size()) {
            skip_blanks_and_cr();
            if (at_end_of_line()) {
                next_line();
                continue;
            }
            if (t_[pos_] == '#') {
                skip_to_end_of_line();
                next_line();
                continue;
            }
            size_t line = line_;
            auto [key, value] = entry();
            out.push_back({std::move(key), std::move(value), line});
            next_line();
        }
        return out;
    }

private:
    std::pair<std::string, std::string> entry() {
        if (t_.substr(pos_, 6) == "export" && pos_ + 6 < t_.size() && is_blank(t_[pos_ + 6])) {
            pos_ += 6;
            skip_blanks();
        }
        size_t start = pos_;
        if (pos_ >= t_.size() || !key_start(t_[pos_])) fail("expected a variable name");
        while (pos_ < t_.size() && key_char(t_[pos_])) ++pos_;
        std::string key(t_.substr(start, pos_ - start));
        skip_blanks();
        if (pos_ >= t_.size() || t_[pos_] != '=') fail(fmt::format("expected \"=\" after {}", key));
        ++pos_;
        skip_blanks();
        std::string value;
        if (pos_ < t_.size() && t_[pos_] == '\'') value = single_quoted();
        else if (pos_ < t_.size() && t_[pos_] == '"') value = double_quoted();
        else return {key, unquoted()};
        // After a quoted value: blanks, then an optional comment.
        skip_blanks_and_cr();
        if (!at_end_of_line() && t_[pos_] != '#') fail("unexpected text after the closing quote");
        skip_to_end_of_line();
        return {key, value};
    }

    std::string unquoted() {
        size_t start = pos_;
        size_t end = t_.find('\n', pos_);
        if (end == std::string_view::npos) end = t_.size();
        std::string_view v = t_.substr(start, end - start);
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i] == '#' && is_blank(v[i - 1])) {
                v = v.substr(0, i);
                break;
            }
        while (!v.empty() && (is_blank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
        pos_ = end;
        return std::string(v);
    }

    std::string single_quoted() {
        size_t open_line = line_;
        ++pos_;
        size_t close = t_.find('\'', pos_);
        if (close == std::string_view::npos) fail_at(open_line, "missing closing single quote");
        std::string v(t_.substr(pos_, close - pos_));
        for (char c : v)
            if (c == '\n') ++line_;
        pos_ = close + 1;
        return v;
    }

    std::string double_quoted() {
        size_t open_line = line_;
        ++pos_;
        std::string v;
        while (pos_ < t_.size()) {
            char c = t_[pos_++];
            if (c == '"') return v;
            if (c == '\n') ++line_;
            if (c != '\\' || pos_ >= t_.size()) {
                v += c;
                continue;
            }
            char e = t_[pos_++];
            switch (e) {
                case 'n': v += '\n'; break;
                case 'r': v += '\r'; break;
                case 't': v += '\t'; break;
                case '\\': case '"': case '\'': case '$': v += e; break;
                default:
                    if (e == '\n') ++line_;
                    v += '\\';
                    v += e;
            }
        }
        fail_at(open_line, "missing closing double quote");
    }

    bool at_end_of_line() const { return pos_ >= t_.size() || t_[pos_] == '\n'; }
    void skip_blanks() {
        while (pos_ < t_.size() && is_blank(t_[pos_])) ++pos_;
    }
    void skip_blanks_and_cr() {
        while (pos_ < t_.size() && (is_blank(t_[pos_]) || t_[pos_] == '\r')) ++pos_;
    }
    void skip_to_end_of_line() {
        while (!at_end_of_line()) ++pos_;
    }
    void next_line() {
        if (pos_ < t_.size() && t_[pos_] == '\n') {
            ++pos_;
            ++line_;
        }
    }
    [[noreturn]] void fail(const std::string& what) { fail_at(line_, what); }
    [[noreturn]] void fail_at(size_t line, const std::string& what) {
        throw Error::format("line {}: {}", line, what);
    }

    std::string_view t_;
    size_t pos_ = 0;
    size_t line_ = 1;
};

}  // namespace

std::vector<DotenvLine> parse_dotenv_lines(std::string_view text) { return Parser(text).run(); }

DotenvEntries parse_dotenv(std::string_view text) {
    DotenvEntries out;
    for (auto& e : parse_dotenv_lines(text)) out.emplace_back(std::move(e.key), std::move(e.value));
    return out;
}

namespace {

struct OpenedFile {
    int fd = -1;
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens `path` for reading with the kernel credentials of `user` (no
// supplementary groups). Credentials are per thread in the kernel; the raw
// system calls change only those of a short-lived thread of our own (the C
// library's wrappers would change every thread of the process), so this
// process's identity never changes.
int open_as(const std::filesystem::path& path, const InvokingUser& user, int flags) {
    int fd = -1, err = 0;
    std::thread([&] {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
            ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) {
            err = errno;
            return;
        }
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags);
        if (fd < 0) err = errno;
    }).join();
    if (fd < 0) throw Error::from_errno(err);
    return fd;
}

bool is_config_variable(std::string_view name) {
    for (auto v : kConfigVariables)
        if (v == name) return true;
    return name == "NO_COLOR";
}

bool is_root_only(std::string_view name) {
    for (auto v : kRootOnlyVariables)
        if (v == name) return true;
    return false;
}

// The entries of a user's file that a root process takes; throws for a
// root-only setting and leaves a WARN for the names it skips.
std::vector<DotenvLine> filter_user_file(const std::filesystem::path& path, std::vector<DotenvLine> entries,
                                         const std::string& reason, const InvokingUser& user) {
    // Root acting for itself runs ssh as root: a user's CORVANE_SSH_BIN or
    // ProxyCommand would be root's. Such a file is not taken at all.
    if (user.uid == 0)
        throw Error::format("a file {} may not configure corvane when it runs as root for root", reason);
    std::vector<DotenvLine> taken;
    std::vector<std::string> skipped;
    for (auto& e : entries) {
        if (is_root_only(e.key))
            throw Error::format("line {}: {} may not come from a file {} when running as root", e.line, e.key, reason);
        if (is_config_variable(e.key)) taken.push_back(std::move(e));
        // A misspelt setting gets the same word as from any other file.
        else if (note_unknown_setting(e.key)) log::early(log::Level::warn, log::kMain, unknown_setting_warning(e.key));
        else if (std::find(skipped.begin(), skipped.end(), e.key) == skipped.end()) skipped.push_back(e.key);
    }
    if (!skipped.empty()) {
        std::string names;
        for (auto& n : skipped) names += (names.empty() ? "" : ", ") + n;
        log::early(log::Level::warn, log::kMain,
                   fmt::format("{}: ignoring {} (a file {} may set only CORVANE_ settings and NO_COLOR)",
                               path.string(), names, reason));
    }
    return taken;
}

}  // namespace

int open_as_user(const std::filesystem::path& path, const InvokingUser& user, int flags) {
    return open_as(path, user, flags);
}

std::vector<DotenvLine> load_dotenv_file(const std::filesystem::path& path, bool follow_links) {
    const int nofollow = follow_links ? 0 : O_NOFOLLOW;
    const bool root = ::geteuid() == 0;
    // Whom the file is read for: as root, the user named by the real
    // environment (a file cannot choose who reads it).
    const InvokingUser user = root ? invoking_user() : InvokingUser{};
    OpenedFile f;
    if (root && user.uid != 0) {
        f.fd = open_as(path, user, nofollow);
    } else {
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (root ? O_NONBLOCK : 0) | nofollow);
        if (f.fd < 0) throw Error::from_errno(errno);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw Error::from_errno(errno);
    if (root) {
        // A FIFO or a device named by a user would hold a root process forever.
        if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
        ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
    }
    std::string text = read_all(f.fd, kDotenvSizeLimit);
    if (!valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    std::vector<DotenvLine> entries = parse_dotenv_lines(text);
    for (auto& e : entries)
        if (e.value.find('\0') != std::string::npos) throw Error::format("{}: value contains a NUL byte", e.key);
    if (root)
        if (auto reason = untrusted_file_reason(f.fd))
            entries = filter_user_file(path, std::move(entries), *reason, user);
    for (auto& e : entries) {
        // The real environment always wins over the file.
        if (std::getenv(e.key.c_str()) == nullptr) ::setenv(e.key.c_str(), e.value.c_str(), 0);
    }
    return entries;
}

}  // namespace corvane
