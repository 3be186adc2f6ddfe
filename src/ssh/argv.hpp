// Every invocation of the ssh program, built in one place. Each builder
// returns a Command with its standard streams set (as listed beside it:
// stdin / stdout / stderr; callers do not set them again) and already
// prepared to run as the invoking user.
//
// Connection options, in this order: "-p PORT" when set, "-i FILE" when set,
// then every word of the extra ssh arguments; the destination follows them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/user.hpp"
#include "core/process.hpp"
#include "ssh/master.hpp"

namespace corvane::ssh {

using std::filesystem::path;

// What the builders use of the configuration, and nothing else: the
// program, where and how to connect, who ssh runs as, and the settings that
// shape a command line. Made once from the client's settings by the tunnel
// layer (ssh_invocation in tunnel/settings.hpp). The coroutines of ssh/
// take it (and HelperPaths) by value: a caller may hand them one made on
// the spot and await them after that expression has ended.
struct SshInvocation {
    std::string program = "ssh";
    std::string host;
    std::optional<uint16_t> port;
    std::optional<path> identity_file;
    std::vector<std::string> extra_args;
    // The invoking user, whom every ssh child runs as (run_as_invoking_user).
    InvokingUser user;
    // The master's keepalive: a lost path must be noticed in time to rebuild
    // the SSH side (CORVANE_RECONNECT=on).
    bool reconnect = false;
    std::string helper_log_level = "info";  // CORVANE_LOG of the helpers
    uint32_t udp_max_flows = 4096;          // `helper udp --max-flows`
    uint32_t udp_streams = 2;               // `helper udp --streams`: the gateway streams of the tunnel
    // The user's ~/.ssh cannot be written (set by whoever starts the
    // master): the master is told not to try recording the further host
    // keys a server announces (UpdateHostKeys), which would only fail with
    // "Read-only file system" lines at every start.
    bool ssh_dir_read_only = false;
    // The master's ConnectTimeout, when the user's configuration sets none.
    std::optional<int> connect_timeout;
    // Options of the master placed before the connection options: ssh takes
    // the first value of an option, so these win over the user's own (set
    // when the master goes to a remembered address of the server).
    std::vector<std::string> destination_options;
};

std::vector<std::string> connection_options(const SshInvocation& ssh);

// ssh -G OPTIONS HOST                                 inherit / pipe / pipe
Command config_query_command(const SshInvocation& ssh);
// ssh -M -S SOCK -N -T -o ... [DESTINATION OPTIONS] OPTIONS [-o UpdateHostKeys=no] [-o ConnectTimeout=N] HOST
//                                                     inherit / null / pipe (StderrTail)
Command master_command(const SshInvocation& ssh, const path& socket);
// ssh -S SOCK -O check HOST                           inherit / pipe / pipe
Command master_check_command(const SshInvocation& ssh, const path& socket);
// ssh -S SOCK -T OPTIONS HOST TEXT                    null / pipe / pipe
Command remote_command_command(const SshInvocation& ssh, const path& socket, const std::string& text);
// as a remote command                                 pipe / null / inherit
Command helper_upload_command(const SshInvocation& ssh, const path& socket, const std::string& text);
// as a remote command                                 pipe / pipe / inherit
Command helper_start_command(const SshInvocation& ssh, const path& socket, const std::string& text);
// ssh -S SOCK -N -T -o ExitOnForwardFailure=yes -L SPEC OPTIONS HOST   null / null / inherit
Command forward_command(const SshInvocation& ssh, const path& socket, uint16_t local_port, uint16_t helper_port);
// ssh -S SOCK -O cancel -L SPEC HOST: removes a forward held by the master.   null / pipe / pipe
Command forward_cancel_command(const SshInvocation& ssh, const path& socket, uint16_t local_port,
                               uint16_t helper_port);
// "127.0.0.1:L:127.0.0.1:H"
std::string forward_spec(uint16_t local_port, uint16_t helper_port);

// sshd runs a remote command with the account's login shell, which may be
// fish, tcsh or csh as well as a POSIX shell. Every text below goes there
// as "exec sh -c 'TEXT'", where a quote, a backslash and a "!" stand
// outside the single quotes, each behind a backslash: fish would read
// escapes inside single quotes, csh a history mark. Texts are one line
// (csh refuses a newline inside quotes).
std::string any_shell_word(std::string_view text);

// Remote command texts (POSIX shell on the server). The helper path is quoted
// (sh_quote_path: a leading "~/" still expands); the log level is quoted
// when it is not a plain word.
//
// The two helper starts first check, in the same command as the exec, that
// the file is a regular file owned by the login user that group and others
// cannot write; otherwise they print a helper ERROR line on standard error
// and exit 126 without running it. (A check in a command of its own would
// leave a gap in which another server user could swap the file.)
std::string helper_socks_text(const std::string& log_level, const std::string& remote_helper_path);
std::string udp_gateway_text(const std::string& log_level, const std::string& remote_helper_path,
                             uint32_t max_flows = 4096, uint32_t streams = 2);
// Prints "gzip" first when the server has gzip (compressed uploads), then
// the sha256sum line of the helper (nothing when it is missing).
std::string helper_digest_text(const std::string& remote_helper_path);
// The architecture line, then the digest line: one round trip for both.
std::string helper_arch_digest_text(const std::string& remote_helper_path);
// `start_text` run only when the server's helper has the SHA-256 `digest`
// (64 hex digits) and, with `archs` given (the `uname -m` names the helper is
// built for), the server reports one of them; otherwise it prints
// kHelperStaleWord on a line of its own, then what helper_arch_digest_text
// prints, and exits 0. A helper that is current then starts in the same
// round trip as the question. (The file of another architecture may be ours:
// a home shared by servers of two architectures.)
std::string when_current_text(const std::string& remote_helper_path, std::string_view digest,
                              const std::string& start_text, const std::vector<std::string_view>& archs = {});
// The upload writes to PATH.new.UNIQUE (refusing to overwrite anything
// there), then renames it onto the path; `unique` is a fresh random word.
std::string helper_upload_text(const std::string& remote_helper_path, std::string_view unique);
// The same, for an upload compressed with gzip.
std::string helper_gzip_upload_text(const std::string& remote_helper_path, std::string_view unique);
inline constexpr const char* kGzipWord = "gzip";
inline constexpr const char* kHelperStaleWord = "corvane-helper-stale";
inline constexpr int kHelperRefusedStatus = 126;
inline constexpr const char* kArchText = "uname -m";
// A global address that is not a unique local one (fc00::/7): a server with
// only ULAs has no way to the IPv6 internet.
inline constexpr const char* kProbeIpv6Text =
    "ip -6 addr show scope global 2>/dev/null | grep inet6 | grep -qv 'inet6 f[cd]'";

// The IPv6 probe: only its exit status matters.            null / null / null
Command ssh_probe_ipv6_command(const SshInvocation& ssh, const SshMaster& master);
// The UDP gateway ("helper udp") as a remote command.       pipe / pipe / inherit
Command ssh_udp_gateway_command(const SshInvocation& ssh, const SshMaster& master,
                                const std::string& remote_helper_path);

}  // namespace corvane::ssh
