// Pointing the system resolver at the tunnel's DNS server, and putting it
// back. Two methods, tried in order: systemd-resolved through `resolvectl`
// (DNS bound to the TUN link, which becomes the route for every query), or
// rewriting the resolver file after copying it into the state directory.
//
// The resolver file is CORVANE_RESOLV_CONF when set, else /etc/resolv.conf;
// it is read from the environment each time it is needed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dns_forwarder.hpp"

namespace corvane {

inline constexpr const char* kDnsMethodResolvectl = "resolvectl";
inline constexpr const char* kDnsMethodResolvConf = "resolv.conf";

// What one DNS change did: enough to undo it later, also from another
// process (it is stored in the state file).
struct DnsState {
    std::string tun;
    std::string method;  // "resolvectl" or "resolv.conf"
    std::optional<std::filesystem::path> backup;  // the copy of the old resolver file
    std::string server;
    std::optional<std::filesystem::path> path;  // the resolver file that was rewritten
    // Recorded before the change was made: it may not have happened.
    bool intended = false;

    friend bool operator==(const DnsState&, const DnsState&) = default;
};

// Runs `args` (program first) under `timeout LIMIT`, or directly when
// `timeout` cannot be started. Throws "run {}" when neither starts, and
// "{args}: {stderr}" for any outcome but exit code 0.
void run_limited(unsigned limit_seconds, const std::vector<std::string>& args);

// What the file method writes: a nameserver line for `server`, the
// original file's search, domain and options lines in their order (short
// host names keep resolving), then "options edns0".
std::string resolver_file_text(std::string_view original, const std::string& server);
// The same with a nameserver line for each of `servers`, and with `search`
// (when not empty) in front of the original's search domains, on one search
// line in place of the original's search and domain lines.
std::string resolver_file_text(std::string_view original, const std::vector<std::string>& servers,
                               const std::vector<std::string>& search);

// The state directory's own copy of the resolver file: the only backup a
// restore may read from.
std::filesystem::path dns_backup_path(const std::filesystem::path& state_dir);

// The resolver file the file method works on.
std::filesystem::path resolv_conf_path();

// A DNS change and what keeps it working: with CORVANE_DNS_DOMAINS under the
// file method, the forwarder that answers at the address the resolver file
// names.
struct DnsChange {
    std::optional<DnsState> state;
    std::unique_ptr<DnsForwarder> forwarder;
};

// Changes DNS as `settings` say for the TUN `tun`. No state when they make
// no change (CORVANE_DNS_MODE=off) or every method failed (each failure is logged); throws only when the
// state directory cannot be created.
// `before_change`, when given, is called with the change about to be made
// (marked intended) once the resolver file has been backed up and before
// anything of the host's is changed, for each method tried; a throw from it
// stops the change and is rethrown.
DnsChange apply_dns(const DnsSettings& settings, const std::string& tun,
                    const std::function<void(const DnsState&)>& before_change = {});

// Undoes a recorded change. Repeating it gives the same result.
void restore_dns_change(const DnsState& state);
// The same, for paths that must go on (teardown, stale records): a failure
// is logged at WARN instead of thrown. Returns whether it was restored.
bool restore_dns_change_or_warn(const DnsState& state) noexcept;

// Owns the DNS change of a running tunnel and undoes it once: on restore()
// or when dropped, whichever comes first.
class DnsGuard {
public:
    DnsGuard() = default;
    explicit DnsGuard(std::optional<DnsState> state) : state_(std::move(state)) {}
    explicit DnsGuard(DnsChange change)
        : state_(std::move(change.state)), forwarder_(std::move(change.forwarder)) {}
    DnsGuard(const DnsGuard&) = delete;
    DnsGuard& operator=(const DnsGuard&) = delete;
    DnsGuard(DnsGuard&& o) noexcept
        : state_(std::exchange(o.state_, std::nullopt)), forwarder_(std::move(o.forwarder_)) {}
    DnsGuard& operator=(DnsGuard&& o) noexcept;
    ~DnsGuard() { restore(); }

    const std::optional<DnsState>& state() const { return state_; }
    // Restores the change if one is still held (then stops its forwarder);
    // a failure is logged.
    void restore() noexcept;
    // Lets go of the change without undoing it (another process will).
    void forget() noexcept { state_.reset(); }

private:
    std::optional<DnsState> state_;
    std::unique_ptr<DnsForwarder> forwarder_;
};

}  // namespace corvane
