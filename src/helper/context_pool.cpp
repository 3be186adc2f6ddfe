#include "helper/context_pool.hpp"

#include <algorithm>
#include <thread>

#include "core/thread.hpp"

namespace corvane::helper {

ContextPool::ContextPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) contexts_.push_back(&start_context_threads(1));
}

boost::asio::io_context& ContextPool::next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace corvane::helper
