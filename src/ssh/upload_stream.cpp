/*
 * A local file is read in 8 KiB chunks and written to an asynchronous stream, either unchanged or
 * through zlib with a gzip header. Each chunk is fully written before the next is read, so memory
 * use stays constant whatever the file size. After each chunk the byte counts go to a progress
 * reporter, which decides by elapsed time whether to show them. The file descriptor, zlib state
 * and progress line are cleaned up by destructors, so a thrown error releases them too.
 */
#include "ssh/upload_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"
#include "core/log.hpp"

namespace corvane::ssh {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kChunk = 8192;
// Progress is shown only for uploads slower than this, then this often.
constexpr auto kProgressAfter = 2s;
constexpr auto kProgressEvery = 3s;
// zlib: window bits 15 plus 16 for a gzip header; the default level trades
// well on a static executable (-9 saves under 1% more).
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kGzipMemLevel = 8;
constexpr size_t kKiB = 1024;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The flag is set only once deflateInit2 has succeeded, so deflateEnd never runs on a stream that
// was not initialised.
struct Deflater {
    z_stream z{};
    bool ready = false;
    ~Deflater() {
        if (ready) deflateEnd(&z);
    }
};

// INFO lines every few seconds; on a terminal one line that is redrawn
// (more often) and ended when the upload is done.
class Progress {
public:
    explicit Progress(uint64_t total) : total_(total) {}
    // Ends the redrawn line on success and on error alike, so that later output starts on a fresh
    // line.
    ~Progress() {
        if (drawn_) (void)!::write(STDERR_FILENO, "\n", 1);
    }
    void update(uint64_t read, uint64_t sent) {
        const auto now = Clock::now();
        // Cheap enough to call after every chunk: it returns at once during the first two seconds,
        // before the next due time, or when INFO is off.
        if (now - start_ < kProgressAfter || now < next_ || !log::enabled(log::Level::info)) return;
        next_ = now + (terminal_ ? kRedrawEvery : kProgressEvery);
        const double secs = std::chrono::duration<double>(now - start_).count();
        // With 3 MiB of 4 MiB read this shows 75%; a total of zero shows 100% instead of dividing
        // by zero. The rate is an average since the start, counted in bytes sent, so under gzip it
        // measures compressed data.
        const std::string text = fmt::format("uploading helper: {}% of {} KiB read, {} KiB sent, {:.0f} KiB/s",
                                             total_ ? read * 100 / total_ : 100, total_ / kKiB, sent / kKiB,
                                             sent / kKiB / secs);
        if (!terminal_) {
            log::info(log::kSsh, "{}", text);
            return;
        }
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        std::string line = log::format_line(log::Level::info, log::kSsh, text, us, log::colour_enabled());
        line.pop_back();  // the line feed comes with the next redraw's end, or at the end
        // Returns to the first column and erases the old text, so a shorter line leaves no remains
        // of a longer one.
        line.insert(0, "\r\x1b[K");
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        drawn_ = true;
    }

private:
    static constexpr auto kRedrawEvery = 500ms;
    uint64_t total_;
    bool terminal_ = ::isatty(STDERR_FILENO) == 1;
    bool drawn_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_ = start_;
};

// Returns 0 only at end of file (for a nonzero length); a read interrupted by a signal is retried.
size_t read_some(int fd, uint8_t* buf, size_t len) {
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw Error::from_errno(errno);
    }
}

}  // namespace

// The stream is not closed here, and it must outlive the coroutine because it is held by
// reference.
asio::awaitable<void> write_upload(const std::filesystem::path& local, UploadEncoding encoding,
                                   asio::posix::stream_descriptor& out) {
    Fd in;
    do in.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    while (in.fd < 0 && errno == EINTR);
    if (in.fd < 0) throw Error::from_errno(errno).context(fmt::format("open {}", local.string()));
    struct stat st{};
    ::fstat(in.fd, &st);
    Progress progress(static_cast<uint64_t>(st.st_size));

    Deflater d;
    if (encoding == UploadEncoding::gzip) {
        if (deflateInit2(&d.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error("compress helper");
        d.ready = true;
    }
    std::vector<uint8_t> buf(kChunk), packed(kChunk);
    uint64_t read = 0, sent = 0;
    for (bool end = false; !end;) {
        size_t n = read_some(in.fd, buf.data(), buf.size());
        // The pass that reads nothing still runs the body, since gzip needs one call with Z_FINISH
        // to flush its buffered data and write the trailer.
        end = n == 0;
        read += n;
        if (encoding == UploadEncoding::plain) {
            if (n > 0) co_await asio::async_write(out, asio::buffer(buf.data(), n), asio::use_awaitable);
            sent += n;
        } else {
            d.z.next_in = buf.data();
            d.z.avail_in = static_cast<uInt>(n);
            // A full output buffer may mean more is waiting, so deflate runs again until it leaves
            // room; by then the whole input chunk is consumed. If the output was exactly 8192
            // bytes, the extra call yields nothing and returns Z_BUF_ERROR, which is harmless, so
            // only Z_STREAM_ERROR is treated as a failure.
            do {
                d.z.next_out = packed.data();
                d.z.avail_out = static_cast<uInt>(packed.size());
                if (deflate(&d.z, end ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) throw Error("compress helper");
                size_t have = packed.size() - d.z.avail_out;
                if (have > 0) co_await asio::async_write(out, asio::buffer(packed.data(), have), asio::use_awaitable);
                sent += have;
            } while (d.z.avail_out == 0);
        }
        progress.update(read, sent);
    }
}

}  // namespace corvane::ssh
