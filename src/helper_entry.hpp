// The two helper commands as both executables run them (main.cpp, and
// helper_main.cpp for servers of other architectures): logging as the
// client asked, then the helper itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli.hpp"

namespace corvane {

boost::asio::awaitable<void> run_helper_socks(const HelperSocksCommand& command);
boost::asio::awaitable<void> run_helper_udp(const HelperUdpCommand& command);

}  // namespace corvane
