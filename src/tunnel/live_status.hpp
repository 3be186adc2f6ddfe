// What a running instance says about itself for `status -v` and `--json`:
// "live.json" in its state directory, which `up` rewrites once a second
// (atomically, root's like the state file). The packet path only counts
// (relaxed atomic adds per batch); everything else is read once a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/cancel.hpp"

namespace corvane {

struct LiveStatus {
    int32_t pid = 0;
    std::string state = "up";  // "up" or "reconnecting"
    std::string server;        // CORVANE_HOST
    uint16_t port = 0;         // the SSH port as ssh's configuration resolves it (0: external proxy)
    std::string mode;          // "full" or "split"
    uint64_t started = 0;      // seconds since the epoch
    uint64_t updated = 0;
    uint64_t bytes_in = 0, bytes_out = 0;
    uint64_t tcp_connections = 0, udp_flows = 0;
    uint64_t reconnects = 0;
    uint64_t last_loss_at = 0;  // 0: no loss yet
    std::string last_loss;      // its cause, one line
    // The DNS servers in use through the tunnel, in the order they are
    // tried, and the domains whose names go to them (none: every name);
    // no servers with CORVANE_DNS_MODE=off. Absent in older files.
    std::vector<std::string> dns_servers;
    std::vector<std::string> dns_domains;

    friend bool operator==(const LiveStatus&, const LiveStatus&) = default;
};

// Seconds since the Unix epoch (0 before it), as the records hold time.
uint64_t now_unix_seconds();

std::filesystem::path live_status_path(const std::filesystem::path& state_dir);
std::string encode_live_status(const LiveStatus& s);
// Throws on anything that is not a LiveStatus; unknown members are ignored.
LiveStatus decode_live_status(const std::string& text);
// Nothing when the file is missing or unreadable (an older instance, or one
// between two refreshes); a symbolic link there is not followed.
std::optional<LiveStatus> read_live_status(const std::filesystem::path& state_dir) noexcept;
void remove_live_status(const std::filesystem::path& state_dir) noexcept;

// The sources of the counters, read once a second from the refresh task.
struct LiveSources {
    std::function<uint64_t()> bytes_in, bytes_out;
    std::function<uint64_t()> tcp_connections;
    std::function<uint64_t()> udp_flows;
};

// Owned by `up` from "tunnel is up" to teardown; its file goes with it.
class LiveReporter {
public:
    LiveReporter(const Config& config, uint16_t port, LiveSources sources);
    ~LiveReporter();
    LiveReporter(const LiveReporter&) = delete;
    LiveReporter& operator=(const LiveReporter&) = delete;

    // The SSH side was lost (its cause); reconnecting until back().
    void lost(const std::string& cause);
    void back();
    // Starts the task on `ex` that rewrites the file every second until
    // `stop` is cancelled or this reporter is gone. Failures to write are
    // logged once at DEBUG.
    void start(boost::asio::any_io_executor ex, ShutdownToken stop);
    // Writes the file now; false when that failed.
    bool refresh() noexcept;

private:
    struct Shared;
    static bool write_now(Shared& s) noexcept;
    static boost::asio::awaitable<void> run(std::shared_ptr<Shared> s, ShutdownToken stop);
    std::shared_ptr<Shared> s_;
};

}  // namespace corvane
