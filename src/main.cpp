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

int main(int argc, char** argv) { run_program(argc, argv, main_task); }
