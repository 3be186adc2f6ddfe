// Child identity and local paths.
#include "config/local.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "config/agent.hpp"
#include "core/error.hpp"

namespace corvane {

namespace fs = std::filesystem;

void run_as_invoking_user(Command& cmd, const InvokingUser& user) {
    if (geteuid() != 0 || user.uid == 0) return;
    cmd.gid = user.gid;
    cmd.drop_supplementary_groups = true;
    cmd.uid = user.uid;
    cmd.set_env("HOME", user.home.string());
    cmd.set_env("USER", user.name);
    cmd.set_env("LOGNAME", user.name);
    std::string runtime_dir = fmt::format("/run/user/{}", user.uid);
    struct stat st;
    if (::stat(runtime_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) cmd.set_env("XDG_RUNTIME_DIR", runtime_dir);
    pass_agent_socket(cmd, user);
}

bool user_ssh_dir_read_only(const InvokingUser& user) {
    struct statvfs st;
    for (const fs::path& p : {user.home / ".ssh", user.home})
        if (::statvfs(p.c_str(), &st) == 0) return (st.f_flag & ST_RDONLY) != 0;
    return false;
}

ControlDir create_control_dir(const InvokingUser& user, unsigned session) {
    bool root = geteuid() == 0;
    const char* tmp = std::getenv("TMPDIR");
    fs::path tmp_root = fs::path(tmp ? tmp : "/tmp") / fmt::format("corvane-{}", user.uid);
    std::vector<fs::path> roots;
    if (root) roots.push_back("/run/corvane");
    roots.push_back(tmp_root);

    const std::string name =
        session == 0 ? std::to_string(::getpid()) : fmt::format("{}.{}", ::getpid(), session);
    std::optional<Error> last;
    for (auto& r : roots) {
        fs::path dir = r / name;
        // A stale directory of an earlier process with the same id; a
        // symbolic link here is removed itself, not followed.
        std::error_code ec;
        if (root) (void)!::lchown(dir.c_str(), 0, 0);  // then emptied as its owner (see remove_dir)
        fs::remove_all(dir, ec);
        ec.clear();
        fs::create_directories(dir, ec);
        if (ec) {
            last = Error::from_code(ec);
            continue;
        }
        // For another user: owned by them, searchable by group root too, so
        // that root sees the control socket appear without a right to
        // override permissions (the service has none).
        const bool for_user = root && user.uid != 0;
        if (::chmod(dir.c_str(), for_user ? 0710 : 0700) < 0) throw_errno(fmt::format("chmod {}", dir.string()));
        if (for_user && ::chown(dir.c_str(), user.uid, 0) < 0)
            throw Error::format("chown {}: {}", dir.string(), errno_text(errno));
        return ControlDir{dir};
    }
    throw Error("create control directory", last ? *last : Error("no candidate directory"));
}

std::optional<fs::path> static_build_beside(const fs::path& exe) {
    // Parent P, grandparent G and file name N; the root has no parent.
    auto parent = [](const fs::path& p) -> std::optional<fs::path> {
        if (p.empty() || p == p.root_path()) return std::nullopt;
        return p.parent_path();
    };
    auto p = parent(exe);
    if (!p || p->empty()) return std::nullopt;
    auto g = parent(*p);
    if (!g || !exe.has_filename()) return std::nullopt;
    return *g / fmt::format("{}-unknown-linux-musl", client_arch) / "release" / exe.filename();
}

fs::path locate_local_helper(const std::optional<fs::path>& helper_bin) {
    if (helper_bin) return *helper_bin;
    fs::path exe = running_executable();
    if (exe.empty()) throw Error("locate helper binary");
    std::error_code ec;
    if (auto candidate = static_build_beside(exe); candidate && fs::exists(*candidate, ec)) return *candidate;
    return exe;
}

SocketAddr pick_local_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("pick local port");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 1) < 0) {
        int e = errno;
        ::close(fd);
        throw_errno("pick local port", e);
    }
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        int e = errno;
        ::close(fd);
        throw_errno("local_addr", e);
    }
    ::close(fd);
    return SocketAddr(boost::asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
}

}  // namespace corvane
