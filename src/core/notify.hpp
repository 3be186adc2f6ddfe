// Readiness notification for a service manager (systemd's Type=notify).
//
// The protocol is one datagram of "KEY=VALUE" lines sent to the Unix socket
// named by NOTIFY_SOCKET: a path, or an abstract-namespace name written with
// a leading "@". Without NOTIFY_SOCKET (not started by a service manager)
// nothing is sent. No library is needed for this, and none is linked into
// the static executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

namespace corvane {

inline constexpr std::string_view kNotifyReady = "READY=1";
inline constexpr std::string_view kNotifyStopping = "STOPPING=1";

// The socket address that NOTIFY_SOCKET's value names, with its length;
// absent for an empty value, a kind other than a path or "@" name, or a name
// too long for sun_path.
struct NotifyAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};
std::optional<NotifyAddress> parse_notify_socket(std::string_view value);

// Sends `state` to the service manager, if there is one. A failure is logged
// at WARN and otherwise ignored: the tunnel works the same without it.
void notify_service_manager(std::string_view state) noexcept;

}  // namespace corvane
