// Time limits around awaitable operations.
//
// Asio's `a || b` completes with the first operation that *succeeds*: an
// operation that throws does not end the race, so `op || timer` turns every
// failure of op into a timeout. with_timeout captures op's failure as a value
// inside the race and rethrows it afterwards.
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane {

namespace detail {
// A struct, not a variant: `||` would merge a variant's alternatives into its own.
template <typename T>
struct Captured {
    std::optional<T> value;
    std::exception_ptr error;
};
template <typename T>
boost::asio::awaitable<Captured<T>> capture(boost::asio::awaitable<T> op) {
    Captured<T> c;
    try {
        c.value.emplace(co_await std::move(op));
    } catch (...) {
        c.error = std::current_exception();
    }
    co_return c;
}
inline boost::asio::awaitable<std::exception_ptr> capture(boost::asio::awaitable<void> op) {
    std::exception_ptr e;
    try {
        co_await std::move(op);
    } catch (...) {
        e = std::current_exception();
    }
    co_return e;
}

// op's result, or nothing when `rival` completes first (op is then
// cancelled); op's failure is rethrown. The time limit below and the
// bring-up's stop signal are such rivals.
template <typename T>
boost::asio::awaitable<std::optional<T>> race(boost::asio::awaitable<T> op, boost::asio::awaitable<void> rival) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (capture(std::move(op)) || std::move(rival));
    if (r.index() == 1) co_return std::nullopt;
    auto c = std::get<0>(std::move(r));
    if (c.error) std::rethrow_exception(c.error);
    co_return std::move(c.value);
}
// Whether op completed first.
inline boost::asio::awaitable<bool> race(boost::asio::awaitable<void> op, boost::asio::awaitable<void> rival) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (capture(std::move(op)) || std::move(rival));
    if (r.index() == 1) co_return false;
    if (auto e = std::get<0>(r)) std::rethrow_exception(e);
    co_return true;
}
// Completes when `limit` has passed (`expired` is then set), and quietly
// when cancelled: the time limit loses the race on every ordinary path, and
// an exception thrown for each such loss cost its unwinding on every
// connection.
inline boost::asio::awaitable<void> expiry(std::chrono::steady_clock::duration limit, bool& expired) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    expired = !ec;
}
// A race lost to a time limit that did not expire: both were cancelled from
// outside, which ends the wait as a cancelled operation, not as a timeout.
inline void throw_if_not_expired(bool expired) {
    if (!expired) throw boost::system::system_error(boost::asio::error::operation_aborted);
}
}  // namespace detail

// op's result, or nothing when `limit` passed first; op's failure is rethrown.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
    bool expired = false;
    auto r = co_await detail::race(std::move(op), detail::expiry(limit, expired));
    if (!r) detail::throw_if_not_expired(expired);
    co_return r;
}

// Whether op finished within `limit`; op's failure is rethrown.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                                 std::chrono::steady_clock::duration limit) {
    bool expired = false;
    const bool done = co_await detail::race(std::move(op), detail::expiry(limit, expired));
    if (!done) detail::throw_if_not_expired(expired);
    co_return done;
}

}  // namespace corvane
