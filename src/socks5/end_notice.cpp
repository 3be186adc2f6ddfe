#include "socks5/end_notice.hpp"

#include <charconv>

#include <fmt/format.h>

#include "socks5/client.hpp"

namespace corvane::socks5 {

namespace {

// A decimal number of at most 20 digits without sign or leading zeros (but
// "0"), the whole of `s`.
std::optional<uint64_t> parse_number(std::string_view s) {
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

constexpr std::string_view kEndWord = "END ";

}  // namespace

std::string session_user_for(uint64_t connection) { return fmt::format("{}:{}", kSessionUser, connection); }

std::optional<SessionUser> parse_session_user(std::string_view username) {
    const std::string_view user = kSessionUser;
    if (username == user) return SessionUser{};
    if (username.size() <= user.size() + 1 || username.substr(0, user.size()) != user || username[user.size()] != ':')
        return std::nullopt;
    auto n = parse_number(username.substr(user.size() + 1));
    if (!n) return std::nullopt;
    return SessionUser{*n};
}

std::string format_end_notice(const EndNotice& notice) {
    return fmt::format("END {} {}\n", notice.connection, notice.bytes);
}

std::optional<EndNotice> parse_end_notice(std::string_view line) {
    if (line.size() >= kMaxEndNoticeLine || line.substr(0, kEndWord.size()) != kEndWord) return std::nullopt;
    line.remove_prefix(kEndWord.size());
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto connection = parse_number(line.substr(0, space));
    auto bytes = parse_number(line.substr(space + 1));
    if (!connection || !bytes) return std::nullopt;
    return EndNotice{*connection, *bytes};
}

}  // namespace corvane::socks5
