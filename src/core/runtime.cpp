#include "core/runtime.hpp"

#include <sys/resource.h>

#include <cerrno>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace corvane {

namespace asio = boost::asio;

int run_main(std::function<asio::awaitable<int>()> main_task, unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context* ctx = nullptr;
    try {
        ctx = &start_context_threads(threads);
    } catch (...) {
        rethrow_with_context("Failed building the Runtime");
    }

    std::promise<int> done;
    auto result = done.get_future();
    asio::co_spawn(*ctx, main_task(), [&done](std::exception_ptr e, int status) {
        if (e) done.set_exception(e);
        else done.set_value(status);
    });
    // The threads and detached tasks end with the process: the caller exits
    // right after this returns.
    return result.get();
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
