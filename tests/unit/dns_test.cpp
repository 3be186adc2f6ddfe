// DNS changes against a temporary resolver file (CORVANE_RESOLV_CONF) and
// recording stand-ins for `resolvectl` and `timeout`, which are the only
// programs on PATH: the machine's own resolver is never touched.
#include "host/dns.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/error.hpp"
#include "host_test_support.hpp"
#include "tunnel/settings.hpp"

using namespace corvane;
using namespace corvane::testing_support;

namespace {

const std::string kOriginal = "nameserver 9.9.9.9\nsearch example.org\n";
const std::string kRewritten = "nameserver 1.1.1.1\nsearch example.org\noptions edns0\n";

class DnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_test_logging(); }

    DnsTest() {
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(bin_);
        write_file(resolv_, kOriginal, fs::perms(0644));
        config_.state_dir = dir_ / "state";
        config_.dns_server = *parse_ip_addr("1.1.1.1");
        config_.dns_mode = DnsMode::override_;
    }

    void add_resolvectl() {
        write_script(bin_ / "resolvectl",
                     "printf 'resolvectl %s\\n' \"$*\" >> \"$DNS_LOG\"\n"
                     "if [ \"$1\" = \"$RESOLVECTL_FAIL\" ]; then echo \"  boom $1 \" >&2; exit 1; fi\n"
                     "exit 0\n");
    }
    void add_timeout() {
        write_script(bin_ / "timeout",
                     "printf 'timeout %s\\n' \"$*\" >> \"$DNS_LOG\"\n"
                     "shift\n"
                     "exec \"$@\"\n");
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_ / "calls"));
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }
    DnsState file_record() const {
        return DnsState{"t0", "resolv.conf", config_.state_dir / "resolv.conf.bak", "1.1.1.1", resolv_};
    }

    TempDir dir_;
    fs::path bin_ = dir_ / "bin";
    fs::path resolv_ = dir_ / "resolv.conf";
    ScopedEnv path_{"PATH", bin_.string()};
    ScopedEnv resolv_env_{"CORVANE_RESOLV_CONF", resolv_.string()};
    ScopedEnv log_env_{"DNS_LOG", (dir_ / "calls").string()};
    Config config_;
};

TEST_F(DnsTest, ModeOffTouchesNothing) {
    add_resolvectl();
    add_timeout();
    config_.dns_mode = DnsMode::off;
    CaptureStderr log;
    EXPECT_EQ(apply_dns(dns_settings(config_), "t0").state, std::nullopt);
    EXPECT_EQ(log.finish(), "");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(read_file(resolv_), kOriginal);
    EXPECT_FALSE(fs::exists(config_.state_dir));
}

TEST_F(DnsTest, FileMethodRewritesBacksUpAndRestoresTwice) {
    add_timeout();  // no resolvectl on this "system"
    for (auto [server, line] : {std::pair{"1.1.1.1", "1.1.1.1"},
                                std::pair{"2001:4860:4860:0:0:0:0:8888", "2001:4860:4860::8888"}}) {
        SCOPED_TRACE(server);
        config_.dns_server = *parse_ip_addr(server);
        CaptureStderr log;
        auto st = apply_dns(dns_settings(config_), "t0").state;
        auto lines = log_lines(log.finish());
        ASSERT_TRUE(st);
        DnsState want = file_record();
        want.server = line;
        EXPECT_EQ(*st, want);
        EXPECT_EQ(read_file(resolv_), fmt::format("nameserver {}\nsearch example.org\noptions edns0\n", line));
        EXPECT_EQ(read_file(*st->backup), kOriginal);
        EXPECT_EQ(fs::status(*st->backup).permissions(), fs::perms(0644));
        EXPECT_EQ(lines, std::vector<std::string>{fmt::format("INFO corvane::dns: DNS via {}: {}", resolv_.string(), line)});
        for (int i = 0; i < 2; ++i) {
            restore_dns_change(*st);
            EXPECT_EQ(read_file(resolv_), kOriginal);
        }
    }
    EXPECT_TRUE(calls().empty());
}

// Only the nameserver lines are replaced: what makes short names resolve
// (search, domain) and the resolver's options stay, in their order.
TEST(ResolverFileText, KeepsSearchDomainAndOptionsLines) {
    struct Case {
        const char* original;
        const char* want;
    } cases[] = {
        {"", "nameserver 10.0.0.1\noptions edns0\n"},
        {"nameserver 9.9.9.9\nnameserver 8.8.8.8\n", "nameserver 10.0.0.1\noptions edns0\n"},
        {"# generated\nsearch corp.example lab.example\nnameserver 9.9.9.9\noptions ndots:2 rotate\n",
         "nameserver 10.0.0.1\nsearch corp.example lab.example\noptions ndots:2 rotate\noptions edns0\n"},
        {"domain corp.example\r\n  search\tx.example \nsortlist 10.0.0.0\nsearchy a\nsearch\n",
         "nameserver 10.0.0.1\ndomain corp.example\nsearch\tx.example\noptions edns0\n"},
        {"search last.example", "nameserver 10.0.0.1\nsearch last.example\noptions edns0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original);
        EXPECT_EQ(resolver_file_text(c.original, "10.0.0.1"), c.want);
    }
}

TEST_F(DnsTest, SymbolicLinkAtTheResolverPathIsFollowed) {
    fs::path real = dir_ / "real.conf";
    fs::rename(resolv_, real);
    fs::create_symlink(real, resolv_);
    auto st = apply_dns(dns_settings(config_), "t0").state;
    ASSERT_TRUE(st);
    EXPECT_TRUE(fs::is_symlink(resolv_));
    EXPECT_EQ(read_file(real), kRewritten);
    EXPECT_EQ(read_file(*st->backup), kOriginal);
    write_file(real, "changed by someone\n", fs::perms(0644));
    restore_dns_change(*st);
    EXPECT_TRUE(fs::is_symlink(resolv_));
    EXPECT_EQ(read_file(real), kOriginal);
}

// As an unprivileged user, a resolver file it may read but not write, and
// one it may not even read.
TEST_F(DnsTest, UnwritableOrUnreadableResolverFileLeavesDnsAlone) {
    struct Case {
        fs::perms mode;
        const char* warning;
        bool backup_made;
    } cases[] = {
        {fs::perms(0644), "cannot write", true},
        {fs::perms(0600), "cannot back up", false},
    };
    fs::create_directory(config_.state_dir);
    fs::permissions(config_.state_dir, fs::perms::all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        fs::remove(config_.state_dir / "resolv.conf.bak");
        fs::permissions(resolv_, c.mode);
        fs::path logfile = dir_ / "child.log";
        write_file(logfile, "", fs::perms(0666));
        std::fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fd = ::open(logfile.c_str(), O_WRONLY | O_APPEND);
            ::dup2(fd, STDERR_FILENO);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            try {
                _exit(apply_dns(dns_settings(config_), "t0").state ? 1 : 0);
            } catch (...) {
                _exit(2);
            }
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(log_lines(read_file(logfile)),
                  std::vector<std::string>{fmt::format("WARN corvane::dns: {} {}: Permission denied (os error 13)",
                                                       c.warning, resolv_.string())});
        EXPECT_EQ(read_file(resolv_), kOriginal);
        EXPECT_EQ(fs::exists(config_.state_dir / "resolv.conf.bak"), c.backup_made);
    }
}

TEST_F(DnsTest, MethodChoiceAndFallback) {
    const std::string file_line = "INFO corvane::dns: DNS via " + resolv_.string() + ": 1.1.1.1";
    struct Case {
        const char* fail;  // the resolvectl subcommand that fails
        bool with_timeout;
        std::vector<std::string> calls;
        const char* method;
        std::vector<std::string> log;
    } cases[] = {
        {"",
         true,
         {"resolvectl --version", "timeout 3 resolvectl status", "resolvectl status",
          "timeout 5 resolvectl dns t0 1.1.1.1", "resolvectl dns t0 1.1.1.1", "timeout 3 resolvectl domain t0 ~.",
          "resolvectl domain t0 ~.", "timeout 3 resolvectl flush-caches", "resolvectl flush-caches"},
         "resolvectl",
         {"INFO corvane::dns: DNS via resolvectl on t0: 1.1.1.1"}},
        {"",
         false,
         {"resolvectl --version", "resolvectl status", "resolvectl dns t0 1.1.1.1", "resolvectl domain t0 ~.",
          "resolvectl flush-caches"},
         "resolvectl",
         {"INFO corvane::dns: DNS via resolvectl on t0: 1.1.1.1"}},
        {"--version", true, {"resolvectl --version"}, "resolv.conf", {file_line}},
        {"status",
         true,
         {"resolvectl --version", "timeout 3 resolvectl status", "resolvectl status"},
         "resolv.conf",
         {file_line}},
        {"dns",
         true,
         {"resolvectl --version", "timeout 3 resolvectl status", "resolvectl status",
          "timeout 5 resolvectl dns t0 1.1.1.1", "resolvectl dns t0 1.1.1.1", "timeout 3 resolvectl revert t0",
          "resolvectl revert t0"},
         "resolv.conf",
         {"WARN corvane::dns: resolvectl failed: resolvectl dns t0 1.1.1.1: boom dns; trying /etc/resolv.conf",
          file_line}},
        {"flush-caches",
         false,
         {"resolvectl --version", "resolvectl status", "resolvectl dns t0 1.1.1.1", "resolvectl domain t0 ~.",
          "resolvectl flush-caches", "resolvectl revert t0"},
         "resolv.conf",
         {"WARN corvane::dns: resolvectl failed: resolvectl flush-caches: boom flush-caches; trying /etc/resolv.conf",
          file_line}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fail) + (c.with_timeout ? " with timeout" : " without timeout"));
        fs::remove_all(bin_);
        fs::create_directory(bin_);
        fs::remove(dir_ / "calls");
        write_file(resolv_, kOriginal, fs::perms(0644));
        add_resolvectl();
        if (c.with_timeout) add_timeout();
        ScopedEnv fail("RESOLVECTL_FAIL", std::string(c.fail));

        CaptureStderr log;
        auto st = apply_dns(dns_settings(config_), "t0").state;
        EXPECT_EQ(log_lines(log.finish()), c.log);
        EXPECT_EQ(calls(), c.calls);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->method, c.method);
        if (st->method == "resolvectl") {
            EXPECT_EQ(*st, (DnsState{"t0", "resolvectl", std::nullopt, "1.1.1.1", std::nullopt}));
            EXPECT_EQ(read_file(resolv_), kOriginal);
            EXPECT_FALSE(fs::exists(config_.state_dir / "resolv.conf.bak"));
            restore_dns_change(*st);
            EXPECT_EQ(calls().end()[c.with_timeout ? -2 : -1],
                      c.with_timeout ? "timeout 5 resolvectl revert t0" : "resolvectl revert t0");
        } else {
            EXPECT_EQ(*st, file_record());
            EXPECT_EQ(read_file(resolv_), kRewritten);
        }
    }
}

TEST_F(DnsTest, RestoreOutcomes) {
    add_resolvectl();
    add_timeout();
    fs::create_directory(config_.state_dir);
    fs::path backup = config_.state_dir / "resolv.conf.bak";
    write_file(backup, kOriginal, fs::perms(0644));
    write_file(resolv_, kRewritten, fs::perms(0644));

    // A missing path falls back to CORVANE_RESOLV_CONF.
    restore_dns_change(DnsState{"t0", "resolv.conf", backup, "1.1.1.1", std::nullopt});
    EXPECT_EQ(read_file(resolv_), kOriginal);

    // The link may be gone already: a failing revert is no failure.
    ScopedEnv fail("RESOLVECTL_FAIL", std::string("revert"));
    restore_dns_change(DnsState{"gone0", "resolvectl", std::nullopt, "1.1.1.1", std::nullopt});
    EXPECT_EQ(calls().back(), "resolvectl revert gone0");

    struct Case {
        DnsState state;
        std::string error;
    } cases[] = {
        {{"t0", "resolv.conf", std::nullopt, "1.1.1.1", resolv_}, "resolv.conf backup path is missing"},
        {{"t0", "resolv.conf", dir_ / "nothing", "1.1.1.1", resolv_},
         fmt::format("restore {} from {}: No such file or directory (os error 2)", resolv_.string(),
                     (dir_ / "nothing").string())},
        {{"t0", "bogus\"\n", std::nullopt, "1.1.1.1", std::nullopt}, "unknown DNS method \"bogus\\\"\\n\""},
    };
    for (const Case& c : cases) {
        try {
            restore_dns_change(c.state);
            ADD_FAILURE() << "no error for " << c.state.method;
        } catch (const Error& e) {
            EXPECT_EQ(e.one_line(), c.error);
        }
    }
}

TEST_F(DnsTest, GuardRestoresOnce) {
    auto st = apply_dns(dns_settings(config_), "t0").state;
    ASSERT_TRUE(st);
    {
        DnsGuard guard(st);
        guard.restore();
        EXPECT_EQ(read_file(resolv_), kOriginal);
        EXPECT_FALSE(guard.state());
        write_file(resolv_, "changed later\n", fs::perms(0644));
    }
    EXPECT_EQ(read_file(resolv_), "changed later\n");

    DnsState broken = *st;
    broken.backup = dir_ / "nothing";
    CaptureStderr log;
    {
        DnsGuard guard(broken);
        DnsGuard moved(std::move(guard));
    }
    EXPECT_EQ(log_lines(log.finish()),
              std::vector<std::string>{fmt::format(
                  "WARN corvane::dns: DNS restore failed: restore {} from {}: No such file or directory (os error 2)",
                  resolv_.string(), (dir_ / "nothing").string())});
}

TEST_F(DnsTest, StateDirectoryThatCannotBeCreatedEndsTheApply) {
    config_.state_dir = resolv_ / "sub";
    try {
        apply_dns(dns_settings(config_), "t0");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "create " + config_.state_dir.string() + ": Not a directory (os error 20)");
    }
    EXPECT_EQ(read_file(resolv_), kOriginal);
}

TEST_F(DnsTest, RunLimited) {
    // Neither timeout nor the program: the program's own start error.
    try {
        run_limited(3, {"nosuch", "x"});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "run nosuch x: No such file or directory (os error 2)");
    }
    // The real timeout ends a command that runs too long.
    fs::create_symlink("/usr/bin/timeout", bin_ / "timeout");
    write_script(bin_ / "slow", "echo started >&2\nexec /bin/sleep 30\n");
    try {
        run_limited(1, {"slow"});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "slow: started");
    }
}

}  // namespace

// Several servers, names by domain and search domains, through each method.
// resolvectl: every server on the link, routing domains instead of "~." when
// names go by domain, search domains plainly; the file method: a nameserver
// line per server, the search domains in front of the file's own.
TEST_F(DnsTest, ServersDomainsAndSearchForEachMethod) {
    config_.dns_more_servers = {*parse_ip_addr("10.0.0.54"), *parse_ip_addr("fd00::53")};
    config_.dns_search = {"corp.example"};
    struct Case {
        std::vector<std::string> domains;
        std::string domain_call;
    } cases[] = {
        {{}, "resolvectl domain t0 ~. corp.example"},
        {{"corp.example", "10.in-addr.arpa"}, "resolvectl domain t0 ~corp.example ~10.in-addr.arpa corp.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain_call);
        fs::remove(dir_ / "calls");
        add_resolvectl();
        config_.dns_domains = c.domains;
        auto st = apply_dns(dns_settings(config_), "t0").state;
        ASSERT_TRUE(st);
        EXPECT_EQ(st->server, "1.1.1.1");
        EXPECT_EQ(calls(), (std::vector<std::string>{"resolvectl --version", "resolvectl status",
                                                     "resolvectl dns t0 1.1.1.1 10.0.0.54 fd00::53", c.domain_call,
                                                     "resolvectl flush-caches"}));
    }

    fs::remove(bin_ / "resolvectl");
    config_.dns_domains.clear();
    auto st = apply_dns(dns_settings(config_), "t0").state;
    ASSERT_TRUE(st);
    EXPECT_EQ(read_file(resolv_), "nameserver 1.1.1.1\nnameserver 10.0.0.54\nnameserver fd00::53\n"
                                  "search corp.example example.org\noptions edns0\n");
    restore_dns_change(*st);
    EXPECT_EQ(read_file(resolv_), kOriginal);
}

TEST(ResolverFileText, SearchDomainsGoInFront) {
    struct Case {
        const char* original;
        const char* want;
    } cases[] = {
        {"", "nameserver 10.7.0.1\nsearch corp.example\noptions edns0\n"},
        {"search a.example b.example\noptions ndots:2\nsearch c.example\n",
         "nameserver 10.7.0.1\nsearch corp.example c.example\noptions ndots:2\noptions edns0\n"},
        {"domain home.lan\nnameserver 192.168.1.1\n", "nameserver 10.7.0.1\nsearch corp.example home.lan\noptions edns0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original);
        EXPECT_EQ(resolver_file_text(c.original, std::vector<std::string>{"10.7.0.1"}, {"corp.example"}), c.want);
    }
}

// The forwarder that names by domain need must be listening before the
// resolver file names it: when it cannot be, DNS stays as it was.
TEST_F(DnsTest, ForwarderThatCannotListenLeavesDnsUnchanged) {
    config_.dns_domains = {"corp.example"};
    config_.tun_addr = *parse_ip_net("192.0.2.1/24");  // not an address of this machine
    CaptureStderr log;
    auto change = apply_dns(dns_settings(config_), "t0");
    auto lines = log_lines(log.finish());
    EXPECT_FALSE(change.state);
    EXPECT_FALSE(change.forwarder);
    // (After a WARN that `ip`, absent here, found no route to 9.9.9.9.)
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("WARN corvane::dns: cannot start the DNS forwarder: listen on 192.0.2.1:53: "))
        << lines.back();
    EXPECT_TRUE(lines.back().ends_with("; DNS left unchanged")) << lines.back();
    EXPECT_EQ(read_file(resolv_), kOriginal);
}

// With names by domain the resolver file names the forwarder on the TUN's
// address; dropping the guard restores the file and stops the forwarder.
bool port_53_free() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(0x7f00004d);  // 127.0.0.77
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return free;
}

TEST_F(DnsTest, NamesByDomainPointTheFileAtTheForwarder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (port 53, SO_BINDTODEVICE)";
    config_.dns_domains = {"corp.example"};
    config_.tun_addr = *parse_ip_net("127.0.0.77/8");
    {
        // (The forwarder's sockets are bound to the TUN device: loopback here.)
        DnsGuard guard(apply_dns(dns_settings(config_), "lo"));
        ASSERT_TRUE(guard.state());
        EXPECT_EQ(guard.state()->server, "1.1.1.1");
        EXPECT_EQ(read_file(resolv_), "nameserver 127.0.0.77\nsearch example.org\noptions edns0\n");
        EXPECT_FALSE(port_53_free()) << "the forwarder holds the port";
    }
    EXPECT_EQ(read_file(resolv_), kOriginal);
    EXPECT_TRUE(port_53_free()) << "the forwarder has stopped";
}
