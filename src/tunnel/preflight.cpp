#include "tunnel/preflight.hpp"

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "config/dotenv.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "ssh/session.hpp"

namespace corvane {

void check_running_as_root() {
    if (::geteuid() != 0)
        throw Error("up needs root: it creates a TUN device and changes routes and DNS; run it with sudo");
}

void check_tun_device(const std::filesystem::path& device) {
    // The TUN clone device: character device 10, 200.
    constexpr unsigned kTunMajor = 10, kTunMinor = 200;
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0)
        throw Error::format("{} is missing: the TUN driver is not loaded (load it with `modprobe tun`; in a "
                            "container, give it the device)",
                            device.string());
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != kTunMajor || minor(st.st_rdev) != kTunMinor)
        throw Error::format("{} is not the TUN device (character device {}, {}); recreate it or load the driver "
                            "with `modprobe tun`",
                            device.string(), kTunMajor, kTunMinor);
}

void check_identity_file(const Config& config) {
    if (!config.identity_file) return;
    auto fail = [&](const std::string& why) {
        throw Error::format("CORVANE_IDENTITY_FILE={}: {}; ssh would silently try other keys instead",
                            config.identity_file->string(), why);
    };
    // As root for a user, the file is opened as that user, as ssh will: what
    // only root can see is reported as the user sees it.
    if (::geteuid() == 0) {
        const InvokingUser& user = config.user;
        if (user.uid != 0) {
            try {
                ::close(open_as_user(*config.identity_file, user));
            } catch (...) {
                fail(Error::current().one_line());
            }
            return;
        }
    }
    struct stat st;
    if (::stat(config.identity_file->c_str(), &st) != 0) fail(errno_text(errno));
}

// tun_flags is one hexadecimal number and a line feed.
constexpr size_t kTunFlagsLimit = 64;

// What the kernel says about an existing interface: TUN devices have
// tun_flags in sysfs, IFF_PERSIST among them when nothing needs to hold
// them open for them to exist.
void check_tun_name_free(const std::string& name) {
    if (::if_nametoindex(name.c_str()) == 0) return;  // no such interface
    std::string flags_text;
    const std::string flags_path = "/sys/class/net/" + name + "/tun_flags";
    try {
        flags_text = read_file(flags_path, kTunFlagsLimit);
    } catch (...) {
        // Not readable: not a TUN device, as below.
    }
    if (flags_text.empty())
        throw Error::format("CORVANE_TUN_NAME={}: an interface of that name exists and is not a TUN device; "
                            "choose another name",
                            name);
    unsigned long flags = std::strtoul(flags_text.c_str(), nullptr, 16);
    if (!(flags & IFF_PERSIST) || (flags & IFF_TAP))
        throw Error::format("CORVANE_TUN_NAME={}: that TUN device is in use by another program; choose another name",
                            name);
}


boost::asio::awaitable<void> check_external_socks(const SocketAddr& proxy) {
    try {
        co_await ssh::probe_socks(proxy, std::nullopt);
    } catch (...) {
        rethrow_with_context("CORVANE_SOCKS={} does not answer as a SOCKS5 proxy; start it or fix the address",
                             proxy);
    }
}

}  // namespace corvane
