// One client connection of the helper's SOCKS5 server (socks_server.cpp),
// apart from the process around it (listener, standard input, descriptor
// limit), so that tests run the server's own code in-process with limits of
// their choosing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/addr.hpp"

namespace corvane::helper {

class EndNotices;

struct SocksLimits {
    // A CONNECT to a host that neither answers nor refuses fails with
    // "TTL expired" after this long.
    std::chrono::milliseconds connect = std::chrono::seconds(10);
    // The greeting and the authentication must be complete within this long
    // of the accept: any account of the server can reach the loopback port,
    // and a connection that says nothing must not hold a descriptor.
    std::chrono::milliseconds handshake = std::chrono::seconds(5);
    // At most this many connections between accept and authentication; the
    // oldest of them is closed for a new one (the tunnel's own connections
    // send their whole handshake in their first flight and are through at
    // once, so a flood of silent ones cannot keep them out).
    size_t max_unauthenticated = 64;
    // Once the client has ended its side (sshd closes the socket when the
    // SSH channel ends), the other direction must carry something at least
    // this often, or the connection is closed; the same bound, as TCP
    // keepalive, ends a connection whose peer vanished without a word. With
    // the time the end takes through ssh (up to 2 s for thousands at once),
    // such a relay is gone within 10 s.
    std::chrono::milliseconds gone = std::chrono::seconds(8);
    // Connections whose far end belongs to another account of the server
    // (not ours, not root) are closed at once: sshd forwards the tunnel's as
    // our own account.
    bool own_account_only = true;
    // The connections come from a listener with TCP_NODELAY and the
    // keepalive of `gone` set, which Linux copies to each accepted socket:
    // they are not set again on each connection.
    bool client_options_from_listener = false;
};

// Sets on a listening socket what each connection of `serve` needs (see
// client_options_from_listener).
void set_client_options(boost::asio::ip::tcp::acceptor& listener, const SocksLimits& limits);

// The connections that have not authenticated yet, shared by all of them
// (they run on the threads of the pool).
class HandshakeSlots {
public:
    explicit HandshakeSlots(size_t limit) : limit_(limit) {}
    // Takes a slot; when all are held, the oldest holder's `close` is called
    // (from this thread: it must post to the holder's own executor).
    uint64_t take(std::function<void()> close);
    // Gives the slot back (after authentication, or at the end).
    void release(uint64_t id);
    size_t held();

private:
    std::mutex mu_;  // guards the members below
    size_t limit_;
    uint64_t next_ = 0;
    std::map<uint64_t, std::function<void()>> held_;  // by age: the oldest first
};

// The SOCKS5 exchange (with `secret`: username/password authentication),
// the connect, then the relay until both directions end. Every failure is
// logged at debug level and ends the connection; nothing is thrown. With
// `slots`, the connection holds one of them until it has authenticated.
// `local`: the listener's address, which is the connection's own (else it
// is asked of the socket). `notices`: where a destination's own end of its
// stream is announced, for a client that gave its connection a number.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client, SocketAddr peer,
                                   std::shared_ptr<const std::optional<std::string>> secret, SocksLimits limits = {},
                                   std::shared_ptr<HandshakeSlots> slots = nullptr,
                                   std::optional<SocketAddr> local = std::nullopt,
                                   EndNotices* notices = nullptr);

}  // namespace corvane::helper
