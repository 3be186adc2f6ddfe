// The work of each command. Each returns normally on success and throws
// Error on failure; main turns that into the report and the exit status.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/addr.hpp"

namespace corvane {

boost::asio::awaitable<void> run_up(const Config& config);         // src/tunnel/up.cpp
boost::asio::awaitable<void> run_ssh_check(const Config& config);  // src/tunnel/ssh_check.cpp
boost::asio::awaitable<void> run_status(const Config& config);     // src/tunnel/state.cpp
boost::asio::awaitable<void> run_down(const Config& config, bool restore_dns);

namespace helper {
// With `secret_on_stdin`, the first line of standard input is the secret
// every client must present (username/password authentication).
boost::asio::awaitable<void> run_socks(SocketAddr listen, bool secret_on_stdin);  // src/helper/socks_server.cpp
boost::asio::awaitable<void> run_udp();                     // src/helper/udp_gateway.cpp
}  // namespace helper

}  // namespace corvane
