/*
 * Words are scanned once and returned bare if every character is harmless; otherwise they are
 * wrapped in single quotes.
 */
#include "ssh/text.hpp"

namespace corvane::ssh {

static bool shell_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

std::string sh_quote(std::string_view word) {
    // An empty word must become '' or the shell would drop the argument.
    bool safe = !word.empty();
    for (char c : word) safe = safe && shell_safe(c);
    if (safe) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

std::string sh_quote_path(std::string_view path) {
    constexpr std::string_view kHome = "~/";
    if (!path.starts_with(kHome)) return sh_quote(path);
    path.remove_prefix(kHome.size());
    return std::string(kHome) + (path.empty() ? "" : sh_quote(path));
}

}  // namespace corvane::ssh
