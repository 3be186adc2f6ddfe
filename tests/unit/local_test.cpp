// Child identity, the control directory, the helper executable and free
// ports. The identity tests run as root with a throwaway account.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "config/local.hpp"
#include "core/error.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// Sets variables for the lifetime of the object and puts the old values back.
class EnvVars {
public:
    explicit EnvVars(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
        for (auto& [k, v] : vars) {
            const char* old = std::getenv(k.c_str());
            saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
    }
    ~EnvVars() {
        for (auto& [k, v] : saved_) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

int sh(const std::string& script) { return std::system(script.c_str()); }

// Runs `body` in a forked child; its return text is the failure ("" passes).
std::string in_child(const std::function<std::string()>& body) {
    int p[2];
    if (pipe(p) != 0) return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string r;
        try {
            r = body();
        } catch (const std::exception& e) {
            r = std::string("exception: ") + e.what();
        }
        (void)!write(p[1], r.data(), r.size());
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st)) return "child died";
    return out;
}

std::string describe_dir(const fs::path& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return "missing";
    return fmt::format("{:o} {}:{}", st.st_mode & 07777, st.st_uid, st.st_gid);
}

// A throwaway account with its own group, removed afterwards.
class WithAccount : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        name_ = fmt::format("cvt{}x{}", getpid(), std::rand() % 1000);
        home_ = fmt::format("/tmp/{}-home", name_);
        // useradd takes a lock on the password files; another test may hold it.
        int rc = 1;
        for (int i = 0; i < 20 && rc != 0; ++i) {
            rc = sh(fmt::format("useradd -M -U -d {} -s /bin/sh {} 2>/dev/null", home_, name_));
            if (rc != 0) usleep(200000);
        }
        ASSERT_EQ(rc, 0) << "useradd failed";
        created_ = true;
        for (auto& e : read_passwd())
            if (e.name == name_) uid_ = e.uid, gid_ = e.gid;
        ASSERT_NE(uid_, 0u);
    }
    void TearDown() override {
        if (!created_) return;
        for (int i = 0; i < 20; ++i) {
            if (sh(fmt::format("userdel {} 2>/dev/null", name_)) == 0) break;
            usleep(200000);
        }
        sh(fmt::format("groupdel {} 2>/dev/null", name_));
        std::error_code ec;
        fs::remove(fmt::format("/run/user/{}", uid_), ec);
    }
    EnvVars sudo(uint32_t uid) {
        return EnvVars({{"SUDO_USER", name_}, {"SUDO_UID", std::to_string(uid)}, {"SUDO_GID", std::to_string(gid_)},
                        {"CORVANE_RUN_AS", std::nullopt}, {"PKEXEC_UID", std::nullopt}});
    }
    std::string name_, home_;
    uint32_t uid_ = 0, gid_ = 0;
    bool created_ = false;
};

std::string run_identity_probe() {
    Command cmd("sh", {"-c",
                       "id -u; id -g; id -G; echo \"$HOME|$USER|$LOGNAME|${XDG_RUNTIME_DIR-unset}|$SUDO_USER\""});
    run_as_invoking_user(cmd, invoking_user());
    cmd.cwd = "/";
    Output o = run_output(cmd);
    return o.out + o.err;
}

TEST_F(WithAccount, ChildRunsAsTheSudoUser) {
    // Give this process supplementary groups, which the child must not keep.
    std::vector<gid_t> old_groups(static_cast<size_t>(getgroups(0, nullptr)));
    getgroups(static_cast<int>(old_groups.size()), old_groups.data());
    gid_t extra[] = {4, 27};
    ASSERT_EQ(setgroups(2, extra), 0);
    {
        auto env = sudo(uid_);
        EXPECT_EQ(run_identity_probe(), fmt::format("{0}\n{1}\n{1}\n{2}|{3}|{3}|unset|{3}\n", uid_, gid_, home_, name_));

        ASSERT_EQ(mkdir(fmt::format("/run/user/{}", uid_).c_str(), 0700), 0);
        EXPECT_EQ(run_identity_probe(),
                  fmt::format("{0}\n{1}\n{1}\n{2}|{3}|{3}|/run/user/{0}|{3}\n", uid_, gid_, home_, name_));
        fs::remove(fmt::format("/run/user/{}", uid_));
    }
    {
        // SUDO_UID other than the account's: that id, with the account's name and home.
        uint32_t other = uid_ + 40000;
        auto env = sudo(other);
        EXPECT_EQ(run_identity_probe(),
                  fmt::format("{0}\n{1}\n{1}\n{2}|{3}|{3}|unset|{3}\n", other, gid_, home_, name_));
    }
    setgroups(old_groups.size(), old_groups.data());
}

TEST(ChildIdentity, RootForItselfLeavesTheChildAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    EnvVars env({{"SUDO_USER", std::nullopt}, {"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt},
                 {"CORVANE_RUN_AS", std::nullopt}, {"PKEXEC_UID", std::nullopt}});
    Command cmd("true");
    run_as_invoking_user(cmd, invoking_user());
    EXPECT_FALSE(cmd.uid || cmd.gid || cmd.env);
    EXPECT_FALSE(cmd.drop_supplementary_groups);
}

TEST_F(WithAccount, ControlDirectory) {
    fs::path dir = fs::path("/run/corvane") / std::to_string(getpid());
    {
        EnvVars env({{"SUDO_USER", std::nullopt}, {"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt},
                     {"CORVANE_RUN_AS", std::nullopt}, {"PKEXEC_UID", std::nullopt}});
        // A stale directory of the same process id is replaced by an empty one.
        fs::create_directories(dir / "old");
        std::ofstream(dir / "old/file") << "x";
        ControlDir d = create_control_dir(invoking_user());
        EXPECT_EQ(d.path, dir);
        EXPECT_EQ(d.socket(), dir / "control");
        EXPECT_EQ(describe_dir(dir), "700 0:0");
        EXPECT_TRUE(fs::is_empty(dir));
        // A symbolic link there is removed, not followed.
        fs::remove(dir);
        fs::path target = fs::path(home_ + "-target");
        fs::create_directories(target);
        std::ofstream(target / "keep") << "x";
        fs::create_directory_symlink(target, dir);
        create_control_dir(invoking_user());
        EXPECT_TRUE(fs::exists(target / "keep"));
        EXPECT_EQ(describe_dir(dir), "700 0:0");
        fs::remove_all(target);
    }
    {
        // The user's, and searchable by group root: root without a right
        // to override permissions (the service) sees the socket appear.
        auto env = sudo(uid_);
        create_control_dir(invoking_user());
        EXPECT_EQ(describe_dir(dir), fmt::format("710 {}:0", uid_));
    }
    fs::remove_all(dir);

    // /run not writable: the temporary directory, owned by the invoking
    // user; the parent created on the way stays root's.
    char tmpl[] = "/tmp/corvane-local-test-XXXXXX";
    fs::path tmp = mkdtemp(tmpl);
    std::string failure = in_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) return "unshare";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private";
        if (mount("tmpfs", "/run", "tmpfs", MS_RDONLY, nullptr) != 0) return "mount";
        auto env = sudo(uid_);
        setenv("TMPDIR", tmp.c_str(), 1);
        ControlDir d = create_control_dir(invoking_user());
        fs::path want = tmp / fmt::format("corvane-{}", uid_) / std::to_string(getpid());
        if (d.path != want) return "path " + d.path.string();
        if (describe_dir(want) != fmt::format("710 {}:0", uid_)) return "dir " + describe_dir(want);
        if (describe_dir(want.parent_path()).substr(3) != " 0:0") return "parent " + describe_dir(want.parent_path());
        return "";
    });
    EXPECT_EQ(failure, "");
    fs::remove_all(tmp);
}

// As an ordinary user: the invoking user is the process's own identity and
// the control directory is /tmp/corvane-UID/PID.
TEST(ControlDir, OrdinaryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    std::string failure = in_child([]() -> std::string {
        if (setgid(65534) != 0 || setgroups(0, nullptr) != 0 || setuid(65534) != 0) return "setuid";
        unsetenv("TMPDIR");
        unsetenv("HOME");
        unsetenv("USER");
        InvokingUser u = invoking_user();
        if (u.name != "65534" || u.home != "/" || u.uid != 65534 || u.gid != 65534)
            return fmt::format("user {} {} {} {}", u.name, u.home.string(), u.uid, u.gid);
        setenv("USER", "", 1);
        setenv("HOME", "rel", 1);
        u = invoking_user();
        if (u.name != "" || u.home != "rel") return "user from variables";
        ControlDir d = create_control_dir(invoking_user());
        fs::path want = fs::path("/tmp/corvane-65534") / std::to_string(getpid());
        std::string got = describe_dir(want);
        fs::remove_all(want);
        std::error_code ec;
        fs::remove(want.parent_path(), ec);  // only when empty
        if (d.path != want) return "path " + d.path.string();
        if (got != "700 65534:65534") return "dir " + got;
        // Not root: the child is left unchanged.
        Command cmd("true");
        run_as_invoking_user(cmd, invoking_user());
        if (cmd.uid || cmd.env) return "child changed";
        return "";
    });
    EXPECT_EQ(failure, "");
}

TEST(LocalHelper, Locate) {
    struct {
        const char* exe;
        std::optional<std::string> want;
    } cases[] = {
        {"/opt/x/build/release/corvane", "/opt/x/build/x86_64-unknown-linux-musl/release/corvane"},
        {"/build/corvane", "/x86_64-unknown-linux-musl/release/corvane"},
        {"/corvane", std::nullopt},
        {"corvane", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.exe);
        auto got = static_build_beside(c.exe);
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
    }
    Config cfg;
    cfg.helper_bin = "/does/not/exist";
    EXPECT_EQ(locate_local_helper(cfg.helper_bin), "/does/not/exist");
    cfg.helper_bin.reset();
    EXPECT_EQ(locate_local_helper(cfg.helper_bin), fs::read_symlink("/proc/self/exe"));
}

TEST(LocalPort, Pick) {
    SocketAddr a = pick_local_port();
    EXPECT_EQ(a.ip.to_string(), "127.0.0.1");
    EXPECT_NE(a.port, 0);
    // The port is free right afterwards.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
}

}  // namespace
