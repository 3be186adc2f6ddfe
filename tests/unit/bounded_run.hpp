// Runs an event loop for a test with a time bound: a fault that leaves a
// task waiting forever fails the test with a message instead of hanging it
// until the test runner's own timeout.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane::testing_support {

// Far above what any single exchange in the unit tests takes (the longest,
// a handshake time limit, is 10 s), far below the runner's 300 s.
inline constexpr std::chrono::seconds kLoopLimit{60};

// Runs `io` until `result` is ready, at most `limit`, and returns the result
// or rethrows what the task threw. Tasks that outlive the result (a started
// gateway's) are left pending. Throws std::runtime_error when the result is
// not ready in time or the loop ran out of work without it.
template <typename T>
T run_bounded(boost::asio::io_context& io, std::future<T>& result, std::chrono::seconds limit = kLoopLimit) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.stopped()) throw std::runtime_error("event loop ran out of work before the task finished");
        if (clock::now() >= deadline)
            throw std::runtime_error("event loop still busy after " + std::to_string(limit.count()) + " s");
        io.run_one_for(std::chrono::milliseconds(100));
    }
    return result.get();
}

// Spawns `task` on a fresh loop and runs it as above.
template <typename T>
T run_bounded(boost::asio::awaitable<T> task, std::chrono::seconds limit = kLoopLimit) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    return run_bounded(io, result, limit);
}

}  // namespace corvane::testing_support
