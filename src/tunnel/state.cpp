#include "commands.hpp"
#include "core/error.hpp"

namespace corvane {
boost::asio::awaitable<void> run_status(const Config&) {
    throw Error("status is not available yet: the state file is not built in this version");
    co_return;
}
boost::asio::awaitable<void> run_down(const Config&, bool) {
    throw Error("down is not available yet: the state file is not built in this version");
    co_return;
}
}  // namespace corvane
