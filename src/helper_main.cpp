// Process entry of the helper-only executable, built for the servers whose
// architecture differs from the client's: the same command line as the full
// program, of which it runs only `helper socks` and `helper udp` (as
// main.cpp runs them). It holds no client code, so it needs neither nettle
// nor zlib, and it is less than half the full program's size.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "config/helpers.hpp"
#include "config/parse.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "helper_entry.hpp"

using namespace corvane;
namespace asio = boost::asio;

namespace {

asio::awaitable<int> helper_task(ParsedCommand command) {
    if (auto* socks = std::get_if<HelperSocksCommand>(&command)) {
        co_await run_helper_socks(*socks);
        co_return 0;
    }
    if (auto* udp = std::get_if<HelperUdpCommand>(&command)) {
        co_await run_helper_udp(*udp);
        co_return 0;
    }
    throw Error::format("this is corvane's server-side helper for {} servers: it runs only `helper socks` and "
                        "`helper udp`",
                        client_arch);
}

}  // namespace

int main(int argc, char** argv) { run_program(argc, argv, helper_task); }
