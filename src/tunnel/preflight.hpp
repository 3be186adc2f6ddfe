// Mistakes caught before anything changes: each of these would otherwise
// surface only after the whole SSH bring-up (or not at all), with a message
// from deep inside it. Each check throws Error with a message that says how
// to fix the mistake.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"

namespace corvane {

// `up` creates a TUN device and changes routes and DNS: without root it
// would fail only after the helper is up.
void check_running_as_root();

// The TUN clone device is there and is one: `up` would otherwise fail only
// after the whole SSH bring-up.
void check_tun_device(const std::filesystem::path& device = "/dev/net/tun");

// The identity file, when one is configured, exists: ssh would warn and
// silently try other keys.
void check_identity_file(const Config& config);

// The TUN name is free: no interface of that name, or a persistent TUN
// device that nothing holds.
void check_tun_name_free(const std::string& name);

// An external SOCKS5 proxy answers a SOCKS5 greeting, within the same
// limit as the helper's proxy.
boost::asio::awaitable<void> check_external_socks(const SocketAddr& proxy);

}  // namespace corvane
