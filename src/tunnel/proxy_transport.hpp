// The transport of CORVANE_SOCKS: the user's own SOCKS5 proxy, used as it
// is. Nothing of it can be watched, rebuilt or probed; it carries no UDP.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "core/addr.hpp"
#include "tunnel/transport.hpp"

namespace corvane {

std::unique_ptr<Connector> make_proxy_connector(SocketAddr proxy, Ipv6Mode ipv6);

}  // namespace corvane
