// Test fixtures shared by the helper tests: the helper run as a child
// process with pipes, and small blocking socket and server utilities.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace testutil {

using Bytes = std::vector<uint8_t>;

// The helper under test and how it is started: this build's executable, or,
// with CORVANE_TEST_HELPER set, that file (a helper built for another
// architecture) run by the emulator CORVANE_TEST_EMULATOR (qemu-user).
inline std::vector<std::string> helper_program() {
    const char* file = std::getenv("CORVANE_TEST_HELPER");
    if (!file || !*file) return {CORVANE_BIN};
    const char* emulator = std::getenv("CORVANE_TEST_EMULATOR");
    if (!emulator || !*emulator) return {file};
    return {emulator, file};
}

// `program` (helper_program()) followed by `args`, behind `wrapper` (a
// program and its arguments, such as prlimit) when given.
inline corvane::Command helper_command(std::vector<std::string> args, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> words = wrapper;
    for (std::string& w : helper_program()) words.push_back(std::move(w));
    words.insert(words.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    std::string program = words.front();
    return corvane::Command(std::move(program), std::vector<std::string>(words.begin() + 1, words.end()));
}

// A helper command ("helper socks ...", "helper udp") with piped standard
// input and output; standard error is collected by a thread.
class Helper {
public:
    static constexpr uid_t kNobody = 65534;
    // `wrapper` (a program and its arguments, such as prlimit) runs the
    // helper when given.
    explicit Helper(std::vector<std::string> args, std::string log_level = "debug",
                    std::vector<std::string> wrapper = {}) {
        corvane::Command cmd = helper_command(std::move(args), wrapper);
        // The helper refuses to run as root, as on a server it never does.
        if (::geteuid() == 0) {
            cmd.uid = kNobody;
            cmd.gid = kNobody;
            cmd.drop_supplementary_groups = true;
        }
        cmd.set_env("CORVANE_LOG", log_level);
        cmd.set_env("NO_COLOR", "1");
        cmd.in = corvane::Stdio::pipe;
        cmd.out = corvane::Stdio::pipe;
        cmd.err = corvane::Stdio::pipe;
        child_ = corvane::Child::spawn(cmd);
        err_fd_ = child_.take_stderr();
        drain_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(err_fd_, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mu_);
                err_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~Helper() {
        child_.kill();
        if (!child_.status()) child_.wait();
        if (drain_.joinable()) drain_.join();
        if (err_fd_ >= 0) ::close(err_fd_);
    }

    corvane::Child& child() { return child_; }
    int in() { return child_.stdin_fd(); }
    int out() { return child_.stdout_fd(); }

    std::string stderr_text() {
        std::lock_guard lock(mu_);
        return err_;
    }
    // Waits (up to `limit`) until standard error contains `needle`.
    bool wait_for_log(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (stderr_text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return stderr_text().find(needle) != std::string::npos;
    }
    // Waits for the process to end (up to `limit`; kills it after that),
    // then for the rest of its standard error.
    corvane::ExitStatus wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto end = std::chrono::steady_clock::now() + limit;
        std::optional<corvane::ExitStatus> st;
        while (!st && std::chrono::steady_clock::now() < end) {
            st = child_.try_wait();
            if (!st) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!st) {
            child_.kill();
            st = child_.wait();
        }
        if (drain_.joinable()) drain_.join();
        return *st;
    }

private:
    corvane::Child child_;
    int err_fd_ = -1;
    std::thread drain_;
    std::mutex mu_;
    std::string err_;
};

// Reads up to `n` bytes from `fd`, waiting at most `limit` in total.
inline Bytes read_some(int fd, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        uint8_t buf[65536];
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// The first line on the helper's standard output ("LISTEN 127.0.0.1:PORT").
inline std::string read_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        Bytes b = read_some(fd, 1, std::chrono::milliseconds(200));
        if (b.empty()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) break;
            continue;
        }
        line.push_back(static_cast<char>(b[0]));
        if (b[0] == '\n') break;
    }
    return line;
}

inline void write_all(int fd, const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        ASSERT_GT(w, 0) << "write: " << strerror(errno);
        p += w;
        n -= static_cast<size_t>(w);
    }
}
inline void write_all(int fd, const Bytes& b) { write_all(fd, b.data(), b.size()); }

// A blocking TCP connection to 127.0.0.1:port (or [::1]:port).
inline int connect_loopback(uint16_t port, bool v6 = false) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) { ::close(fd); return -1; }
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) { ::close(fd); return -1; }
    }
    return fd;
}

// Whether the peer has closed: a read returns end of stream or a reset
// (within `limit`), after draining nothing unexpected.
inline bool peer_closed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    uint8_t b;
    ssize_t r = ::read(fd, &b, 1);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

// A listening TCP socket on loopback with a system-chosen port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(int backlog = 16, bool v6 = false) {
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::listen(fd, backlog);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::listen(fd, backlog);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        }
    }
    ~Listener() { if (fd >= 0) ::close(fd); }
    // The next connection, or -1 when none comes within `limit`.
    int accept_one(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A loopback listener whose accept queue is full: it drops further SYNs, so
// a connect to its port neither succeeds nor fails (a destination that does
// not answer).
struct SilentListener {
    Listener full{0};
    std::vector<int> fillers;
    uint16_t port = full.port;
    SilentListener() {
        for (int i = 0; i < 3; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(full.port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~SilentListener() {
        for (int f : fillers) ::close(f);
    }
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline uint16_t closed_port() {
    Listener l;
    uint16_t p = l.port;
    return p;
}

}  // namespace testutil
