// The values the layers below take, made from the client's Config: the ssh
// invocation (with the invoking user load_config resolved), where the
// helper comes from and goes, the TUN and the DNS change.
#pragma once

#include "config/config.hpp"
#include "host/dns_forwarder.hpp"
#include "host/tun.hpp"
#include "ssh/argv.hpp"
#include "ssh/deploy.hpp"

namespace corvane {

ssh::SshInvocation ssh_invocation(const Config& config);
ssh::HelperPaths helper_paths(const Config& config);
TunSettings tun_settings(const Config& config);
DnsSettings dns_settings(const Config& config);

}  // namespace corvane
