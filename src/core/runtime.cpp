#include "core/runtime.hpp"

#include <sys/resource.h>

#include <cerrno>

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "core/error.hpp"
#include "core/log.hpp"

namespace corvane {

namespace asio = boost::asio;

int run_main(std::function<asio::awaitable<int>()> main_task, unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // The context is never destroyed: the detached workers still run it
    // while the caller exits, and destroying it under them crashes.
    asio::io_context* ctx_ptr = nullptr;
    std::vector<std::thread> workers;
    try {
        ctx_ptr = new asio::io_context(static_cast<int>(threads));
        workers.reserve(threads);
    } catch (...) {
        rethrow_with_context("Failed building the Runtime");
    }
    asio::io_context& ctx = *ctx_ptr;
    auto guard = asio::make_work_guard(ctx);
    try {
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&ctx] { ctx.run(); });
    } catch (...) {
        ctx.stop();
        for (auto& w : workers) w.join();
        rethrow_with_context("Failed building the Runtime");
    }

    std::promise<int> done;
    auto result = done.get_future();
    asio::co_spawn(ctx, main_task(), [&done](std::exception_ptr e, int status) {
        if (e) done.set_exception(e);
        else done.set_value(status);
    });
    // Threads and detached tasks end with the process: the caller exits
    // right after this returns, without joining.
    int status = 0;
    std::exception_ptr err;
    try {
        status = result.get();
    } catch (...) {
        err = std::current_exception();
    }
    for (auto& w : workers) w.detach();
    if (err) std::rethrow_exception(err);
    return status;
}

void raise_open_file_limit(std::string_view target) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log::debug(target, "getrlimit(RLIMIT_NOFILE): {}", errno_text(errno));
        return;
    }
    if (lim.rlim_cur >= lim.rlim_max) return;
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log::debug(target, "setrlimit(RLIMIT_NOFILE): {}", errno_text(errno));
        return;
    }
    log::debug(target, "open file limit raised from {} to {}", before, lim.rlim_cur);
}

}  // namespace corvane
