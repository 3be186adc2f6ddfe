// The client commands. Each returns normally on success and throws Error on
// failure; main turns that into the report and the exit status.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"

namespace corvane {

boost::asio::awaitable<void> run_up(const Config& config);         // up.cpp
boost::asio::awaitable<void> run_ssh_check(const Config& config);  // ssh_check.cpp
// status and down: tunnel/instances.hpp

}  // namespace corvane
