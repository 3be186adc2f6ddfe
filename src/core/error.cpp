#include "core/error.hpp"

#include <cstring>

#include <boost/system/system_error.hpp>

#include "core/printable.hpp"

namespace corvane {

Error::Error(std::string context, const Error& cause) {
    chain_.reserve(cause.chain_.size() + 1);
    chain_.push_back(std::move(context));
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
}

std::string errno_text(int err) {
    char buf[256];
    const char* s = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", s, err);
}

static std::string std_code_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return errno_text(ec.value());
    return ec.message();
}

static std::string boost_code_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return errno_text(ec.value());
    return ec.message();
}

Error Error::from_errno(int err) { return Error(errno_text(err)); }

Error Error::from_code(const boost::system::error_code& ec) { return Error(boost_code_text(ec)); }

Error Error::from_code(const std::error_code& ec) { return Error(std_code_text(ec)); }

Error Error::from_exception(std::exception_ptr e) {
    if (!e) return Error("unknown error");
    try {
        std::rethrow_exception(e);
    } catch (const Error& err) {
        return err;
    } catch (const boost::system::system_error& err) {
        return Error(boost_code_text(err.code()));
    } catch (const std::system_error& err) {
        return Error(std_code_text(err.code()));
    } catch (const std::exception& err) {
        return Error(err.what());
    } catch (...) {
        return Error("unknown error");
    }
}

Error Error::context(std::string ctx) const { return Error(std::move(ctx), *this); }

std::string Error::one_line() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += escape_controls(chain_[i]);
    }
    return out;
}

// A message may carry outside text (a server's answer, a file's value): each
// link is rendered with its control characters escaped, so that a report or
// a log line is always one line of text per link.
std::string Error::report() const {
    std::string out = "Error: " + escape_controls(chain_.front()) + "\n";
    if (chain_.size() == 2) {
        out += "\nCaused by:\n    " + escape_controls(chain_[1]) + "\n";
    } else if (chain_.size() > 2) {
        out += "\nCaused by:\n";
        for (size_t i = 1; i < chain_.size(); ++i)
            out += fmt::format("{:>5}: {}\n", i - 1, escape_controls(chain_[i]));
    }
    return out;
}

const char* Error::what() const noexcept {
    try {
        what_ = one_line();
        return what_.c_str();
    } catch (...) {
        return chain_.front().c_str();
    }
}

void throw_errno(std::string context, int err) { throw Error(std::move(context), Error::from_errno(err)); }
void throw_errno(std::string context) { throw_errno(std::move(context), errno); }

void rethrow_with_context(std::string ctx) { throw Error::current().context(std::move(ctx)); }

}  // namespace corvane
