// The helper commands, run on the server. Each returns normally on success
// and throws Error on failure; main turns that into the report and the exit
// status. Nothing here knows the client's configuration.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/addr.hpp"

namespace corvane::helper {

// With `secret_on_stdin`, the first line of standard input is the secret
// every client must present (username/password authentication).
boost::asio::awaitable<void> run_socks(SocketAddr listen, bool secret_on_stdin);  // socks_server.cpp
// At most `max_flows` flows at once (the least recently used beyond that
// are closed), and never so many that less than half of the server's
// ephemeral port range stays free for its other users: this gateway is one
// of `streams` of the same tunnel, each taking its share.
boost::asio::awaitable<void> run_udp(uint32_t max_flows, uint32_t streams);  // udp_gateway.cpp

// Throws when the effective user is root: the helper is the login user's
// program on the server, and as root its SOCKS5 port would lend root's
// network identity to every local account.
void refuse_root();  // refuse_root.cpp

}  // namespace corvane::helper
