// The ssh master's standard error, read line by line. Until the master is
// ready its lines are held (a failure then carries them: "Host key
// verification failed." at the level of that failure, not as a bare line
// before it); once it is ready they are logged as they come, at WARN,
// since ssh writes there only about trouble. The last lines stay for the
// error that reports the master's end.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::ssh {

class StderrTail {
public:
    // Lines kept for the error (ssh explains a failure in one or two).
    static constexpr size_t kKeptLines = 4;

    // Reads `fd` (taking it) on `ex` until its end.
    static std::shared_ptr<StderrTail> start(boost::asio::any_io_executor ex, int fd);

    // From now on lines are logged as they come; the held ones are logged
    // at INFO first (warnings of a bring-up that worked).
    void relay();
    // The kept lines joined by "; " (empty when ssh said nothing). Waits up
    // to `wait_ms` for the end of the stream, so that the last words of a
    // process that just exited are in.
    std::string last_words(int wait_ms = 200);
    // Takes one line of ssh's (exposed for tests).
    void add(std::string line);
    void ended();

private:
    std::mutex mu_;
    std::deque<std::string> kept_;
    bool relaying_ = false;
    bool ended_ = false;
};

// `what` with ssh's last words after a colon, when there are any.
std::string with_ssh_words(std::string what, StderrTail* tail);

}  // namespace corvane::ssh
