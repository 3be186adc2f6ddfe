// Who is at the other end of a loopback TCP connection: the uid that owns
// the peer's socket, asked of the kernel's socket diagnostics (sock_diag).
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace corvane::helper {

// The owner of the socket whose address is `peer` and whose peer is
// `local` (both ends on this machine); nothing when the kernel cannot say.
std::optional<uint32_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                          const boost::asio::ip::tcp::endpoint& peer);

}  // namespace corvane::helper
