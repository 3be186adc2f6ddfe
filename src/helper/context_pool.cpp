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

ContextPool::ContextPool(unsigned max) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    max = max == 0 ? cores : std::min(max, cores);
    // Each context holds three descriptors; under a low limit on open files
    // they may take a quarter of it, and the rest stays for connections.
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
        max = static_cast<unsigned>(std::clamp<rlim_t>(nofile.rlim_cur / 4 / kDescriptorsPerContext, 1, max));
    max_ = max;
    contexts_.push_back({&start_context_threads(1), std::make_shared<std::atomic<size_t>>(0)});
}

boost::asio::io_context& ContextPool::next(Lease& lease) {
    auto least = std::min_element(contexts_.begin(), contexts_.end(), [](const Slot& a, const Slot& b) {
        return a.connections->load(std::memory_order_relaxed) < b.connections->load(std::memory_order_relaxed);
    });
    if (least->connections->load(std::memory_order_relaxed) >= kConnectionsPerContext && contexts_.size() < max_) {
        try {
            contexts_.push_back({&start_context_threads(1), std::make_shared<std::atomic<size_t>>(0)});
            least = std::prev(contexts_.end());
            log::debug(log::kHelper, "serving on {} threads", contexts_.size());
        } catch (...) {
            // Short of descriptors or threads: the contexts there are serve
            // as well, only on fewer cores.
            log::warn(log::kHelper, "serving on {} of {} threads: {}", contexts_.size(), max_,
                      Error::current().message());
            max_ = static_cast<unsigned>(contexts_.size());
        }
    }
    lease = Lease(least->connections);
    return *least->ctx;
}

}  // namespace corvane::helper
