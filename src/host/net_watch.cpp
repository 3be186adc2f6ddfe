#include "host/net_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "core/error.hpp"

namespace corvane {

namespace {

std::optional<IpAddr> address_from(const rtattr* a, int family) {
    const size_t len = RTA_PAYLOAD(a);
    if (family == AF_INET && len == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), RTA_DATA(a), 4);
        return IpAddr(boost::asio::ip::address_v4(b));
    }
    if (family == AF_INET6 && len == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), RTA_DATA(a), 16);
        return IpAddr(boost::asio::ip::address_v6(b));
    }
    return std::nullopt;
}

void on_link(const nlmsghdr* h, unsigned ignore, NetChange& c) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    if (static_cast<unsigned>(ifi->ifi_index) == ignore) return;
    c.any = c.uplink = true;
}

void on_addr(const nlmsghdr* h, unsigned ignore, NetChange& c) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_index == ignore) return;
    c.any = true;
    if (h->nlmsg_type != RTM_DELADDR) return;
    // The kernel drops the routes through a removed IPv4 address without
    // telling: the default route may have gone with it.
    c.uplink = true;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
    std::optional<IpAddr> local, address;
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL) local = address_from(a, ifa->ifa_family);
        if (a->rta_type == IFA_ADDRESS) address = address_from(a, ifa->ifa_family);
    }
    if (local) c.addresses_gone.push_back(*local);
    else if (address) c.addresses_gone.push_back(*address);
}

void on_route(const nlmsghdr* h, unsigned ignore, NetChange& c) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_flags & RTM_F_CLONED) return;
    unsigned table = rt->rtm_table;
    unsigned oif = 0;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) std::memcpy(&oif, RTA_DATA(a), 4);
    }
    if (table == RT_TABLE_LOCAL) return;
    if (ignore != 0 && oif == ignore) return;
    c.any = true;
    if (rt->rtm_dst_len == 0 && rt->rtm_type == RTN_UNICAST) c.uplink = true;
}

}  // namespace

void NetChange::merge(const NetChange& o) {
    any = any || o.any;
    uplink = uplink || o.uplink;
    addresses_gone.insert(addresses_gone.end(), o.addresses_gone.begin(), o.addresses_gone.end());
}

// NLMSG_OK compares the header's unsigned length with the signed count the
// macros take, which clang reports. The count stays signed: NLMSG_NEXT takes
// it below zero after a last message shorter than its alignment, and that
// ends the loop where an unsigned count would wrap and read on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
void parse_netlink_messages(const void* data, size_t len, unsigned ignore_index, NetChange& change) {
    auto* h = static_cast<const nlmsghdr*>(data);
    int left = static_cast<int>(len);
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        switch (h->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK: on_link(h, ignore_index, change); break;
            case RTM_NEWADDR:
            case RTM_DELADDR: on_addr(h, ignore_index, change); break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE: on_route(h, ignore_index, change); break;
            default: break;
        }
    }
}
#pragma GCC diagnostic pop

NetWatch::NetWatch(const std::string& ignore_dev) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) throw_errno("open rtnetlink socket");
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw_errno("bind rtnetlink socket", e);
    }
    ignore_index_ = ignore_dev.empty() ? 0 : ::if_nametoindex(ignore_dev.c_str());
}

NetWatch::~NetWatch() {
    if (fd_ >= 0) ::close(fd_);
}

NetChange NetWatch::take() {
    NetChange c;
    alignas(nlmsghdr) char buf[16384];
    for (int reads = 0; reads < 256; ++reads) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                c.any = c.uplink = true;
                continue;
            }
            break;  // EAGAIN: nothing more for now
        }
        if (n == 0) break;
        parse_netlink_messages(buf, static_cast<size_t>(n), ignore_index_, c);
    }
    return c;
}

}  // namespace corvane
