// The helper's end notices (socks5/end_notice.hpp) on a descriptor (its
// standard output). Connections on any thread of the pool hand their notices
// over without waiting; one thread of its own writes them out, several in one
// write when they come faster than it writes. A client that stops reading
// costs notices, never a connection: beyond kMaxPending bytes not yet
// written, new ones are dropped (the client then waits out its hold).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace corvane::helper {

class EndNotices {
public:
    static constexpr size_t kMaxPending = 64 * 1024;
    // Starts the writer; the object must live as long as the process.
    explicit EndNotices(int fd);
    EndNotices(const EndNotices&) = delete;
    EndNotices& operator=(const EndNotices&) = delete;

    // The destination of `connection` ended its stream after `bytes` relayed.
    void ended(uint64_t connection, uint64_t bytes);

private:
    void write_loop();
    int fd_;
    std::mutex mu_;  // guards the members below
    std::condition_variable cv_;
    std::string pending_;
    bool broken_ = false;  // a write failed: nothing more is written
};

}  // namespace corvane::helper
