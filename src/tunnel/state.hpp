// The state file of a running tunnel ("state.json" in the state directory):
// which process runs it, on which TUN, since when, and the DNS change it
// made. `status` and `down` read it from another shell; it also lets a
// later command undo the DNS change of a process that died.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "host/dns.hpp"
#include "host/kill_switch.hpp"
#include "host/routes.hpp"

namespace corvane {

struct State {
    int32_t pid = 0;
    std::string tun;
    uint64_t started = 0;  // seconds since the Unix epoch
    std::optional<DnsState> dns;
    // Routes added outside the TUN (bypass, IPv6 block, kill switch), which
    // outlive a crash; absent in records of older versions.
    std::vector<OwnedRoute> routes;
    // The kill switch's nftables table; absent in records of older versions
    // (whose kill switch was blackhole routes) and without the kill switch.
    std::optional<KillSwitchRecord> kill_switch;
    // The uid of the user who started the tunnel (the sudo user, or root);
    // absent in records of older versions, which only root may stop.
    std::optional<uint32_t> owner_uid;

    friend bool operator==(const State&, const State&) = default;
};

// The record of this process: its pid, `tun`, the current time, `dns` and
// the user who started it.
State make_state(const std::string& tun, const std::optional<DnsState>& dns);

std::filesystem::path state_file_path(const std::filesystem::path& state_dir);

// The file's bytes for `state`: two-space pretty print, members in order, no
// final line feed. Throws "path contains invalid UTF-8 characters".
std::string encode_state(const State& state);
// Parses the file's text; throws on anything that is not a State.
State decode_state(const std::string& text);

// As root: refuses a state directory that anyone but root could change.
// Every component of its path (through symbolic links, which must be root's)
// must be owned by root and not writable by group or others; a sticky
// directory such as /tmp may only be a parent. Components that do not exist
// yet are created by root later. Nothing is checked when not root.
void check_state_dir(const std::filesystem::path& state_dir);

// Throws unless the DNS record restores from the state directory's own
// resolver backup (a record naming another file would have root copy it).
void check_own_backup(const State& state, const std::filesystem::path& state_dir);

// Nothing when the file does not exist; throws "read {}" / "parse {}". A
// symbolic link at the file is not followed (reading it fails).
std::optional<State> read_state(const std::filesystem::path& state_dir);
// Creates the directory and replaces the file (a new file renamed into
// place; a symbolic link there is replaced, not followed); throws "create
// {}", "serialize state" or "write {}".
void write_state(const std::filesystem::path& state_dir, const State& state);
// Deletes the file; every failure is ignored.
void remove_state_file(const std::filesystem::path& state_dir) noexcept;

// Whether `pid` is a live instance of this program: it exists (signal 0
// succeeds or is refused with EPERM) and, where /proc lets us look, its
// executable is named "corvane" (or like the running executable). A pid
// that was reused by another program, a zombie and a pid of 0 or below are
// not alive.
bool pid_alive(pid_t pid);

// Undoes the DNS change recorded by a process that is no longer running, as
// `down` would; a failure is logged and ignored. Called by `up` before it
// deletes a stale state file, so the resolver backup it points to is put
// back before a new change overwrites it.
void restore_stale_dns(const State& state) noexcept;

// Removes the routes and restores the DNS change of a record whose process
// is gone, then deletes the file; failures are logged.
void clear_stale_record(const std::filesystem::path& state_dir, const State& state) noexcept;

// Removes the ssh control directories of a process that is gone (named
// after its pid, under /run/corvane and the invoking user's fallback root).
void remove_control_dirs(pid_t pid) noexcept;

// Removes what an atomic write killed half-way leaves in the state
// directory of a process that is gone: "state.json.XXXXXX" and the like,
// the temporaries of the files this program writes there.
void remove_write_leftovers(const std::filesystem::path& state_dir) noexcept;

// The state-file step that opens `up`: checks the directory, throws
// "already running (pid {}, tun {})" for a live instance; a stale record
// gets its routes removed and its DNS restored, and is deleted.
void check_no_running_instance(const std::filesystem::path& state_dir);

// Throws unless the user who runs `down` may stop the tunnel of `state`:
// root, the tunnel's owner, or (`config` loaded from a profile, whose rules
// of use let the caller stop it) a user the profile allows.
void check_may_stop(const Config& config, const State& state);

// The `status` and `down` commands, writing their results to `out`.
boost::asio::awaitable<void> status_command(const Config& config, std::FILE* out);
boost::asio::awaitable<void> down_command(const Config& config, std::FILE* out);

}  // namespace corvane
