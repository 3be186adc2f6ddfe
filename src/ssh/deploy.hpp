// Helper deployment: makes the file at the remote helper path hold exactly
// the bytes of the local helper executable, uploading it when the SHA-256
// digests differ.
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

boost::asio::awaitable<void> deploy_helper(const Config& config, const SshMaster& master,
                                           const std::string& remote_helper_path);

}  // namespace corvane::ssh
