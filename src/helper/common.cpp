#include "helper/common.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include <boost/system/system_error.hpp>

#include "core/log.hpp"

namespace corvane::helper {

void raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log::debug(log::kHelper, "getrlimit(RLIMIT_NOFILE): {}", errno_text(errno));
        return;
    }
    if (lim.rlim_cur >= lim.rlim_max) return;
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log::debug(log::kHelper, "setrlimit(RLIMIT_NOFILE): {}", errno_text(errno));
        return;
    }
    log::debug(log::kHelper, "open file limit raised from {} to {}", before, lim.rlim_cur);
}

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
