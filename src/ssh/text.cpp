#include "ssh/text.hpp"

namespace corvane::ssh {

static bool shell_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

std::string sh_quote(std::string_view word) {
    bool safe = !word.empty();
    for (char c : word) safe = safe && shell_safe(c);
    if (safe) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

}  // namespace corvane::ssh
