// Child identity and local paths: how ssh children run as the invoking user,
// the private control directory, the executable deployed as the helper and
// free local ports.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/helpers.hpp"
#include "config/user.hpp"
#include "core/addr.hpp"
#include "core/process.hpp"

namespace corvane {

// Prepares a not-yet-started child to run as the invoking user `user` (uid,
// gid, no supplementary groups, HOME/USER/LOGNAME, XDG_RUNTIME_DIR when
// present) when this process is root acting for someone else; otherwise
// unchanged.
void run_as_invoking_user(Command& cmd, const InvokingUser& user);

// Whether the invoking user's ~/.ssh (or, without one, the home itself)
// lies on a read-only mount, as ProtectHome=read-only of the systemd unit
// makes it: ssh can then record no host key in known_hosts.
bool user_ssh_dir_read_only(const InvokingUser& user);

// A directory private to this process that holds the ssh control socket.
struct ControlDir {
    std::filesystem::path path;
    std::filesystem::path socket() const { return path / "control"; }
};

// `session` numbers the SSH sessions of one process: the first directory is
// named after the process, later ones (reconnects, further connections) get
// the number after it, so that a new session never meets the socket of
// another. The directory belongs to the invoking user `user`.
ControlDir create_control_dir(const InvokingUser& user, unsigned session = 0);
// The helper for servers of client_arch: `helper_bin` (CORVANE_HELPER_BIN)
// when set, else the static build beside this one, else the running
// executable.
std::filesystem::path locate_local_helper(const std::optional<std::filesystem::path>& helper_bin);
// The statically linked build that locate_local_helper prefers for the
// executable `exe`: /a/build/release/corvane gives
// /a/build/{client_arch}-unknown-linux-musl/release/corvane (absent when
// `exe` has no grandparent directory). Existence is not tested.
std::optional<std::filesystem::path> static_build_beside(const std::filesystem::path& exe);
SocketAddr pick_local_port();

}  // namespace corvane
