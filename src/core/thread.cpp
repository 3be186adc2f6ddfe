#include "core/thread.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane {

boost::asio::io_context& start_context_threads(unsigned threads) {
    threads = std::max(1u, threads);
    auto* ctx = new boost::asio::io_context(static_cast<int>(threads));
    try {
        // Asio builds a context's reactor (an epoll, an eventfd and a
        // timerfd) when the context's first timer or socket is made. Made
        // here, a shortage of descriptors fails the start, where it can be
        // reported; left to the first connection, it throws inside some
        // other context's handler later on and ends the process.
        { boost::asio::steady_timer reactor_now(*ctx); }
        for (unsigned i = 0; i < threads; ++i) {
            std::thread([ctx] {
                auto guard = boost::asio::make_work_guard(*ctx);
                ctx->run();
            }).detach();
        }
    } catch (...) {
        ctx->stop();
        throw;
    }
    return *ctx;
}

}  // namespace corvane
