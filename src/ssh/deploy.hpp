// Helper deployment: the file at the remote helper path must hold exactly the
// bytes of the local helper executable. The helper's start asks the server
// (when_current_text) and reports a stale copy; upload_helper then replaces
// it, and the start is tried again.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "ssh/master.hpp"

namespace corvane::ssh {

// The helper path on the server: the configured one, else the default under
// the remote account's home.
std::string remote_helper_path(const Config& config);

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

// SHA-256 of the local helper executable.
std::string local_helper_digest(const Config& config);

// Uploads the local helper to the path, after checking the server's
// architecture in `found` (unless the helper is configured); gzip-compressed
// when the server has gzip.
boost::asio::awaitable<void> upload_helper(const Config& config, const SshMaster& master,
                                           const std::string& remote_helper_path, const ArchDigest& found);

}  // namespace corvane::ssh
