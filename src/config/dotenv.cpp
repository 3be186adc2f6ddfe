#include "config/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/text.hpp"
#include "core/error.hpp"

namespace corvane {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class Parser {
public:
    explicit Parser(std::string_view t) : t_(t) {}

    DotenvEntries run() {
        if (t_.substr(0, 3) == "\xef\xbb\xbf") pos_ = 3;
        DotenvEntries out;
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
            out.push_back(entry());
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

DotenvEntries parse_dotenv(std::string_view text) { return Parser(text).run(); }

void load_dotenv_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error::from_errno(errno);
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw Error::from_errno(e);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    for (auto& [key, value] : parse_dotenv(text)) {
        if (value.find('\0') != std::string::npos) throw Error::format("{}: value contains a NUL byte", key);
        // The real environment always wins over the file.
        if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 0);
    }
}

}  // namespace corvane
