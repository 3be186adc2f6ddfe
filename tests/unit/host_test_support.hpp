// Small fixtures shared by the host-change tests: temporary directories,
// captured log output, stand-in programs on PATH, and a throwaway network
// namespace for the calling thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/process.hpp"

namespace corvane::testing_support {

namespace fs = std::filesystem;

inline void init_test_logging() {
    ::setenv("NO_COLOR", "1", 1);
    log::init_logging("debug");
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                   fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, mode);
}

// A directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
        char* made = ::mkdtemp(tmpl.data());
        if (!made) std::abort();
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Everything written to standard error (where log lines go) while alive.
class CaptureStderr {
public:
    CaptureStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        FILE* f = std::tmpfile();
        file_ = f;
        ::dup2(::fileno(f), STDERR_FILENO);
    }
    ~CaptureStderr() { finish(); }
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            std::rewind(file_);
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
            std::fclose(file_);
        }
        return text_;
    }

private:
    int saved_ = -1;
    FILE* file_ = nullptr;
    std::string text_;
};

// The lines of `text` with their timestamps cut off ("DEBUG corvane::x: m").
inline std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto sp = line.find(' ');
        std::string rest = sp == std::string::npos ? line : line.substr(sp + 1);
        rest.erase(0, rest.find_first_not_of(' '));
        out.push_back(rest);
    }
    return out;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body, fs::perms::owner_all);
}

// Moves the calling thread (and every child it starts) into a new, empty
// network namespace that disappears with the process. Aborts when that did
// not happen, so no test ever changes the machine's own network.
inline void enter_throwaway_netns() {
    struct stat before {}, after {};
    if (::stat("/proc/thread-self/ns/net", &before) != 0) std::abort();
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        std::abort();
    }
    if (::stat("/proc/thread-self/ns/net", &after) != 0 || after.st_ino == before.st_ino) std::abort();
    Output links = run_output(Command("ip", {"-o", "link", "show"}));
    if (!links.status.success() || std::count(links.out.begin(), links.out.end(), '\n') != 1) {
        std::fprintf(stderr, "not a fresh network namespace:\n%s", links.out.c_str());
        std::abort();
    }
}

}  // namespace corvane::testing_support
