#include "ssh/deploy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include <nettle/sha2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/helpers.hpp"
#include "config/local.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/printable.hpp"
#include "ssh/argv.hpp"
#include "ssh/upload_stream.hpp"

namespace corvane::ssh {

namespace asio = boost::asio;

std::string remote_helper_path(const HelperPaths& paths) {
    return paths.remote ? *paths.remote : "~/.local/share/corvane/corvane";
}

namespace {

// A name part another server user cannot guess in advance.
std::string unique_word() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

std::string file_sha256_hex(const std::filesystem::path& file) {
    InputFile f(file);
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::vector<char> buf(64 * 1024);
    for (;;) {
        size_t n = f.read_some(buf.data(), buf.size());
        if (n == 0) break;
        sha256_update(&ctx, n, reinterpret_cast<const uint8_t*>(buf.data()));
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    std::string hex;
    for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

ArchDigest parse_arch_digest(const std::string& output) {
    const size_t nl = output.find('\n');
    ArchDigest d;
    d.arch = std::string(trim(output.substr(0, nl)));
    if (nl != std::string::npos) d.digest_output = output.substr(nl + 1);
    return d;
}

// How an upload can travel to the server: what helper_digest_text printed
// before the digest line.
static UploadEncoding upload_encoding(const std::string& digest_output) {
    std::istringstream words(digest_output);
    std::string first;
    words >> first;
    return first == kGzipWord ? UploadEncoding::gzip : UploadEncoding::plain;
}

// Streams the file into the upload's standard input, then closes it so that
// the remote side sees the end.
static asio::awaitable<void> stream_file(const std::filesystem::path& local, UploadEncoding encoding,
                                         Child& upload) {
    int fd = upload.take_stdin();
    if (fd < 0) throw Error("helper upload stdin");
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
    try {
        co_await write_upload(local, encoding, pipe);
    } catch (...) {
        rethrow_with_context("stream helper binary");
    }
    pipe.close();
}

std::string reported_digest(const ArchDigest& found) {
    std::istringstream words(found.digest_output);
    std::string word;
    words >> word;
    if (word == kGzipWord) words >> word;
    return word == kGzipWord ? std::string() : word;
}

// The names a server of `arch` may report; none without an architecture.
static std::vector<std::string_view> uname_names(const HelperArch* arch) {
    if (!arch) return {};
    std::vector<std::string_view> names{arch->name};
    for (std::string_view a : arch->aliases)
        if (!a.empty()) names.push_back(a);
    return names;
}

// Blocking reads of a local file (about 15 ms for a 4.5 MiB helper): the
// runtime has one worker per processor, so this holds up only this task.
static LocalHelper hashed(std::filesystem::path file, const HelperArch* arch) {
    std::string digest = file_sha256_hex(file);
    return {std::move(file), std::move(digest), uname_names(arch)};
}

LocalHelper first_local_helper(const HelperPaths& paths) {
    return hashed(locate_local_helper(paths.local), paths.local ? nullptr : helper_arch_for(client_arch));
}

// The server's word as it is when it is a plain word, else quoted.
static std::string shown_arch(std::string_view arch) {
    const bool plain = !arch.empty() && std::all_of(arch.begin(), arch.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
    return plain ? std::string(arch) : quote_debug(arch);
}

LocalHelper local_helper_for_server(const HelperPaths& paths, std::string_view server_arch,
                                    const LocalHelper& current) {
    std::optional<std::filesystem::path> file;
    const HelperArch* arch = nullptr;
    if (paths.local) {
        file = *paths.local;
    } else if ((arch = helper_arch_for(server_arch))) {
        if (arch->name == client_arch) {
            file = locate_local_helper(paths.local);
        } else if (auto found = find_foreign_helper(arch->name, running_executable())) {
            file = *found;
            log::info(log::kSsh, "the server is {}: deploying the helper built for it, {}", arch->name,
                      found->string());
        }
    }
    if (!file)
        throw Error::format(
            "helper architecture mismatch: server {}, client {}; helpers here are for {}; build the helper for the "
            "server or set CORVANE_HELPER_BIN",
            shown_arch(server_arch), client_arch, available_helper_archs_text());
    if (*file == current.file && uname_names(arch) == current.archs) return current;
    return hashed(std::move(*file), arch);
}

asio::awaitable<void> upload_helper(SshInvocation ssh, const SshMaster& master, const std::string& path,
                                    const LocalHelper& local, const ArchDigest& found) {
    log::info(log::kSsh, "uploading helper to {}", path);
    const UploadEncoding encoding = upload_encoding(found.digest_output);
    Child upload;
    try {
        const std::string unique = unique_word();
        upload = Child::spawn(helper_upload_command(ssh, master.control_socket,
                                                    encoding == UploadEncoding::gzip
                                                        ? helper_gzip_upload_text(path, unique)
                                                        : helper_upload_text(path, unique)));
    } catch (...) {
        rethrow_with_context("spawn helper upload");
    }
    co_await stream_file(local.file, encoding, upload);
    ExitStatus st;
    try {
        st = co_await upload.async_wait();
    } catch (...) {
        rethrow_with_context("wait helper upload");
    }
    if (!st.success()) throw Error::format("helper upload failed: {}", st.to_string());
    log::info(log::kSsh, "helper uploaded");
}

}  // namespace corvane::ssh
