#include "config/profile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/trust.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'; }

bool valid_profile_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxProfileName && is_ascii_letter(name[0]) &&
           std::all_of(name.begin(), name.end(), is_name_char);
}

std::string profiles_hint(const fs::path& dir) {
    auto names = list_profiles(dir);
    if (names.empty()) return fmt::format("there are no profiles in {}", dir.string());
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return "profiles: " + list;
}

}  // namespace

fs::path profile_dir() {
    if (auto v = env_value("CORVANE_PROFILE_DIR")) return *v;
    return kProfileDir;
}

void check_profile_name(std::string_view name) {
    if (!valid_profile_name(name))
        throw Error::format(
            "invalid profile name {:?}: use a letter, then letters, digits, '_', '-' or '.' (at most {} bytes)",
            name, kMaxProfileName);
}

std::vector<std::string> list_profiles(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (!file.ends_with(kProfileSuffix)) continue;
        std::string name = file.substr(0, file.size() - std::string_view(kProfileSuffix).size());
        if (valid_profile_name(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

fs::path profile_env_file(std::string_view name) {
    check_profile_name(name);
    const fs::path dir = profile_dir();
    // Root reads a profile and runs what it says: only root may be able to
    // change the directory it comes from.
    check_root_owned_dir(dir, "profile directory");
    fs::path file = dir / (std::string(name) + kProfileSuffix);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
        throw Error::format("unknown profile {} (no {}); {}", name, file.string(), profiles_hint(dir));
    return file;
}

fs::path profile_state_dir(std::string_view name) { return fs::path(kProfileStateRoot) / std::string(name); }

}  // namespace corvane
