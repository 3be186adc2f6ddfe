// The command tree and its parsing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "core/addr.hpp"

namespace corvane {

struct UpArgs {
    std::optional<std::filesystem::path> env_file;
    std::optional<std::string> host;
    std::optional<SocketAddr> socks;
    std::optional<std::string> log;
    std::optional<std::string> profile;
    ConfigOverrides overrides() const { return {env_file, host, socks, log, profile}; }
};
// `status` and `down` need no server: they find the running instances.
struct DownArgs {
    std::optional<std::filesystem::path> env_file;
    bool restore_dns = false;
    std::optional<std::string> profile;
    bool all = false;  // --all: every instance found
    ConfigOverrides overrides() const { return {env_file, {}, {}, {}, profile, ProfileUse::stop, false}; }
    // A .env file or profile named on the command line picks one instance.
    bool selects_instance() const { return env_file || profile; }
};
struct StatusArgs {
    std::optional<std::filesystem::path> env_file;
    std::optional<std::string> profile;
    bool verbose = false;  // -v: the running instance's counters
    bool json = false;     // --json: the same as one JSON document
    ConfigOverrides overrides() const { return {env_file, {}, {}, {}, profile, ProfileUse::query, false}; }
    bool selects_instance() const { return env_file || profile; }
};
struct SocksArgs {
    SocketAddr listen{boost::asio::ip::address_v4::loopback(), 0};
    bool secret_on_stdin = false;
};

struct UpCommand { UpArgs args; };
struct SshCheckCommand { UpArgs args; };
struct DownCommand { DownArgs args; };
struct StatusCommand { StatusArgs args; };
struct HelperSocksCommand { SocksArgs args; };
struct UdpArgs {
    uint32_t max_flows = 4096;  // CORVANE_UDP_MAX_FLOWS of the client
    uint32_t streams = 1;       // CORVANE_UDP_CHANNELS of the client
};
struct HelperUdpCommand { UdpArgs args; };

using ParsedCommand = std::variant<UpCommand, SshCheckCommand, DownCommand, StatusCommand,
                                   HelperSocksCommand, HelperUdpCommand>;

// Either a command to run, or the exit status of a parser outcome that has
// already been printed (help, version, usage error).
struct ParseResult {
    std::optional<ParsedCommand> command;
    int exit_status = 0;
};

ParseResult parse_command_line(const std::vector<std::string>& args);

}  // namespace corvane
