// The helper commands, run on the server. Each returns normally on success
// and throws Error on failure; main turns that into the report and the exit
// status. Nothing here knows the client's configuration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/addr.hpp"

namespace corvane::helper {

// With `secret_on_stdin`, the first line of standard input is the secret
// every client must present (username/password authentication).
boost::asio::awaitable<void> run_socks(SocketAddr listen, bool secret_on_stdin);  // socks_server.cpp
boost::asio::awaitable<void> run_udp();                     // udp_gateway.cpp

}  // namespace corvane::helper
