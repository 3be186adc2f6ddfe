/*
 * A detached coroutine reads the descriptor, splits its bytes at line feeds and passes each line
 * to the shared object, which logs it and keeps the newest few. The coroutine holds its own shared
 * pointers, so reading goes on to the end of the stream even if the caller drops its own. Kept
 * lines and flags sit behind one mutex, and logging happens after it is released. Calling relay()
 * moves later lines from debug to warning level; error paths collect the kept ones through
 * with_ssh_words().
 */
#include "ssh/stderr_tail.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/printable.hpp"

namespace corvane::ssh {

namespace asio = boost::asio;

namespace {

// A line longer than this is cut (ssh's are short).
constexpr size_t kMaxLine = 1024;

asio::awaitable<void> read_lines(std::shared_ptr<StderrTail> tail, std::shared_ptr<asio::posix::stream_descriptor> in) {
    std::string pending;
    char buf[1024];
    for (;;) {
        auto [ec, n] = co_await in->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        pending.append(buf, n);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            tail->add(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        // What remains here is an unfinished line: of 1500 bytes, 1024 are passed on and 476
        // dropped, which bounds the buffer.
        if (pending.size() > kMaxLine) {
            tail->add(pending.substr(0, kMaxLine));
            pending.clear();
        }
    }
    // A last line without a line feed still counts, and must be added before ended() releases a
    // waiting last_words().
    if (!pending.empty()) tail->add(pending);
    tail->ended();
}

}  // namespace

std::shared_ptr<StderrTail> StderrTail::start(asio::any_io_executor ex, int fd) {
    auto tail = std::make_shared<StderrTail>();
    auto in = std::make_shared<asio::posix::stream_descriptor>(ex, fd);
    asio::co_spawn(ex, read_lines(tail, in), asio::detached);
    return tail;
}

void StderrTail::add(std::string line) {
    std::string text = decode_trimmed(line);
    if (text.empty()) return;
    bool relaying;
    {
        std::lock_guard lock(mu_);
        kept_.push_back(text);
        if (kept_.size() > kKeptLines) kept_.pop_front();
        relaying = relaying_;
    }
    if (relaying) log::warn(log::kSsh, "ssh: {}", text);
    else log::debug(log::kSsh, "ssh: {}", text);
}

void StderrTail::ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
}

void StderrTail::relay() {
    std::deque<std::string> held;
    {
        std::lock_guard lock(mu_);
        relaying_ = true;
        // Emptying the kept lines means a later error quotes only what arrived after this call.
        held = kept_;
        kept_.clear();
    }
    for (const auto& l : held) log::info(log::kSsh, "ssh: {}", l);
}

std::string StderrTail::last_words(int wait_ms) {
    for (int waited = 0; waited < wait_ms; waited += 10) {
        {
            std::lock_guard lock(mu_);
            if (ended_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : kept_) out += (out.empty() ? "" : "; ") + l;
    return out;
}

std::string with_ssh_words(std::string what, StderrTail* tail) {
    if (!tail) return what;
    std::string words = tail->last_words();
    return words.empty() ? what : what + ": " + words;
}

}  // namespace corvane::ssh
