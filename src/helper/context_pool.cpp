#include "helper/context_pool.hpp"

#include <algorithm>
#include <thread>

#include <sys/resource.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace corvane::helper {

namespace {
constexpr rlim_t kDescriptorsPerContext = 3;  // an epoll, an eventfd, a timerfd
}  // namespace

ContextPool::ContextPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // Each context holds three descriptors; under a low limit on open files
    // they may take a quarter of it, and the rest stays for connections.
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
        threads = static_cast<unsigned>(
            std::clamp<rlim_t>(nofile.rlim_cur / 4 / kDescriptorsPerContext, 1, threads));
    for (unsigned i = 0; i < threads; ++i) {
        try {
            contexts_.push_back(&start_context_threads(1));
        } catch (...) {
            // Short of descriptors or threads: fewer contexts serve as well,
            // only on fewer cores. With none, the helper cannot serve.
            if (contexts_.empty()) throw;
            log::warn(log::kHelper, "serving on {} of {} threads: {}", contexts_.size(), threads,
                      Error::current().message());
            break;
        }
    }
}

boost::asio::io_context& ContextPool::next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace corvane::helper
