// The invoking user's ssh agent for the ssh children of a root process.
// sudo removes SSH_AUTH_SOCK unless its configuration keeps it:
//     Defaults!/usr/bin/corvane env_keep += "SSH_AUTH_SOCK"
// A socket that reaches root this way is still only a path that someone
// else chose: it is handed to ssh only when the socket and its directory
// belong to the invoking user (checked with lstat, no link followed).
#pragma once

#include <optional>
#include <string>

#include "config/user.hpp"
#include "core/process.hpp"

namespace corvane {

inline constexpr const char* kAgentSudoersLine = "Defaults!/usr/bin/corvane env_keep += \"SSH_AUTH_SOCK\"";

// Why `path` is not `user`'s agent socket; nothing when it is.
std::optional<std::string> agent_socket_refusal(const std::string& path, const InvokingUser& user);

// For a child that runs as `user` on behalf of root: keeps SSH_AUTH_SOCK
// when it passes agent_socket_refusal, else removes it (one WARN per
// process saying why).
void pass_agent_socket(Command& cmd, const InvokingUser& user);

// Root acting for a sudo user without an agent socket: the hint for
// ssh-check (nothing otherwise).
std::optional<std::string> agent_hint_under_sudo();

}  // namespace corvane
