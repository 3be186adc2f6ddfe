// The shutdown token: a thread-safe flag that coroutines can await next to
// other events. Copies share one state; cancel() wakes every waiter.
//
//     using namespace boost::asio::experimental::awaitable_operators;
//     auto r = co_await (acceptor.async_accept(use_awaitable) || token.wait());
//     if (r.index() == 1) co_return;  // shut down
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane {

class ShutdownToken {
public:
    ShutdownToken();
    void cancel();
    bool cancelled() const;
    // Completes once the token is cancelled (at once if it already is), and
    // quietly when the wait itself is cancelled (as `||` does for the
    // loser): a race that must tell the two apart asks cancelled().
    boost::asio::awaitable<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane
