#include "config/agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "config/parse.hpp"
#include "core/log.hpp"
#include "core/printable.hpp"

namespace corvane {

std::optional<std::string> agent_socket_refusal(const std::string& path, const InvokingUser& user) {
    const std::filesystem::path p(path);
    if (!p.is_absolute()) return std::string("not an absolute path");
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("it does not exist");
    if (!S_ISSOCK(st.st_mode)) return std::string("not a socket");
    if (st.st_uid != user.uid) return fmt::format("the socket belongs to uid {}, not {}", st.st_uid, user.name);
    const std::filesystem::path dir = p.parent_path();
    struct stat ds {};
    if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
        return fmt::format("its directory {} is not a directory", dir.string());
    if (ds.st_uid != user.uid)
        return fmt::format("its directory {} belongs to uid {}, not {}", dir.string(), ds.st_uid, user.name);
    return std::nullopt;
}

void pass_agent_socket(Command& cmd, const InvokingUser& user) {
    auto sock = env_utf8("SSH_AUTH_SOCK");
    if (!sock || sock->empty()) return;
    auto refusal = agent_socket_refusal(*sock, user);
    if (!refusal) {
        cmd.set_env("SSH_AUTH_SOCK", *sock);
        return;
    }
    cmd.unset_env("SSH_AUTH_SOCK");
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        log::warn(log::kSsh, "not passing SSH_AUTH_SOCK={} to ssh: {}", quote_debug(*sock), *refusal);
}

std::optional<std::string> agent_hint_under_sudo() {
    if (::geteuid() != 0 || !env_utf8("SUDO_UID")) return std::nullopt;
    if (auto s = env_utf8("SSH_AUTH_SOCK"); s && !s->empty()) return std::nullopt;
    return fmt::format(
        "no ssh agent reached corvane through sudo (SSH_AUTH_SOCK is not set); keys held only in your agent "
        "will not work. To keep it, add with visudo: {}",
        kAgentSudoersLine);
}

}  // namespace corvane
