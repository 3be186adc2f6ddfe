// The helper's I/O contexts, one thread each.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace corvane::helper {

// A set of single-threaded I/O contexts, each run by a thread of its own,
// handed out round-robin. Everything of one connection lives on one
// context, so its completions never hop between threads: with one shared
// multi-threaded context every relayed chunk crossed threads, which cost a
// factor of about seven in throughput. The contexts live until the process
// ends.
class ContextPool {
public:
    explicit ContextPool(unsigned threads = 0);
    boost::asio::io_context& next();

private:
    std::vector<boost::asio::io_context*> contexts_;
    std::atomic<size_t> next_{0};
};

}  // namespace corvane::helper
