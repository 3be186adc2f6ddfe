#include "helper/end_notices.hpp"

#include <thread>

#include "core/file.hpp"
#include "core/log.hpp"
#include "socks5/end_notice.hpp"

namespace corvane::helper {

EndNotices::EndNotices(int fd) : fd_(fd) {
    std::thread([this] { write_loop(); }).detach();
}

void EndNotices::ended(uint64_t connection, uint64_t bytes) {
    const std::string line = socks5::format_end_notice({connection, bytes});
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        if (broken_ || pending_.size() + line.size() > kMaxPending) return;
        wake = pending_.empty();
        pending_ += line;
    }
    if (wake) cv_.notify_one();
}

void EndNotices::write_loop() {
    std::string out;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !pending_.empty(); });
            out.swap(pending_);
        }
        if (write_all(fd_, out) != 0) {
            log::debug(log::kHelper, "end notices: write failed; no more are sent");
            std::lock_guard lock(mu_);
            broken_ = true;
            pending_.clear();
            return;
        }
        out.clear();
    }
}

}  // namespace corvane::helper
