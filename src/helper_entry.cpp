#include "helper_entry.hpp"

#include <string>

#include "config/parse.hpp"
#include "core/log.hpp"
#include "helper/commands.hpp"

namespace corvane {

namespace {

// The helper's level comes from the client, through CORVANE_LOG.
void start_helper_logging() {
    log::init_logging(env_utf8("CORVANE_LOG").value_or("info"), log::ColourWhen::not_disabled);
}

}  // namespace

boost::asio::awaitable<void> run_helper_socks(const HelperSocksCommand& command) {
    start_helper_logging();
    co_await helper::run_socks(command.args.listen, command.args.secret_on_stdin);
}

boost::asio::awaitable<void> run_helper_udp(const HelperUdpCommand& command) {
    start_helper_logging();
    co_await helper::run_udp(command.args.max_flows, command.args.streams);
}

}  // namespace corvane
