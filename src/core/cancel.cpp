#include "core/cancel.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "core/error.hpp"

namespace corvane {

namespace asio = boost::asio;

struct ShutdownToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<asio::steady_timer>> waiters;
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::cancel() {
    std::vector<std::weak_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.exchange(true)) return;
        waiters.swap(state_->waiters);
    }
    for (auto& w : waiters)
        if (auto t = w.lock()) {
            // The timer belongs to its waiter's executor: cancel it there.
            asio::post(t->get_executor(), [t] { t->cancel(); });
        }
}

bool ShutdownToken::cancelled() const { return state_->cancelled.load(); }

asio::awaitable<void> ShutdownToken::wait() const {
    auto state = state_;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled.load()) co_return;
        // Forget waiters that have gone away.
        std::erase_if(state->waiters, [](auto& w) { return w.expired(); });
        state->waiters.push_back(timer);
    }
    for (;;) {
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (state->cancelled.load()) co_return;
        // Cancelled by the caller (the other side of `||` won): over,
        // quietly. An exception for each lost race cost its unwinding on
        // every accepted connection.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        (void)ec;
    }
}

}  // namespace corvane
