// Changes of the host's network, heard from rtnetlink (links, addresses and
// routes of both families). The socket is read without blocking whenever
// the caller looks; nothing runs in between.
#pragma once

#include <string>
#include <vector>

#include "core/addr.hpp"

namespace corvane {

struct NetChange {
    // Any link, address or route changed (outside the ignored device).
    bool any = false;
    // A link went up or down or away, an address went, or a default route
    // changed: the way out may be another now.
    bool uplink = false;
    // Addresses the host no longer has.
    std::vector<IpAddr> addresses_gone;

    void merge(const NetChange& o);
};

class NetWatch {
public:
    // Listens from now on; `ignore_dev` (the TUN) and its routes are left
    // out. Throws when the socket cannot be opened.
    explicit NetWatch(const std::string& ignore_dev);
    NetWatch(const NetWatch&) = delete;
    NetWatch& operator=(const NetWatch&) = delete;
    ~NetWatch();

    // What changed since the last call (nothing when nothing did). Missed
    // messages (the socket's buffer overran) count as every kind of change.
    NetChange take();
    // The socket, readable while a message waits (to be awaited; read only
    // through take()).
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    unsigned ignore_index_ = 0;
};

// Reads rtnetlink messages from `data` into `change`; for NetWatch and its
// tests.
void parse_netlink_messages(const void* data, size_t len, unsigned ignore_index, NetChange& change);

}  // namespace corvane
