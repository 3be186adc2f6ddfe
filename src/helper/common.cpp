#include "helper/common.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include <boost/system/system_error.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace corvane::helper {

void raise_open_file_limit() { corvane::raise_open_file_limit(log::kHelper); }

ContextPool::ContextPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
        auto* ctx = new boost::asio::io_context(1);
        contexts_.push_back(ctx);
        std::thread([ctx] {
            auto guard = boost::asio::make_work_guard(*ctx);
            ctx->run();
        }).detach();
    }
}

boost::asio::io_context& ContextPool::next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

Error code_error(const boost::system::error_code& ec) {
    return Error::from_code(ec);
}

std::string code_text(const boost::system::error_code& ec) { return code_error(ec).message(); }

void write_all(int fd, const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::from_errno(errno);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace corvane::helper
