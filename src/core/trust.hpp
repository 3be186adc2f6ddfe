// Directories and files that a root process may trust: ones that only root
// can change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// As root: throws unless every directory of the path of `dir` (through
// symbolic links, which must be root's) is owned by root and not writable
// by group or others; a sticky directory such as /tmp may only be a parent.
// Components that do not exist yet are left to be created by root. `what`
// names the directory in the message ("state directory"). Nothing is
// checked when not root.
void check_root_owned_dir(const std::filesystem::path& dir, std::string_view what);

// Why a root process must not take the file open at `fd` for one of root's
// own (a phrase that follows "a file", such as "owned by uid 1000" or "on a
// file system mounted nosuid"); nothing when it may. Root's
// file is owned by root and not writable by group or others, every
// directory of its real path passes check_root_owned_dir's rule, and its
// file system is not mounted nosuid or nodev and is not FUSE: on such a
// mount (a user's stick, an image, a FUSE server of theirs) the owner an
// inode shows is the user's choice.
std::optional<std::string> untrusted_file_reason(int fd);

}  // namespace corvane
