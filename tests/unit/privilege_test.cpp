// Root acting for an ordinary user (sudo): what a user's own files may
// choose. Each row is an attack that worked before; each proves that
// nothing was set, run or read. Runs as root with a throwaway account named
// through SUDO_UID/SUDO_GID/SUDO_USER.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "tunnel/preflight.hpp"
#include "host_test_support.hpp"

extern char** environ;

using namespace corvane;
using namespace corvane::testing_support;

namespace {

int sh(const std::string& script) { return std::system(script.c_str()); }

// A throwaway account with a home of its own, and an environment as sudo
// leaves it (HOME is root's, SUDO_* name the account), in a fresh working
// directory. Everything is put back afterwards.
class SudoUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        name_ = fmt::format("cvp{}x{}", ::getpid(), std::rand() % 1000);
        home_ = box_ / "home";
        int rc = 1;
        for (int i = 0; i < 20 && rc != 0; ++i) {  // useradd locks the password files
            rc = sh(fmt::format("useradd -M -U -d {} -s /bin/sh {} 2>/dev/null", home_.string(), name_));
            if (rc != 0) ::usleep(200000);
        }
        ASSERT_EQ(rc, 0) << "useradd failed";
        created_ = true;
        for (auto& e : read_passwd())
            if (e.name == name_) uid_ = e.uid, gid_ = e.gid;
        ASSERT_NE(uid_, 0u);
        fs::permissions(box_.path(), fs::perms(0755));
        fs::create_directories(home_ / ".config/corvane");
        fs::create_directories(work_);
        sh(fmt::format("chown -R {0}:{0} {1}", name_, home_.string()));
        sh(fmt::format("chown {0}:{0} {1}", name_, work_.string()));

        for (char** e = environ; e && *e; ++e) saved_env_.emplace_back(*e);
        old_cwd_ = fs::current_path();
        fs::current_path(work_);
        ::clearenv();
        ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        ::setenv("HOME", (box_ / "roothome").c_str(), 1);
        ::setenv("SUDO_USER", name_.c_str(), 1);
        ::setenv("SUDO_UID", std::to_string(uid_).c_str(), 1);
        ::setenv("SUDO_GID", std::to_string(gid_).c_str(), 1);
        init_test_logging();
    }
    void TearDown() override {
        if (!created_) return;
        fs::current_path(old_cwd_);
        ::clearenv();
        for (auto& e : saved_env_) {
            auto eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        for (int i = 0; i < 20 && sh(fmt::format("userdel {} 2>/dev/null", name_)) != 0; ++i) ::usleep(200000);
        sh(fmt::format("groupdel {} 2>/dev/null", name_));
    }
    // A file with `text`, owned by the account (or by root) with `mode`.
    void put(const fs::path& p, const std::string& text, bool users, unsigned mode) {
        fs::remove(p);
        write_file(p, text, fs::perms(mode));
        if (users) (void)!::chown(p.c_str(), uid_, gid_);
    }
    static ConfigOverrides env_file(const fs::path& file) {
        ConfigOverrides o;
        o.env_file = file;
        return o;
    }
    std::string load_error(const ConfigOverrides& o = {}) {
        try {
            load_config(o);
        } catch (const Error& e) {
            return e.one_line();
        }
        return "";
    }

    TempDir box_;
    fs::path home_, work_ = box_ / "work";
    std::string name_;
    uint32_t uid_ = 0, gid_ = 0;
    bool created_ = false;
    std::vector<std::string> saved_env_;
    fs::path old_cwd_;
};

// The settings that choose which files root reads or writes, or as whom ssh
// runs, are refused from a user's file, and nothing of that file is set.
TEST_F(SudoUser, RootOnlySettingsFromAUserFileAreRefused) {
    struct {
        const char* variable;
        const char* value;
    } cases[] = {{"CORVANE_STATE_DIR", "/tmp/mine"},
                 {"CORVANE_HELPER_BIN", "/etc/shadow"},
                 {"CORVANE_RESOLV_CONF", "/etc/passwd"},
                 {"CORVANE_RUN_AS", "root"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.variable);
        put(".env", fmt::format("CORVANE_HOST=me@h\nCORVANE_SSH_BIN=./x\n{}={}\n", c.variable, c.value), true, 0600);
        EXPECT_EQ(load_error(), fmt::format("load ./.env: line 3: {} may not come from a file owned by uid {} when "
                                            "running as root",
                                            c.variable, uid_));
        for (const char* set : {"CORVANE_HOST", "CORVANE_SSH_BIN", c.variable}) EXPECT_EQ(std::getenv(set), nullptr);
    }
    // Root's own file that group or others may write is no better.
    put(".env", "CORVANE_HOST=me@h\nCORVANE_RUN_AS=root\n", false, 0664);
    EXPECT_EQ(load_error(), "load ./.env: line 2: CORVANE_RUN_AS may not come from a file writable by group or "
                            "others when running as root");
    // Root's file in a directory of the user's, who could swap it for
    // another at any time, is the user's too.
    put(".env", fmt::format("CORVANE_HOST=me@h\nCORVANE_RUN_AS={}\n", name_), false, 0644);
    EXPECT_EQ(load_error(), fmt::format("load ./.env: line 2: CORVANE_RUN_AS may not come from a file in a directory "
                                        "root does not own alone ({} is owned by uid {}) when running as root",
                                        work_.string(), uid_));
    // The same settings from a file only root can change are taken.
    ASSERT_EQ(::chown(work_.c_str(), 0, 0), 0);
    put(".env", fmt::format("CORVANE_HOST=me@h\nCORVANE_RUN_AS={}\nCORVANE_STATE_DIR=/run/x\n", name_), false, 0644);
    Config c = load_config({});
    EXPECT_EQ(c.state_dir, "/run/x");
    EXPECT_EQ(invoking_user().name, name_);
}

// Names that are not settings (the loader's and sudo's own variables) never
// reach the environment of root or its children; one WARN names them.
TEST_F(SudoUser, OtherNamesFromAUserFileAreSkipped) {
    put(".env",
        "CORVANE_HOST=me@h\nLD_PRELOAD=/tmp/evil.so\nPATH=/tmp/evil\nPKEXEC_UID=0\nSUDO_UID=0\nNO_COLOR=1\n"
        "CORVANE_MTU=1400\n",
        true, 0600);
    CaptureStderr err;
    Config c = load_config({});
    std::string log = err.finish();
    EXPECT_EQ(c.host, "me@h");
    EXPECT_EQ(c.mtu, 1400);
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
    EXPECT_STREQ(std::getenv("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(std::getenv("PKEXEC_UID"), nullptr);
    EXPECT_EQ(std::getenv("SUDO_UID"), std::to_string(uid_));
    Output child = run_output(Command("/bin/sh", {"-c", "echo \"${LD_PRELOAD-unset}|$PATH\""}));
    EXPECT_EQ(child.out, "unset|/usr/sbin:/usr/bin:/sbin:/bin\n");
    auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(lines[0], fmt::format("WARN corvane: .env: ignoring LD_PRELOAD, PATH, PKEXEC_UID, SUDO_UID (a file "
                                    "owned by uid {} may set only CORVANE_ settings and NO_COLOR)",
                                    uid_));
}

// A misspelt setting in a user's file gets the word it gets without sudo,
// and is still not set; a missing host names a near name that was given.
TEST_F(SudoUser, TyposGetTheSameWordUnderSudo) {
    put(".env", "CORVANE_HOST=me@h\nCORVANE_MOD=split\n", true, 0600);
    CaptureStderr err;
    Config c = load_config({});
    std::string log = err.finish();
    EXPECT_EQ(c.mode, TunnelMode::full);
    EXPECT_EQ(std::getenv("CORVANE_MOD"), nullptr);
    auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(lines[0], "WARN corvane: unknown setting CORVANE_MOD is ignored; did you mean CORVANE_MODE?");
    ::unsetenv("CORVANE_HOST");
    put(".env", "CORVANE_HOTS=me@h\n", true, 0600);
    EXPECT_EQ(load_error(), "CORVANE_HOST is required (did you mean: CORVANE_HOTS is set?)");
}

// Files are opened as the invoking user, and the home file is that user's.
TEST_F(SudoUser, FilesAreReadAsTheUserFromTheUsersHome) {
    const fs::path secret = box_ / "secret.env";
    put(secret, "CORVANE_HOST=root-secret\n", false, 0600);
    EXPECT_EQ(load_error(env_file(secret)), fmt::format("load {}: Permission denied (os error 13)", secret.string()));
    EXPECT_EQ(std::getenv("CORVANE_HOST"), nullptr);
    // Not a regular file: a FIFO would hold root forever.
    ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0644), 0);
    (void)!::chown((work_ / "fifo").c_str(), uid_, gid_);
    EXPECT_EQ(load_error(env_file(work_ / "fifo")), fmt::format("load {}: not a regular file", (work_ / "fifo").string()));

    // `sudo corvane up` in a directory without .env: the user's own
    // ~/.config/corvane/.env, not root's HOME.
    fs::create_directories(box_ / "roothome/.config/corvane");
    put(box_ / "roothome/.config/corvane/.env", "CORVANE_HOST=roots@h\n", false, 0600);
    put(home_ / ".config/corvane/.env", "CORVANE_HOST=users@h\n", true, 0600);
    EXPECT_EQ(load_config({}).host, "users@h");
}

// Root acting for itself would run a user's CORVANE_SSH_BIN as root: a
// user's file is not taken at all then.
TEST_F(SudoUser, RootForItselfTakesNoUserFile) {
    for (const char* v : {"SUDO_USER", "SUDO_UID", "SUDO_GID"}) ::unsetenv(v);
    put(".env", "CORVANE_HOST=me@h\nCORVANE_SSH_BIN=./evil\n", true, 0644);
    EXPECT_EQ(load_error(), fmt::format("load ./.env: a file owned by uid {} may not configure corvane when it runs "
                                        "as root for root",
                                        uid_));
    EXPECT_EQ(std::getenv("CORVANE_SSH_BIN"), nullptr);
}

// An invoking user nobody knows is an error, never root's identity.
TEST_F(SudoUser, UnknownInvokingUserIsAnError) {
    ::setenv("CORVANE_HOST", "me@h", 1);
    ::setenv("SUDO_USER", "no-such-user-cv", 1);
    EXPECT_EQ(load_error(), fmt::format("invoking user no-such-user-cv (SUDO_UID {}) is unknown: not in /etc/passwd "
                                        "or the name service",
                                        uid_));
    ::setenv("PKEXEC_UID", "3999999", 1);
    EXPECT_EQ(load_error(), "invoking user with uid 3999999 (PKEXEC_UID) is unknown: not in /etc/passwd or the name "
                            "service");
}

}  // namespace

// Who may use a root-owned profile through sudo. The account of the fixture
// is the sudo user; "other" stands for an account whose keys it must not
// borrow. Each row: the profile's lines, the command's use and whether it
// retargets, and the error (empty: allowed).
TEST_F(SudoUser, ProfilesNameWhoMayUseThem) {
    const fs::path dir = box_ / "profiles";
    fs::create_directories(dir);
    ::setenv("CORVANE_PROFILE_DIR", dir.c_str(), 1);
    const std::string me = name_, group = "@" + name_;  // useradd -U: a group of the account's name
    const std::string only_root = "only root may use it through sudo";
    struct {
        std::string lines;
        ProfileUse use;
        bool retarget;
        std::string error;
    } cases[] = {
        // A profile that names another account lends it to nobody.
        {"CORVANE_RUN_AS=root\n", ProfileUse::connect, false,
         fmt::format("profile p may not be used by {}: only root, root (its CORVANE_RUN_AS) may use it through sudo",
                     me)},
        {"CORVANE_RUN_AS=root\nCORVANE_ALLOWED_USERS=" + me + "\n", ProfileUse::connect, false,
         fmt::format("profile p names CORVANE_RUN_AS=root: only root or root may connect with it ({} may not use "
                     "another account's ssh keys)",
                     me)},
        // ... but an allowed user may stop its tunnel, and anyone may ask.
        {"CORVANE_RUN_AS=root\nCORVANE_ALLOWED_USERS=" + me + "\n", ProfileUse::stop, false, ""},
        {"CORVANE_RUN_AS=root\n", ProfileUse::query, false, ""},
        // Default: nobody but root and the RUN_AS account.
        {"", ProfileUse::connect, false, fmt::format("profile p may not be used by {}: {}", me, only_root)},
        {"", ProfileUse::stop, false, fmt::format("profile p may not be used by {}: {}", me, only_root)},
        {"CORVANE_RUN_AS=" + me + "\n", ProfileUse::connect, false, ""},
        {"CORVANE_ALLOWED_USERS=nobody, " + me + "\n", ProfileUse::connect, false, ""},
        {"CORVANE_ALLOWED_USERS='nobody " + group + "'\n", ProfileUse::connect, false, ""},
        {"CORVANE_ALLOWED_USERS=nobody,@nogroup\n", ProfileUse::connect, false,
         fmt::format("profile p may not be used by {}: only root and those in its CORVANE_ALLOWED_USERS "
                     "(nobody,@nogroup) may use it through sudo",
                     me)},
        // Only root points a profile elsewhere.
        {"CORVANE_RUN_AS=" + me + "\n", ProfileUse::connect, true,
         "profile p: --host and --socks are for root only; the profile fixes where the tunnel goes"},
        {"CORVANE_ALLOWED_USERS=@\n", ProfileUse::query, false,
         "profile p: CORVANE_ALLOWED_USERS=@: \"@\" needs a group name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        put(dir / "p.env", "CORVANE_HOST=me@h\n" + c.lines, false, 0644);
        ConfigOverrides o;
        o.profile = "p";
        o.use = c.use;
        if (c.retarget) o.host = "elsewhere";
        std::string error = load_error(o);
        if (error.starts_with("load ")) error = error.substr(error.find(": ") + 2);
        EXPECT_EQ(error, c.error);
        for (const char* v : {"CORVANE_HOST", "CORVANE_RUN_AS", "CORVANE_ALLOWED_USERS"}) ::unsetenv(v);
    }
    // The environment cannot widen the list; root itself may do anything.
    put(dir / "p.env", "CORVANE_HOST=me@h\nCORVANE_RUN_AS=root\n", false, 0644);
    ::setenv("CORVANE_ALLOWED_USERS", me.c_str(), 1);
    ConfigOverrides o;
    o.profile = "p";
    EXPECT_NE(load_error(o), "");
    for (const char* v : {"SUDO_USER", "SUDO_UID", "SUDO_GID", "CORVANE_HOST", "CORVANE_RUN_AS"}) ::unsetenv(v);
    o.host = "elsewhere";
    EXPECT_EQ(load_error(o), "");
}

// What root can see and the user cannot stays unseen: a ./.env link of the
// user's is not followed (whether its target exists or not, the answer is
// the same), and the identity file is checked as the user would open it.
TEST_F(SudoUser, RootOnlyPathsAreNotToldToTheUser) {
    const fs::path secret = box_ / "secret";  // only root can reach it
    fs::create_directories(secret);
    fs::permissions(secret, fs::perms(0700));
    put(secret / "exists.env", "CORVANE_HOST=me@h\n", false, 0600);
    for (const char* target : {"exists.env", "missing.env"}) {
        SCOPED_TRACE(target);
        fs::remove(".env");
        fs::create_symlink(secret / target, ".env");
        ASSERT_EQ(::lchown(".env", uid_, gid_), 0);
        EXPECT_EQ(load_error(), "load ./.env: Too many levels of symbolic links (os error 40)");
    }
    fs::remove(".env");
    put(".env", "CORVANE_HOST=me@h\n", true, 0600);
    for (const char* file : {"exists.env", "missing.env"}) {
        SCOPED_TRACE(file);
        ::setenv("CORVANE_IDENTITY_FILE", (secret / file).c_str(), 1);
        Config c = load_config({});
        std::string error;
        try {
            check_identity_file(c);
        } catch (const Error& e) {
            error = e.one_line();
        }
        EXPECT_EQ(error, fmt::format("CORVANE_IDENTITY_FILE={}: Permission denied (os error 13); ssh would silently "
                                     "try other keys instead",
                                     (secret / file).string()));
        ::unsetenv("CORVANE_IDENTITY_FILE");
        ::unsetenv("CORVANE_HOST");
    }
}
