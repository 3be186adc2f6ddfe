// Profiles: `--profile NAME` reads NAME.env from the profile directory
// (/etc/corvane) instead of searching for a .env file, and keeps its state
// in a directory of its own (/run/corvane/NAME), so that several profiles
// run side by side and `status`/`down --profile NAME` find the right one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace corvane {

inline constexpr const char* kProfileDir = "/etc/corvane";
inline constexpr const char* kProfileStateRoot = "/run/corvane";
inline constexpr const char* kProfileSuffix = ".env";
// Long enough for any sensible name, short enough that a systemd instance
// name and the state directory path stay well within their limits.
inline constexpr size_t kMaxProfileName = 64;

// The directory holding the profiles: CORVANE_PROFILE_DIR from the real
// environment (never from a .env file, which is the profile itself), else
// /etc/corvane.
std::filesystem::path profile_dir();

// Throws unless `name` is a letter followed by letters, digits, "_", "-" or
// ".", at most kMaxProfileName bytes: it cannot leave the directory, start
// an option, or look like the numeric per-process directories that share
// /run/corvane.
void check_profile_name(std::string_view name);

// The names of the profiles in `dir` (files NAME.env with a valid NAME),
// sorted; empty when the directory cannot be read.
std::vector<std::string> list_profiles(const std::filesystem::path& dir);

// The file of profile `name` in profile_dir(). Throws for an invalid name;
// when running as root, for a directory that root should not trust
// (check_root_owned_dir); and for a profile that does not exist, with the
// list of those that do.
std::filesystem::path profile_env_file(std::string_view name);

// Who may use a profile when root runs it on behalf of someone (sudo,
// pkexec): the profile's own CORVANE_ALLOWED_USERS (user names and @groups,
// separated by commas or white space; default nobody), its CORVANE_RUN_AS
// account, and root. Throws for a malformed list.
struct ProfileRules {
    std::optional<std::string> run_as;        // CORVANE_RUN_AS as it stands after loading
    std::optional<std::string> allowed_users; // CORVANE_ALLOWED_USERS from the profile file itself
};

// Throws unless `caller` may `use` profile `name` under `rules`: root
// (uid 0) may do anything; anyone else must be allowed (connect and stop),
// may use a CORVANE_RUN_AS only when it names their own account (connect),
// and may not retarget the profile (`retargeted`: --host or --socks given).
void check_profile_use(std::string_view name, const ProfileRules& rules, const InvokingUser& caller,
                       ProfileUse use, bool retargeted);

// The default state directory of profile `name`.
std::filesystem::path profile_state_dir(std::string_view name);

}  // namespace corvane
