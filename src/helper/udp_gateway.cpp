#include "commands.hpp"
#include "core/error.hpp"

namespace corvane::helper {
boost::asio::awaitable<void> run_udp() {
    throw Error("helper udp is not available yet: the UDP gateway is not built in this version");
    co_return;
}
}  // namespace corvane::helper
