// What both executables (main.cpp, and helper_main.cpp for servers of other
// architectures) share: the process's life around its task, and the two
// helper commands (logging as the client asked, then the helper itself).
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "cli.hpp"

namespace corvane {

// Ignores SIGPIPE (a write to a closed pipe or socket reports EPIPE), parses
// the command line, runs `task` on it and ends the process with its status;
// a failure is reported on standard error after what the children said.
[[noreturn]] void run_program(int argc, char** argv,
                              const std::function<boost::asio::awaitable<int>(ParsedCommand)>& task);

boost::asio::awaitable<void> run_helper_socks(const HelperSocksCommand& command);
boost::asio::awaitable<void> run_helper_udp(const HelperUdpCommand& command);

}  // namespace corvane
