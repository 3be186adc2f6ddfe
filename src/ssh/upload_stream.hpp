// The bytes of a helper upload: the file as it is, or gzip-compressed when
// the server can expand it (about 42% of the stripped helper), with INFO
// progress lines while an upload takes longer than a moment.
#pragma once

#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace corvane::ssh {

// How the helper travels to the server.
enum class UploadEncoding { plain, gzip };

// Writes the whole of `local` into `out`, encoded as asked; throws Error
// with the system error of a failed read or write, or "compress helper".
boost::asio::awaitable<void> write_upload(const std::filesystem::path& local, UploadEncoding encoding,
                                          boost::asio::posix::stream_descriptor& out);

}  // namespace corvane::ssh
