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

}  // namespace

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
    const auto& known = known_setting_names();
    for (char** e = env ? env : environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (name.substr(0, kPrefix.size()) != kPrefix) continue;
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        std::string_view best;
        size_t best_distance = kMaxSuggestionDistance + 1;
        for (std::string_view k : known) {
            size_t d = edit_distance(name, k);
            if (d < best_distance) {
                best = k;
                best_distance = d;
            }
        }
        if (best.empty()) out.push_back(fmt::format("unknown setting {} is ignored", name));
        else out.push_back(fmt::format("unknown setting {} is ignored; did you mean {}?", name, best));
    }
    return out;
}

}  // namespace corvane
