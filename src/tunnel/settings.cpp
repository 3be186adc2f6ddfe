#include "tunnel/settings.hpp"

#include "tunnel/lane.hpp"

namespace corvane {

ssh::SshInvocation ssh_invocation(const Config& c) {
    ssh::SshInvocation s;
    s.program = c.ssh_bin;
    s.host = c.host;
    s.port = c.port;
    s.identity_file = c.identity_file;
    s.extra_args = c.ssh_args;
    s.user = c.user;
    s.reconnect = c.reconnect == ReconnectMode::on;
    s.helper_log_level = c.log;
    s.udp_max_flows = c.udp_max_flows;
    s.udp_streams = c.udp_channels;
    return s;
}

ssh::HelperPaths helper_paths(const Config& c) { return {c.helper_bin, c.helper_path}; }

TunSettings tun_settings(const Config& c) { return {c.tun_name, c.tun_addr, c.mtu, lane_count(c.lanes)}; }

DnsSettings dns_settings(const Config& c) {
    return {c.dns_mode == DnsMode::override_, dns_servers(c), c.dns_domains, c.dns_search, c.tun_addr.addr,
            c.state_dir};
}

}  // namespace corvane
