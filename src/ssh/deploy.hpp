// Helper deployment: the file at the remote helper path must hold exactly the
// bytes of the local helper executable. The helper's start asks the server
// (when_current_text) and reports a stale copy with the server's
// architecture; the helper built for that architecture is then started if
// the server already has it, else upload_helper replaces the file and the
// start is tried again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ssh/master.hpp"

namespace corvane::ssh {

// Where the helper comes from and where it goes: the settings
// CORVANE_HELPER_BIN and CORVANE_HELPER_PATH.
struct HelperPaths {
    std::optional<std::filesystem::path> local;
    std::optional<std::string> remote;
};

// The helper path on the server: the configured one, else the default under
// the remote account's home.
std::string remote_helper_path(const HelperPaths& paths);

// SHA-256 of a whole file as 64 lower-case hex digits ("open {}" context
// when it cannot be opened; a read failure as the system error).
std::string file_sha256_hex(const std::filesystem::path& file);

// What helper_arch_digest_text prints: `uname -m`, then what
// helper_digest_text prints.
struct ArchDigest {
    std::string arch;
    std::string digest_output;
};
ArchDigest parse_arch_digest(const std::string& output);

// The digest in what helper_digest_text printed (empty: no file there).
std::string reported_digest(const ArchDigest& found);

// A local helper executable, its SHA-256, and the `uname -m` names of the
// servers it is for (none for a configured helper: its architecture is not
// guessed).
struct LocalHelper {
    std::filesystem::path file;
    std::string digest;
    std::vector<std::string_view> archs;
};

// The helper a start tries first, before the server has said what it is:
// CORVANE_HELPER_BIN when set, else the helper for servers like the client.
LocalHelper first_local_helper(const HelperPaths& paths);

// The helper for a server whose `uname -m` printed `server_arch`: the
// configured one when CORVANE_HELPER_BIN is set (its architecture is not
// guessed), else the one built for that architecture. `current` is returned
// as it is when it is that file. Fails with "helper architecture mismatch"
// naming the architectures there are helpers for.
LocalHelper local_helper_for_server(const HelperPaths& paths, std::string_view server_arch,
                                    const LocalHelper& current);

// Uploads `local` to the path; gzip-compressed when `found` says the server
// has gzip.
boost::asio::awaitable<void> upload_helper(SshInvocation ssh, const SshMaster& master,
                                           const std::string& remote_helper_path, const LocalHelper& local,
                                           const ArchDigest& found);

}  // namespace corvane::ssh
