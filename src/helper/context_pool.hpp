// The helper's I/O contexts, one thread each, made as the load needs them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace corvane::helper {

// A set of single-threaded I/O contexts, each run by a thread of its own.
// Everything of one connection lives on one context, so its completions
// never hop between threads: with one shared multi-threaded context every
// relayed chunk crossed threads, which cost a factor of about seven in
// throughput.
//
// The first context is made at once (the listener runs on it, and a
// connection served there wakes no other thread); the others only when
// every context made so far carries kConnectionsPerContext connections, up
// to the maximum, and then each new connection goes to the least loaded.
// A helper serves one SSH connection, whose sshd does the heavier work of
// each byte on one thread: a few contexts keep up with it, several streams
// at once each on a core of their own; one per core only spread the load
// thinner. The contexts live until the process ends.
class ContextPool {
public:
    static constexpr size_t kConnectionsPerContext = 1;
    // What the helper asks for at most (fewer on fewer cores).
    static constexpr unsigned kMaxContexts = 4;

    // Counts a connection on its context until dropped (on any thread).
    class Lease {
    public:
        Lease() = default;
        explicit Lease(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) { ++*count_; }
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept = default;
        ~Lease() {
            if (count_) --*count_;
        }

    private:
        std::shared_ptr<std::atomic<size_t>> count_;
    };

    // At most `max` contexts (0: any number) and one per core, fewer under a
    // low limit of open files. Throws when not even the first can be made.
    explicit ContextPool(unsigned max = 0);

    boost::asio::io_context& first() { return *contexts_.front().ctx; }
    // The context for a new connection, and its lease there. Called from
    // one thread at a time (the listener's).
    boost::asio::io_context& next(Lease& lease);
    size_t size() const { return contexts_.size(); }

private:
    struct Slot {
        boost::asio::io_context* ctx;
        std::shared_ptr<std::atomic<size_t>> connections;
    };
    std::vector<Slot> contexts_;
    unsigned max_ = 1;
};

}  // namespace corvane::helper
