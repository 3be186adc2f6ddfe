#include "commands.hpp"
#include "core/error.hpp"

namespace corvane::helper {
boost::asio::awaitable<void> run_socks(SocketAddr) {
    throw Error("helper socks is not available yet: the SOCKS5 server is not built in this version");
    co_return;
}
}  // namespace corvane::helper
