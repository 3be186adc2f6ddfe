#pragma once

#include <optional>

#include "core/error.hpp"
#include "ssh/session.hpp"

namespace corvane {

// Nothing when the ssh master and the helper still run; otherwise the error
// that names the one that ended ("master exited: exit status: 255").
std::optional<Error> check_children(ssh::SshSession& session);

}  // namespace corvane
