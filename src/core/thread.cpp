#include "core/thread.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace corvane {

boost::asio::io_context& start_context_threads(unsigned threads) {
    threads = std::max(1u, threads);
    auto* ctx = new boost::asio::io_context(static_cast<int>(threads));
    try {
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
