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

namespace {

std::vector<std::string> split_user_list(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    auto sep = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; };
    while (i < text.size()) {
        while (i < text.size() && sep(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !sep(text[i])) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

bool in_group(const std::string& group, const InvokingUser& u) {
    auto g = find_group(group);
    if (!g) return false;
    return g->gid == u.gid || std::find(g->members.begin(), g->members.end(), u.name) != g->members.end();
}

}  // namespace

void check_profile_use(std::string_view name, const ProfileRules& rules, const InvokingUser& caller,
                       ProfileUse use, bool retargeted) {
    std::vector<std::string> allowed;
    if (rules.allowed_users) {
        allowed = split_user_list(*rules.allowed_users);
        for (const auto& a : allowed)
            if (a == "@")
                throw Error::format("profile {}: CORVANE_ALLOWED_USERS={}: \"@\" needs a group name", name,
                                    *rules.allowed_users);
    }
    if (caller.uid == 0) return;
    const bool is_run_as = rules.run_as && *rules.run_as == caller.name;
    if (use == ProfileUse::query) return;
    bool ok = is_run_as;
    for (const auto& a : allowed) {
        if (ok) break;
        ok = a.starts_with('@') ? in_group(a.substr(1), caller) : a == caller.name;
    }
    if (!ok) {
        std::string who = "root";
        if (rules.run_as) who += ", " + *rules.run_as + " (its CORVANE_RUN_AS)";
        if (!allowed.empty()) who += " and those in its CORVANE_ALLOWED_USERS (" + *rules.allowed_users + ")";
        throw Error::format("profile {} may not be used by {}: only {} may use it through sudo", name, caller.name,
                            who);
    }
    if (use != ProfileUse::connect) return;
    if (rules.run_as && !is_run_as)
        throw Error::format("profile {} names CORVANE_RUN_AS={}: only root or {} may connect with it ({} may not "
                            "use another account's ssh keys)",
                            name, *rules.run_as, *rules.run_as, caller.name);
    if (retargeted)
        throw Error::format("profile {}: --host and --socks are for root only; the profile fixes where the tunnel "
                            "goes",
                            name);
}

fs::path profile_state_dir(std::string_view name) { return fs::path(kProfileStateRoot) / std::string(name); }

}  // namespace corvane
