#include "core/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/file.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// As the kernel's own limit on symbolic links in one path lookup.
constexpr int kMaxLinks = 40;
// /proc/self/mountinfo of a machine with many containers runs to a few
// hundred KiB.
constexpr size_t kMountinfoLimit = 16 * 1024 * 1024;

struct DirProblem {
    fs::path component;
    std::string why;
};

// Walks the path of `dir` as the kernel would: `real` is the link-free
// directory reached so far, `todo` the names still to take. The first
// component that root should not trust, or nothing.
std::optional<DirProblem> dir_problem(const fs::path& abs) {
    std::deque<std::string> todo;
    for (const auto& part : abs.relative_path()) todo.push_back(part.string());
    fs::path real = "/";
    int links = 0;
    auto check_dir = [&](const fs::path& p, const struct stat& st, bool last) -> std::optional<DirProblem> {
        if (!S_ISDIR(st.st_mode)) return DirProblem{p, "is not a directory"};
        if (st.st_uid != 0) return DirProblem{p, fmt::format("is owned by uid {}", st.st_uid)};
        bool writable = st.st_mode & (S_IWGRP | S_IWOTH);
        if (writable && (last || !(st.st_mode & S_ISVTX))) return DirProblem{p, "is writable by group or others"};
        return std::nullopt;
    };
    struct stat st {};
    if (::lstat("/", &st) != 0) return DirProblem{"/", errno_text(errno)};
    if (auto p = check_dir("/", st, todo.empty())) return p;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            real = real.parent_path();
            continue;
        }
        fs::path next = real / name;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT) return std::nullopt;  // the rest is created by root
            return DirProblem{next, fmt::format("cannot be examined: {}", errno_text(errno))};
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0) return DirProblem{next, "is a symbolic link not owned by root"};
            if (++links > kMaxLinks) return DirProblem{next, "leads through too many symbolic links"};
            std::error_code ec;
            fs::path target = fs::read_symlink(next, ec);
            if (ec) return DirProblem{next, fmt::format("readlink: {}", Error::from_code(ec).message())};
            std::vector<std::string> parts;
            for (const auto& part : target.relative_path()) parts.push_back(part.string());
            todo.insert(todo.begin(), parts.begin(), parts.end());
            if (target.is_absolute()) real = "/";
            continue;
        }
        if (auto p = check_dir(next, st, todo.empty())) return p;
        real = next;
    }
    return std::nullopt;
}

// The fields of one /proc/self/mountinfo line that matter here.
struct MountLine {
    uint64_t id = 0;
    unsigned major = 0, minor = 0;
    std::string options;  // the per-mount options (field 6)
    std::string fstype;
};

std::optional<MountLine> parse_mount_line(std::string_view line) {
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size()) {
        size_t sp = line.find(' ', i);
        if (sp == std::string_view::npos) sp = line.size();
        f.push_back(line.substr(i, sp - i));
        i = sp + 1;
    }
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 7 || dash + 1 >= f.size()) return std::nullopt;
    MountLine m;
    // (SCNu64: the id is 64 bits wide on 32-bit servers too.)
    if (std::sscanf(std::string(f[0]).c_str(), "%" SCNu64, &m.id) != 1) return std::nullopt;
    if (std::sscanf(std::string(f[2]).c_str(), "%u:%u", &m.major, &m.minor) != 2) return std::nullopt;
    m.options = f[5];
    m.fstype = f[dash + 1];
    return m;
}

bool has_option(const std::string& options, std::string_view want) {
    size_t i = 0;
    while (i <= options.size()) {
        size_t comma = options.find(',', i);
        if (comma == std::string::npos) comma = options.size();
        if (std::string_view(options).substr(i, comma - i) == want) return true;
        i = comma + 1;
    }
    return false;
}

// Why the mount holding the open file `fd` is not root's ground: a mount
// with nosuid or nodev is how a user's own medium is mounted (udisks,
// automount), and a FUSE file system answers with whatever owner its
// user-space server likes. The mount of "/" is always root's.
std::optional<uint64_t> mount_id(int dirfd, const char* path, int flags) {
#ifdef STATX_MNT_ID
    struct statx sx {};
    if (::statx(dirfd, path, flags, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id;
#endif
    return std::nullopt;
}

std::optional<std::string> mount_problem(int fd, const struct stat& st) {
    const std::optional<uint64_t> mnt_id = mount_id(fd, "", AT_EMPTY_PATH);
    // The system's own root file system is root's ground whatever its
    // options: a sandboxed service (systemd's NoNewPrivileges=,
    // ProtectSystem=) sees it mounted nosuid.
    struct stat root_st {};
    if (mnt_id ? mount_id(AT_FDCWD, "/", 0) == mnt_id : (::stat("/", &root_st) == 0 && root_st.st_dev == st.st_dev))
        return std::nullopt;
    std::string text;
    try {
        text = read_file("/proc/self/mountinfo", kMountinfoLimit);
    } catch (...) {
        return std::string("whose mount cannot be examined (/proc/self/mountinfo)");
    }
    bool found = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        auto m = parse_mount_line(std::string_view(text).substr(start, nl - start));
        start = nl + 1;
        if (!m) continue;
        // Without a mount id (older kernels), every mount of the device counts.
        if (mnt_id ? m->id != *mnt_id : (m->major != major(st.st_dev) || m->minor != minor(st.st_dev))) continue;
        found = true;
        if (m->fstype == "fuse" || m->fstype == "fuseblk" || m->fstype.starts_with("fuse."))
            return fmt::format("on a FUSE file system ({})", m->fstype);
        if (has_option(m->options, "nosuid")) return std::string("on a file system mounted nosuid");
        if (has_option(m->options, "nodev")) return std::string("on a file system mounted nodev");
    }
    if (!found) return std::string("whose mount is not in /proc/self/mountinfo");
    return std::nullopt;
}

}  // namespace

void check_root_owned_dir(const fs::path& dir, std::string_view what) {
    if (::geteuid() != 0) return;
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) throw Error(fmt::format("{} {}", what, dir.string()), Error::from_code(ec));
    if (auto p = dir_problem(abs))
        throw Error::format(
            "{} {}: {} {}; as root, every directory of its path must be owned by root and not writable "
            "by group or others (a sticky directory such as /tmp may only be a parent)",
            what, dir.string(), p->component.string(), p->why);
}

std::optional<std::string> untrusted_file_reason(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fmt::format("that cannot be examined: {}", errno_text(errno));
    if (st.st_uid != 0) return fmt::format("owned by uid {}", st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string("writable by group or others");
    // The directories of the path the file really has (no links left).
    char buf[4096];
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/')
        return std::string("whose path cannot be found (/proc/self/fd)");
    const fs::path real(std::string(buf, static_cast<size_t>(n)));
    if (auto p = dir_problem(real.parent_path()))
        return fmt::format("in a directory root does not own alone ({} {})", p->component.string(), p->why);
    if (auto m = mount_problem(fd, st)) return *m;
    return std::nullopt;
}

}  // namespace corvane
