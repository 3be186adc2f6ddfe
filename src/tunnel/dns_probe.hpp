// One DNS question right after bring-up: the root's NS records from the
// configured DNS server, which the tunnel now carries. A server that the
// SSH server cannot reach would otherwise show only as lookups that hang.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/addr.hpp"
#include "core/cancel.hpp"

namespace corvane {

inline constexpr std::chrono::seconds kDnsProbeLimit{3};

// The query's bytes (". IN NS", recursion desired) with the given id.
std::string dns_root_query(uint16_t id);

// Sends the query to `server` port 53 and waits up to `limit` for a reply
// with its id; logs a WARN naming the server and CORVANE_DNS_SERVER when
// none comes, unless `stop` was cancelled meanwhile (a tunnel going down
// says nothing about its DNS server). Never throws.
boost::asio::awaitable<void> probe_dns_server(IpAddr server, ShutdownToken stop,
                                              std::chrono::milliseconds limit = kDnsProbeLimit);

}  // namespace corvane
