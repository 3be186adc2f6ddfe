// The whole SSH side of a tunnel: bring-up (target, control directory,
// master, helper deployment, helper launch, local forward) and its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/addr.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "socks5/client.hpp"
#include "ssh/argv.hpp"
#include "ssh/deploy.hpp"
#include "ssh/master.hpp"

namespace corvane::ssh {

// The forward from a local port to the helper's port on the server's loopback.
// OpenSSH's forward invocation over a control socket may either keep running
// or hand the forward to the master and exit with status 0; in the second
// case `process` is empty and the forward lives (and ends) with the master.
struct Forward {
    std::optional<Child> process;
    bool handed_over = false;
    uint16_t local_port = 0;
    uint16_t helper_port = 0;
    SocketAddr endpoint;  // 127.0.0.1:local_port
};

class SshSession {
public:
    SshMaster master;
    // "helper socks" as a remote command; its stdin stays open, and its
    // stdout carries the end notices after its first line.
    Child helper;
    Forward forward;
    std::string remote_helper_path;
    SshTarget target;
    SocketAddr endpoint;  // the SOCKS5 endpoint, 127.0.0.1 and the forward's port
    SocksCredentials credentials;  // what the helper requires from every client
    SocketAddr helper_address;     // where the helper listens, on the server's loopback

    // The endpoint as TCP forwarding and ssh-check use it.
    SocksEndpoint socks() const { return SocksEndpoint{endpoint, credentials, true}; }

    SshSession() = default;
    SshSession(SshSession&& o) noexcept;
    SshSession& operator=(SshSession&& o) noexcept;
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;
    ~SshSession();  // discards unless shut down or discarded already

    const ControlDir& control_dir() const { return master.dir; }
    const std::filesystem::path& control_socket() const { return master.control_socket; }

    // Kills forward, helper and master, waits for them without blocking the
    // runtime, removes the control directory. Never fails.
    boost::asio::awaitable<void> shutdown();
    // The same without waiting: kills, removes the control directory.
    void discard();

    // Marks the session as owning its control directory (set by the bring-up
    // as soon as the directory exists).
    void arm() { armed_ = true; }

private:
    void kill_all();
    bool armed_ = false;
};

// The first child (master, then helper) that has ended, as an error
// ("master exited: exit status: 255"); nothing while both run.
std::optional<Error> check_children(SshSession& session);

// What a start of "helper socks" found: the running helper and the address
// it announced on its first line, or (`stale`) that the server's copy is not
// the local helper, with the server's architecture and digest.
struct HelperLaunch {
    Child helper;
    SocketAddr address;
    std::optional<ArchDigest> stale;
};

// Starts "helper socks" on the server, if its copy there is `local` (its
// SHA-256, on a server of its architectures), with the session's secret on
// its standard input.
boost::asio::awaitable<HelperLaunch> launch_helper(SshInvocation ssh, const std::filesystem::path& control_socket,
                                                   const std::string& remote_helper_path,
                                                   const SocksCredentials& credentials, const LocalHelper& local);
// Parses the helper's first output line into its listen address.
SocketAddr parse_listen_line(const std::string& line);

// The forward, proven by probe_socks with the credentials the helper expects
// (none: a helper started without a secret).
boost::asio::awaitable<Forward> start_forward(SshInvocation ssh, const std::filesystem::path& control_socket,
                                              uint16_t helper_port,
                                              std::optional<SocksCredentials> credentials = std::nullopt);
// A SOCKS5 greeting (and with credentials the authentication) through the
// endpoint, within 3 seconds.
boost::asio::awaitable<void> probe_socks(SocketAddr endpoint, std::optional<SocksCredentials> credentials);

// The whole bring-up: open_ssh_master, start_helper, start_session_forward.
boost::asio::awaitable<SshSession> start_ssh_session(SshInvocation ssh, HelperPaths helper);
// Target, control directory and master; the helper is not started yet.
boost::asio::awaitable<SshSession> open_ssh_master(SshInvocation ssh, HelperPaths helper);
// The helper's SOCKS5 server with the session's fresh secret, uploaded first
// when the server's copy is stale.
boost::asio::awaitable<void> start_helper(SshInvocation ssh, HelperPaths helper, SshSession& session);
// The forward to the started helper, proven with the session's secret.
boost::asio::awaitable<void> start_session_forward(SshInvocation ssh, SshSession& session);

}  // namespace corvane::ssh
