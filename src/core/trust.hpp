// Directories that a root process may trust: ones that only root can change.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane {

// As root: throws unless every directory of the path of `dir` (through
// symbolic links, which must be root's) is owned by root and not writable
// by group or others; a sticky directory such as /tmp may only be a parent.
// Components that do not exist yet are left to be created by root. `what`
// names the directory in the message ("state directory"). Nothing is
// checked when not root.
void check_root_owned_dir(const std::filesystem::path& dir, std::string_view what);

}  // namespace corvane
