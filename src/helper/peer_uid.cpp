#include "helper/peer_uid.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace corvane::helper {

namespace {

void put_addr(__be32 out[4], const boost::asio::ip::address& a) {
    std::memset(out, 0, 4 * sizeof(__be32));
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), b.size());
    } else {
        auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), b.size());
    }
}

// The thread's socket-diagnostics socket, opened on first use and kept: a
// connection's question then costs two system calls instead of five.
thread_local int diag_fd = -1;

int diag_socket() {  // -1 when none can be opened
    if (diag_fd >= 0) return diag_fd;
    diag_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag_fd < 0) return -1;
    // The kernel answers at once; the limit only guards against the unforeseen.
    timeval limit{0, 200000};
    ::setsockopt(diag_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return diag_fd;
}

// After a question without its answer: a late answer must never be taken
// for the next question's.
void close_diag_socket() {
    ::close(diag_fd);
    diag_fd = -1;
}

}  // namespace

std::optional<uint32_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                          const boost::asio::ip::tcp::endpoint& peer) {
    if (local.address().is_v4() != peer.address().is_v4()) return std::nullopt;
    const int fd = diag_socket();
    if (fd < 0) return std::nullopt;
    thread_local uint32_t seq = 0;

    struct {
        nlmsghdr nh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nh.nlmsg_len = sizeof msg;
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nh.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its addresses
    msg.nh.nlmsg_seq = ++seq;
    msg.req.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // The peer's socket: its source is the peer's address, its destination ours.
    msg.req.id.idiag_sport = htons(peer.port());
    msg.req.id.idiag_dport = htons(local.port());
    put_addr(msg.req.id.idiag_src, peer.address());
    put_addr(msg.req.id.idiag_dst, local.address());
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uint32_t> uid;
    bool answered = false;  // one answer (the socket's, or an error) was read
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof msg)) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            auto* nh = reinterpret_cast<nlmsghdr*>(buf);
            if (NLMSG_OK(nh, static_cast<size_t>(n)) && nh->nlmsg_seq == msg.nh.nlmsg_seq) {
                answered = true;
                if (nh->nlmsg_type == SOCK_DIAG_BY_FAMILY && nh->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    uid = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(nh))->idiag_uid;
            }
        }
    }
    if (!answered) close_diag_socket();
    return uid;
}

}  // namespace corvane::helper
