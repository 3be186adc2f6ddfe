#include "core/notify.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/error.hpp"
#include "core/log.hpp"

namespace corvane {

std::optional<NotifyAddress> parse_notify_socket(std::string_view value) {
    if (value.empty() || (value[0] != '/' && value[0] != '@')) return std::nullopt;
    NotifyAddress a;
    a.addr.sun_family = AF_UNIX;
    // A path needs its terminating zero inside sun_path; an abstract name
    // does not (its length is given by the address length alone).
    const bool abstract = value[0] == '@';
    if (value.size() + (abstract ? 0 : 1) > sizeof(a.addr.sun_path)) return std::nullopt;
    std::memcpy(a.addr.sun_path, value.data(), value.size());
    if (abstract) a.addr.sun_path[0] = '\0';
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 0 : 1));
    return a;
}

void notify_service_manager(std::string_view state) noexcept {
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (!value || !*value) return;
    auto addr = parse_notify_socket(value);
    if (!addr) {
        log::warn(log::kMain, "NOTIFY_SOCKET={}: not a socket path or @name; not notifying", value);
        return;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log::warn(log::kMain, "notify {}: {}", value, errno_text(errno));
        return;
    }
    ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&addr->addr), addr->len);
    if (n < 0) log::warn(log::kMain, "notify {}: {}", value, errno_text(errno));
    ::close(fd);
}

}  // namespace corvane
