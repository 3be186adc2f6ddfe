// Text helpers for the outside commands that change the host (ip,
// resolvectl): their output decoded for messages, argument vectors joined.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// `bytes` decoded as UTF-8, each invalid sequence replaced by U+FFFD, with
// white space removed at both ends: how a command's standard error appears
// inside our messages.
std::string decode_trimmed(std::string_view bytes);

// The arguments joined with single spaces.
std::string join_args(const std::vector<std::string>& args);

}  // namespace corvane
