#include "core/stderr_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/file.hpp"
#include "core/printable.hpp"

namespace corvane {

namespace {

// A line longer than this is written out in pieces of this size.
constexpr size_t kMaxLine = 16 * 1024;
// How long the last lines may take to come through at the end.
constexpr auto kFlushWait = std::chrono::milliseconds(500);

std::atomic<int> g_write_fd{-1};
std::mutex g_mutex;
std::condition_variable g_done_cv;
bool g_started = false;
bool g_done = false;

// An SGR sequence at `p` (ESC "[" digits or ";" ... "m"): its length, else 0.
size_t sgr_length(std::string_view t, size_t p) {
    if (p + 2 >= t.size() || t[p] != '\x1b' || t[p + 1] != '[') return 0;
    size_t i = p + 2;
    while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == ';')) ++i;
    return i < t.size() && t[i] == 'm' ? i + 1 - p : 0;
}

// The priority prefix a helper's journal-native line carries ("<6>" before
// "corvane::helper: "): kept, so that the journal files the helper's lines
// at their level. Only the helper's own target and only the levels it logs
// at (error to debug) pass; any other "<N>" from outside is escaped, so that
// a server can neither claim an emergency nor speak as the client.
constexpr std::string_view kHelperTarget = "corvane::helper: ";

size_t helper_priority_length(std::string_view t) {
    if (t.size() < 3 + kHelperTarget.size() || t[0] != '<' || t[1] < '3' || t[1] > '7' || t[2] != '>') return 0;
    return t.substr(3).starts_with(kHelperTarget) ? 3 : 0;
}

std::string printable_line(std::string_view raw, bool keep_colour) {
    if (size_t n = helper_priority_length(raw))
        return std::string(raw.substr(0, n)) + printable_line(raw.substr(n), keep_colour);
    std::string text = utf8_lossy(raw);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!keep_colour) return escape_controls(text);
    // Escaped piece by piece between the SGR sequences, which stay.
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (size_t n = sgr_length(text, i)) {
            std::string piece = escape_controls(std::string_view(text).substr(from, i - from));
            // Only the line's start can carry a priority prefix.
            if (from != 0 && piece.starts_with("\\<")) piece.erase(0, 1);
            out += piece;
            out.append(text, i, n);
            i += n - 1;
            from = i + 1;
        }
    }
    std::string piece = escape_controls(std::string_view(text).substr(from));
    if (from != 0 && piece.starts_with("\\<")) piece.erase(0, 1);
    return out + piece;
}

void relay(int fd, bool keep_colour) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            size_t nl = pending.find('\n', start);
            if (nl == std::string::npos) {
                if (pending.size() - start < kMaxLine) break;
                nl = start + kMaxLine;  // written as a line of its own
                (void)write_all(STDERR_FILENO, printable_line(std::string_view(pending).substr(start, nl - start),
                                                              keep_colour) + "\n");
                start = nl;
                continue;
            }
            (void)write_all(STDERR_FILENO,
                            printable_line(std::string_view(pending).substr(start, nl - start), keep_colour) + "\n");
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) (void)write_all(STDERR_FILENO, printable_line(pending, keep_colour) + "\n");
    ::close(fd);
    std::lock_guard lock(g_mutex);
    g_done = true;
    g_done_cv.notify_all();
}

}  // namespace

void start_stderr_relay(bool keep_colour) {
    std::lock_guard lock(g_mutex);
    if (g_started) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;  // children then write to our stderr directly
    g_started = true;
    g_write_fd = p[1];
    std::thread(relay, p[0], keep_colour).detach();
}

int child_stderr_fd() noexcept { return g_write_fd.load(); }

void flush_stderr_relay() noexcept {
    int fd = g_write_fd.exchange(-1);
    if (fd < 0) return;
    ::close(fd);
    // Children still running hold the pipe open: the wait is bounded.
    std::unique_lock lock(g_mutex);
    g_done_cv.wait_for(lock, kFlushWait, [] { return g_done; });
}

}  // namespace corvane
