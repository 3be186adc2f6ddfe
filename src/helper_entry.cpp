#include "helper_entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/parse.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/stderr_relay.hpp"
#include "helper/commands.hpp"

namespace corvane {

namespace {

// The helper's level comes from the client, through CORVANE_LOG.
void start_helper_logging() {
    log::init_logging(env_utf8("CORVANE_LOG").value_or("info"), log::ColourWhen::not_disabled);
}

}  // namespace

void run_program(int argc, char** argv, const std::function<boost::asio::awaitable<int>(ParsedCommand)>& task) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    ParseResult parsed = parse_command_line(args);
    if (!parsed.command) std::exit(parsed.exit_status);
    int status = 1;
    try {
        status = run_main([&]() { return task(std::move(*parsed.command)); });
    } catch (...) {
        // What the children said comes before the report.
        flush_stderr_relay();
        std::fflush(stdout);
        (void)write_all(STDERR_FILENO, log::for_stderr(Error::current().report(), log::Level::error));
        status = 1;
    }
    std::fflush(stdout);
    flush_stderr_relay();
    std::_Exit(status);
}

boost::asio::awaitable<void> run_helper_socks(const HelperSocksCommand& command) {
    start_helper_logging();
    co_await helper::run_socks(command.args.listen, command.args.secret_on_stdin);
}

boost::asio::awaitable<void> run_helper_udp(const HelperUdpCommand& command) {
    start_helper_logging();
    co_await helper::run_udp(command.args.max_flows, command.args.streams);
}

}  // namespace corvane
