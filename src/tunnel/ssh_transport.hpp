// The built-in transport: CORVANE_SSH_CONNECTIONS master connections, each
// with its helper and forward, an optional master of its own for UDP, and
// the CORVANE_UDP_CHANNELS gateway streams (each a `helper udp` over a
// channel of a master).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "ssh/argv.hpp"
#include "tunnel/transport.hpp"
#include "udpgw/gateway.hpp"

namespace corvane {

namespace ssh {
struct SshMaster;
}

// Builds SSH transports from `config` (which must outlive it); their UDP
// gateway streams run their tasks on `packet_path` (where the queues are
// used, so that frames do not cross threads).
std::unique_ptr<Connector> make_ssh_connector(const Config& config, boost::asio::any_io_executor packet_path);

// Starts `helper udp` at `remote_helper_path` through the master's control
// socket and checks its handshake; the gateway's tasks run on `tasks` when
// given, else on the caller's executor.
boost::asio::awaitable<udpgw::UdpGateway> start_udp_gateway(
    ssh::SshInvocation ssh, const ssh::SshMaster& master, const std::string& remote_helper_path,
    boost::asio::any_io_executor tasks = {}, std::chrono::milliseconds handshake_limit = udpgw::kHandshakeTimeout);

}  // namespace corvane
