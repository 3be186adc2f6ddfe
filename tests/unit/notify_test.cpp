// Service-manager notification: the datagram reaches a socket named by a
// path and by an abstract "@" name; other values send nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/notify.hpp"

using namespace corvane;

namespace {

// A datagram socket bound to `value` (as NOTIFY_SOCKET spells it).
struct Receiver {
    int fd = -1;
    explicit Receiver(const std::string& value) {
        auto a = parse_notify_socket(value);
        EXPECT_TRUE(a);
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a->addr), a->len), 0) << value;
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Receiver() { ::close(fd); }
    std::string receive() {
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
    }
};

}  // namespace

TEST(Notify, PathAndAbstractSockets) {
    char tmpl[] = "/tmp/corvane-notify-test-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    const std::string path = (dir / "notify").string();
    const std::string abstract = "@corvane-notify-test-" + std::to_string(getpid());
    for (const std::string& value : {path, abstract}) {
        SCOPED_TRACE(value);
        Receiver r(value);
        setenv("NOTIFY_SOCKET", value.c_str(), 1);
        notify_service_manager(kNotifyReady);
        notify_service_manager(kNotifyStopping);
        EXPECT_EQ(r.receive(), "READY=1");
        EXPECT_EQ(r.receive(), "STOPPING=1");
    }
    unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove_all(dir);
}

TEST(Notify, Addresses) {
    EXPECT_FALSE(parse_notify_socket(""));
    EXPECT_FALSE(parse_notify_socket("relative/path"));
    EXPECT_FALSE(parse_notify_socket("vsock:2:1234"));
    // sun_path holds 108 bytes: a path needs one for its terminating zero.
    EXPECT_TRUE(parse_notify_socket("/" + std::string(106, 'a')));
    EXPECT_FALSE(parse_notify_socket("/" + std::string(107, 'a')));
    EXPECT_TRUE(parse_notify_socket("@" + std::string(107, 'a')));
    auto a = parse_notify_socket("@x");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->addr.sun_path[0], '\0');
    EXPECT_EQ(a->len, offsetof(sockaddr_un, sun_path) + 2);
}
