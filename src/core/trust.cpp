#include "core/trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// As the kernel's own limit on symbolic links in one path lookup.
constexpr int kMaxLinks = 40;

[[noreturn]] void refuse(std::string_view what, const fs::path& dir, const fs::path& component, std::string_view why) {
    throw Error::format(
        "{} {}: {} {}; as root, every directory of its path must be owned by root and not writable "
        "by group or others (a sticky directory such as /tmp may only be a parent)",
        what, dir.string(), component.string(), why);
}

}  // namespace

void check_root_owned_dir(const fs::path& dir, std::string_view what) {
    if (::geteuid() != 0) return;
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) throw Error(fmt::format("{} {}", what, dir.string()), Error::from_code(ec));
    // Walks the path as the kernel would: `real` is the link-free directory
    // reached so far, `todo` the names still to take.
    std::deque<std::string> todo;
    for (const auto& part : abs.relative_path()) todo.push_back(part.string());
    fs::path real = "/";
    int links = 0;
    auto check_dir = [&](const fs::path& p, const struct stat& st, bool last) {
        if (!S_ISDIR(st.st_mode)) refuse(what, dir, p, "is not a directory");
        if (st.st_uid != 0) refuse(what, dir, p, fmt::format("is owned by uid {}", st.st_uid));
        bool writable = st.st_mode & (S_IWGRP | S_IWOTH);
        if (writable && (last || !(st.st_mode & S_ISVTX)))
            refuse(what, dir, p, "is writable by group or others");
    };
    struct stat st {};
    if (::lstat("/", &st) != 0) throw_errno("stat /");
    check_dir("/", st, todo.empty());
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
            if (errno == ENOENT) return;  // the rest is created by root
            throw_errno(fmt::format("{} {}: stat {}", what, dir.string(), next.string()));
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0) refuse(what, dir, next, "is a symbolic link not owned by root");
            if (++links > kMaxLinks) refuse(what, dir, next, "leads through too many symbolic links");
            fs::path target = fs::read_symlink(next, ec);
            if (ec) throw Error(fmt::format("{} {}: readlink {}", what, dir.string(), next.string()),
                                Error::from_code(ec));
            std::vector<std::string> parts;
            for (const auto& part : target.relative_path()) parts.push_back(part.string());
            todo.insert(todo.begin(), parts.begin(), parts.end());
            if (target.is_absolute()) real = "/";
            continue;
        }
        check_dir(next, st, todo.empty());
        real = next;
    }
}

}  // namespace corvane
