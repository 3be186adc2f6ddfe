// Names in the environment that look like settings but are none: a typo
// such as CORVANE_MOD=split would otherwise be ignored without a word and
// give a full tunnel.
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/variables.hpp"

extern char** environ;

namespace corvane {

namespace {

constexpr std::string_view kPrefix = "CORVANE_";

// Suggestions further away than this many edits would be guesses.
constexpr size_t kMaxSuggestionDistance = 3;

// Levenshtein distance: insertions, deletions and substitutions.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Unknown CORVANE_ names that a user's file gave a root process, which
// skips them instead of setting them: remembered for the hints below.
std::vector<std::string>& noted_from_files() {
    static std::vector<std::string> names;
    return names;
}

// The known name closest to `name` within kMaxSuggestionDistance edits.
std::string_view closest_known(std::string_view name) {
    std::string_view best;
    size_t best_distance = kMaxSuggestionDistance + 1;
    for (std::string_view k : known_setting_names()) {
        size_t d = edit_distance(name, k);
        if (d < best_distance) {
            best = k;
            best_distance = d;
        }
    }
    return best;
}

bool is_unknown_setting(std::string_view name) {
    const auto& known = known_setting_names();
    return name.substr(0, kPrefix.size()) == kPrefix && std::find(known.begin(), known.end(), name) == known.end();
}

// Unknown CORVANE_ names of the environment, then those noted from files.
std::vector<std::string> unknown_names(char** env) {
    std::vector<std::string> out;
    for (char** e = env ? env : environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (is_unknown_setting(name)) out.emplace_back(name);
    }
    for (const auto& n : noted_from_files())
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    return out;
}

}  // namespace

std::string unknown_setting_warning(std::string_view name) {
    std::string_view best = closest_known(name);
    if (best.empty()) return fmt::format("unknown setting {} is ignored", name);
    return fmt::format("unknown setting {} is ignored; did you mean {}?", name, best);
}

bool note_unknown_setting(std::string_view name) {
    if (!is_unknown_setting(name)) return false;
    auto& noted = noted_from_files();
    if (std::find(noted.begin(), noted.end(), name) == noted.end()) noted.emplace_back(name);
    return true;
}

std::optional<std::string> misspelling_of(std::string_view known, char** env) {
    for (const std::string& n : unknown_names(env))
        if (closest_known(n) == known) return n;
    return std::nullopt;
}

// The CORVANE_ rows of the one table of documented variables.
const std::vector<std::string_view>& known_setting_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& v : configuration_variables())
            if (v.name.starts_with(kPrefix)) out.push_back(v.name);
        return out;
    }();
    return names;
}

std::vector<std::string> unknown_setting_warnings(char** env) {
    std::vector<std::string> out;
    for (char** e = env ? env : environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (is_unknown_setting(name)) out.push_back(unknown_setting_warning(name));
    }
    return out;
}

}  // namespace corvane
