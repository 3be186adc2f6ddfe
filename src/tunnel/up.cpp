#include "commands.hpp"
#include "core/error.hpp"

namespace corvane {
boost::asio::awaitable<void> run_up(const Config&) {
    throw Error("up is not available yet: the tunnel is not built in this version");
    co_return;
}
}  // namespace corvane
