#include "commands.hpp"
#include "core/error.hpp"

namespace corvane {
boost::asio::awaitable<void> run_ssh_check(const Config&) {
    throw Error("ssh-check is not available yet: the SSH transport is not built in this version");
    co_return;
}
}  // namespace corvane
