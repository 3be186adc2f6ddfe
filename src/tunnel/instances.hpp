// The running instances, found without a .env file: the default state
// directory's record and the record of each profile's directory below it
// (/run/corvane and /run/corvane/NAME), so that `status` and `down` work
// from anywhere, for whichever instance runs.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "tunnel/live_status.hpp"
#include "tunnel/state.hpp"

namespace corvane {

struct Instance {
    std::optional<std::string> profile;  // absent: the default instance
    std::filesystem::path state_dir;
    State state;
    std::optional<LiveStatus> live;
};

// The instances recorded under `root`: its own record first, then each
// subdirectory named like a profile that holds one, by name. A record that
// cannot be read or parsed ends the search with its error.
std::vector<Instance> find_instances(const std::filesystem::path& root);

// How `status` shows the instances.
enum class StatusView { brief, verbose, json };

// Writes the status of `instances` to `out` ("corvane is not running" when
// there are none). `now`: seconds since the epoch, for the uptimes.
void print_status(const std::vector<Instance>& instances, StatusView view, uint64_t now, std::FILE* out);

// `status`: every instance under the state directory of `config`, or only
// the one of the .env file or profile named (`selected`).
boost::asio::awaitable<void> run_status_command(const Config& config, bool selected,
                                                std::optional<std::string> profile, StatusView view);
// `down`: the named instance (`selected`); else the only one running, or
// every one with `all`. Several running without `all`: none is stopped and
// the error lists them with the words that pick each one.
boost::asio::awaitable<void> run_down_command(const Config& config, bool selected, bool all);

}  // namespace corvane
