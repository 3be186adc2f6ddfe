// The time limits of core, under the names the SSH side has always used.
#pragma once

#include "core/timeout.hpp"

namespace corvane::ssh {
using corvane::with_timeout;
}  // namespace corvane::ssh
