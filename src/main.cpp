// Process entry: parse the command line, load the configuration, start
// logging and run the command; turn the outcome into the report and status.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.hpp"
#include "helper_entry.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/instances.hpp"
#include "config/parse.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/stderr_relay.hpp"

using namespace corvane;
namespace asio = boost::asio;

namespace {

void write_stderr(const std::string& s) {
    std::fflush(stdout);
    (void)write_all(STDERR_FILENO, s);
}

// The helpers take their level from their own environment only; a value
// that is not valid UTF-8 counts as unset.

// Logging of the client commands, then what needed it to be said.
void start_client_logging(const Config& config) {
    log::init_logging(config.log);
    start_stderr_relay(log::colour_enabled());
    for (const std::string& w : unknown_setting_warnings()) log::warn(log::kMain, "{}", w);
}

asio::awaitable<int> main_task(ParsedCommand command) {
    struct Visitor {
        asio::awaitable<int> operator()(UpCommand& c) {
            Config config = load_config(c.args.overrides());
            start_client_logging(config);
            try {
                co_await run_up(config);
            } catch (...) {
                // up reports its own failure as a log line and ends at once.
                log::error(log::kMain, "{}", Error::current().one_line());
                std::fflush(stdout);
                flush_stderr_relay();
                std::_Exit(1);
            }
            co_return 0;
        }
        asio::awaitable<int> operator()(SshCheckCommand& c) {
            Config config = load_config(c.args.overrides());
            start_client_logging(config);
            co_await run_ssh_check(config);
            co_return 0;
        }
        asio::awaitable<int> operator()(DownCommand& c) {
            Config config = load_config(c.args.overrides());
            start_client_logging(config);
            // (--restore-dns changes nothing: the restore always runs.)
            co_await run_down_command(config, c.args.selects_instance(), c.args.all);
            co_return 0;
        }
        asio::awaitable<int> operator()(StatusCommand& c) {
            Config config = load_config(c.args.overrides());
            start_client_logging(config);
            const StatusView view = c.args.json      ? StatusView::json
                                    : c.args.verbose ? StatusView::verbose
                                                     : StatusView::brief;
            co_await run_status_command(config, c.args.selects_instance(), c.args.profile, view);
            co_return 0;
        }
        asio::awaitable<int> operator()(HelperSocksCommand& c) {
            co_await run_helper_socks(c);
            co_return 0;
        }
        asio::awaitable<int> operator()(HelperUdpCommand& c) {
            co_await run_helper_udp(c);
            co_return 0;
        }
    };
    co_return co_await std::visit(Visitor{}, command);
}

}  // namespace

int main(int argc, char** argv) {
    // Writes to a closed pipe or socket report EPIPE instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv, argv + argc);
    ParseResult parsed = parse_command_line(args);
    if (!parsed.command) return parsed.exit_status;

    int status = 1;
    try {
        status = run_main([&]() { return main_task(std::move(*parsed.command)); });
    } catch (...) {
        // What the children said comes before the report.
        flush_stderr_relay();
        write_stderr(log::for_stderr(Error::current().report(), log::Level::error));
        status = 1;
    }
    std::fflush(stdout);
    flush_stderr_relay();
    std::_Exit(status);
}
