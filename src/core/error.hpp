// The error type: a chain of messages, outermost context first.
//
// Errors travel as exceptions. An operation that fails adds a short context
// naming what it was doing over the cause, never replacing it:
//
//     try { open_thing(); } catch (...) { rethrow_with_context("open {}", path); }
//
// Two renderings exist: one_line() for log lines ("a: b: c") and report() for
// the final report of a command ("Error: a\n\nCaused by:\n    b\n").
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace corvane {

class Error : public std::exception {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(std::string context, const Error& cause);
    template <typename... A>
    static Error format(fmt::format_string<A...> f, A&&... a) {
        return Error(fmt::format(f, std::forward<A>(a)...));
    }

    // The system error `err` (an errno value) as a single-link error.
    static Error from_errno(int err);
    // A failed Asio operation's error code, or a std::filesystem one, as a
    // single-link error: the one conversion from an error code (no exception
    // is thrown to get there). System codes read as errno_text does.
    static Error from_code(const boost::system::error_code& ec);
    static Error from_code(const std::error_code& ec);
    // Converts whatever is being handled (inside a catch block) or the given
    // exception into an Error, keeping an Error's chain.
    static Error from_exception(std::exception_ptr e);
    static Error current() { return from_exception(std::current_exception()); }

    // Returns this error with `ctx` as its new outermost link.
    Error context(std::string ctx) const;

    const std::vector<std::string>& chain() const { return chain_; }
    const std::string& message() const { return chain_.front(); }
    std::string one_line() const;
    std::string report() const;

    const char* what() const noexcept override;

private:
    std::vector<std::string> chain_;
    mutable std::string what_;
};

// Text of a system error code, as used in every chain: "No such file or
// directory (os error 2)".
std::string errno_text(int err);

// Throws a system error (the current errno, or `err`) under a context.
[[noreturn]] void throw_errno(std::string context, int err);
[[noreturn]] void throw_errno(std::string context);

// Inside a catch block: rethrows the handled exception as an Error with `ctx`
// as its new outermost context.
[[noreturn]] void rethrow_with_context(std::string ctx);
template <typename... A>
[[noreturn]] void rethrow_with_context(fmt::format_string<A...> f, A&&... a) {
    rethrow_with_context(fmt::format(f, std::forward<A>(a)...));
}

// Runs f() and rethrows any failure under `ctx`. Not for coroutines: use a
// try/catch with rethrow_with_context around co_await instead.
template <typename F>
auto with_context(std::string_view ctx, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        rethrow_with_context(std::string(ctx));
    }
}

}  // namespace corvane
