// One client connection of the helper's SOCKS5 server (socks_server.cpp),
// apart from the process around it (listener, standard input, descriptor
// limit), so that tests and the fuzz target run the server's own code
// in-process with limits of their choosing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/addr.hpp"

namespace corvane::helper {

struct SocksLimits {
    // A CONNECT to a host that neither answers nor refuses fails with
    // "TTL expired" after this long.
    std::chrono::milliseconds connect = std::chrono::seconds(10);
};

// The SOCKS5 exchange (with `secret`: username/password authentication),
// the connect, then the relay until both directions end. Every failure is
// logged at debug level and ends the connection; nothing is thrown.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client, SocketAddr peer,
                                   std::shared_ptr<const std::optional<std::string>> secret, SocksLimits limits = {});

}  // namespace corvane::helper
