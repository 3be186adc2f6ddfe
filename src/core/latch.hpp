// A latch for one single-threaded context: open() wakes every waiter, and
// waits complete at once while it stays open; close() makes later waits
// wait again. Unlike ShutdownToken (cancel.hpp) it takes no lock, so it and
// its waiters must live on one context. Cancelling a wait (as a lost `||`
// race does) is safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"

namespace corvane {

class Latch {
public:
    explicit Latch(boost::asio::any_io_executor ex)
        : timer_(std::move(ex), boost::asio::steady_timer::time_point::max()) {}
    void open() {
        open_ = true;
        timer_.cancel();
    }
    void close() { open_ = false; }
    bool is_open() const { return open_; }
    // Completes once open; a cancelled wait throws operation_aborted.
    boost::asio::awaitable<void> wait() {
        namespace asio = boost::asio;
        while (!open_) {
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (open_) break;
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                throw Error::from_code(boost::system::error_code(asio::error::operation_aborted));
        }
    }

private:
    boost::asio::steady_timer timer_;
    bool open_ = false;
};

}  // namespace corvane
