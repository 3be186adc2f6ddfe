// How the tunnel tells a genuine end of a destination's stream from a dying
// carrier. Through ssh both look the same: when the helper or the SSH
// connection dies, ssh ends each forwarded stream the way a normal close
// does. So a client that wants to know names its connection in the user
// name of the session's credentials (kSessionUser, ':', a number), and the
// helper, once the destination has ended its stream by itself and every byte
// of it went to the client, writes a line on its standard output (which
// travels back through ssh):
//
//   END <number> <bytes relayed to the client>
//
// An end whose notice came and whose byte count the client received whole
// is the destination's; anything else is left to the loss of the carrier,
// which shows itself soon after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::socks5 {

// The longest notice line, its line end included.
inline constexpr size_t kMaxEndNoticeLine = 48;

// kSessionUser with the connection's number.
std::string session_user_for(uint64_t connection);

// A user name the helper accepts: kSessionUser alone (no notices) or with a
// number; nothing for any other name.
struct SessionUser {
    std::optional<uint64_t> connection;
};
std::optional<SessionUser> parse_session_user(std::string_view username);

struct EndNotice {
    uint64_t connection = 0;
    uint64_t bytes = 0;
};
// The line, with its line end.
std::string format_end_notice(const EndNotice& notice);
// One line without its line end; nothing for anything else.
std::optional<EndNotice> parse_end_notice(std::string_view line);

}  // namespace corvane::socks5
