#include "host/tun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"

namespace corvane {

TunDevice& TunDevice::operator=(TunDevice&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(o.fd, -1);
        name = std::move(o.name);
        mtu = o.mtu;
        vnet_hdr = o.vnet_hdr;
        for (int q : more_queues) ::close(q);
        more_queues = std::exchange(o.more_queues, {});
    }
    return *this;
}

TunDevice::~TunDevice() {
    if (fd >= 0) ::close(fd);
    for (int q : more_queues) ::close(q);
}

std::vector<int> TunDevice::release_queues() {
    std::vector<int> all;
    if (fd >= 0) all.push_back(std::exchange(fd, -1));
    for (int q : std::exchange(more_queues, {})) all.push_back(q);
    return all;
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

ifreq named(const std::string& name) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ifr;
}

void set_v4(int sock, const std::string& name, unsigned long request, uint32_t addr, const char* what) {
    ifreq ifr = named(name);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    if (ioctl(sock, request, &ifr) < 0) throw_errno(what);
}

// One queue of the interface `name` (made by the first): the offloads, the
// virtio-net header's size included, are set per queue.
void open_queue(Fd& dev, ifreq& ifr, const std::string& name, bool offload, bool multi) {
    dev.fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (dev.fd < 0) throw_errno("open /dev/net/tun");
    ifr = named(name);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0) | (multi ? IFF_MULTI_QUEUE : 0);
    if (ioctl(dev.fd, TUNSETIFF, &ifr) < 0) throw_errno(multi ? "attach TUN queue" : "attach TUN interface");
    if (offload) {
        int hdr = 10;  // struct virtio_net_hdr
        if (ioctl(dev.fd, TUNSETVNETHDRSZ, &hdr) < 0) throw_errno("set virtio-net header size");
        unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        if (ioctl(dev.fd, TUNSETOFFLOAD, features) < 0) throw_errno("enable offloads");
    }
}

}  // namespace

TunDevice create_tun(const std::string& name, const IpNet& addr, uint16_t mtu, bool offload, unsigned queues) {
    try {
        if (name.empty() || name.size() >= IFNAMSIZ) throw Error(fmt::format("invalid interface name {:?}", name));
        if (!addr.is_v4()) throw Error("the TUN address must be IPv4");
        const bool multi = queues > 1;
        Fd dev;
        ifreq ifr{};
        open_queue(dev, ifr, name, offload, multi);
        std::string real(ifr.ifr_name);
        // Every queue names the interface the first one made.
        std::vector<Fd> more(multi ? queues - 1 : 0);
        for (Fd& q : more) {
            ifreq qr{};
            open_queue(q, qr, real, offload, true);
        }

        Fd sock;
        sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock.fd < 0) throw_errno("open configuration socket");
        set_v4(sock.fd, real, SIOCSIFADDR, addr.addr.to_v4().to_uint(), "set address");
        set_v4(sock.fd, real, SIOCSIFNETMASK, IpNet::v4_netmask(addr.prefix).to_uint(), "set netmask");
        ifreq m = named(real);
        m.ifr_mtu = mtu;
        if (ioctl(sock.fd, SIOCSIFMTU, &m) < 0) throw_errno("set MTU");
        ifreq f = named(real);
        if (ioctl(sock.fd, SIOCGIFFLAGS, &f) < 0) throw_errno("read interface flags");
        f.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (ioctl(sock.fd, SIOCSIFFLAGS, &f) < 0) throw_errno("bring interface up");

        // The read buffer follows the MTU the system reports.
        uint16_t real_mtu = 1500;
        ifreq r = named(real);
        if (ioctl(sock.fd, SIOCGIFMTU, &r) == 0 && r.ifr_mtu > 0 && r.ifr_mtu < 65536)
            real_mtu = static_cast<uint16_t>(r.ifr_mtu);
        TunDevice tun(std::exchange(dev.fd, -1), real, real_mtu);
        tun.vnet_hdr = offload;
        for (Fd& q : more) tun.more_queues.push_back(std::exchange(q.fd, -1));
        return tun;
    } catch (...) {
        rethrow_with_context("create TUN {}", name);
    }
}

// The tunnel's TUN: with checksum and segmentation offload, which lets the
// stack move up to 64 KiB per read and write (a several-fold saving on the
// packet path); a kernel that refuses the offload gets a plain TUN.
TunDevice create_tun(const TunSettings& settings) {
    try {
        return create_tun(settings.name, settings.addr, settings.mtu, true, settings.queues);
    } catch (const Error&) {
        return create_tun(settings.name, settings.addr, settings.mtu, false, settings.queues);
    }
}

}  // namespace corvane
