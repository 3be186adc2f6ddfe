// The state file's exact bytes and lenient reading, pid liveness, and the
// status and down commands against processes this test starts: a copy of
// sleep named "corvane" stands in for a running instance.
#include "tunnel/state.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "bounded_run.hpp"
#include "host_test_support.hpp"

using namespace corvane;
using namespace corvane::testing_support;
namespace asio = boost::asio;

namespace {

// A record with the fields given, the later ones left at their defaults.
State record(int32_t pid, std::string tun, uint64_t started, std::optional<DnsState> dns,
             std::vector<OwnedRoute> routes = {}, std::optional<KillSwitchRecord> kill_switch = std::nullopt,
             std::optional<uint32_t> owner_uid = std::nullopt) {
    State s;
    s.pid = pid;
    s.tun = std::move(tun);
    s.started = started;
    s.dns = std::move(dns);
    s.routes = std::move(routes);
    s.kill_switch = std::move(kill_switch);
    s.owner_uid = owner_uid;
    return s;
}

// A child process running `exe` (argv[0] "corvane"), killed and reaped at
// the end unless the test reaped it.
class FakeProcess {
public:
    FakeProcess(const fs::path& exe, bool ignore_sigterm) {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);  // survives exec
            ::execl(exe.c_str(), "corvane", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait (bounded) until the exec has happened.
        for (int i = 0; i < 200; ++i) {
            std::error_code ec;
            if (fs::read_symlink(fmt::format("/proc/{}/exe", pid_), ec) == exe) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FakeProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    bool running() {
        if (reaped_) return false;
        int st;
        return waitpid(pid_, &st, WNOHANG) == 0;
    }
    int wait() {
        int st = 0;
        waitpid(pid_, &st, 0);
        reaped_ = true;
        return st;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class StateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_test_logging(); }

    StateTest() {
        fs::permissions(dir_.path(), fs::perms(0755));
        config_.state_dir = dir_ / "state";
        fs::copy_file("/bin/sleep", corvane_);
        fs::copy_file("/bin/sleep", sleep_);
        ::umask(022);
    }

    // Runs a command; its standard output, and the error it ended with.
    std::string run(asio::awaitable<void> (*command)(const Config&, std::FILE*), std::string* error = nullptr) {
        std::FILE* out = std::tmpfile();
        std::exception_ptr failure;
        try {
            run_bounded(command(config_, out));
        } catch (...) {
            failure = std::current_exception();
        }
        std::rewind(out);
        std::string text;
        char buf[1024];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
        std::fclose(out);
        if (failure) {
            std::string msg = Error::from_exception(failure).one_line();
            if (error) *error = msg;
            else ADD_FAILURE() << msg;
        }
        return text;
    }

    // A resolver file in its tunnel state, with the backup of how it was.
    // The record names another file than the one this process would pick
    // (as under a plain sudo, which drops CORVANE_RESOLV_CONF): the recorded
    // file is the one to restore.
    DnsState file_dns_record() {
        fs::create_directories(config_.state_dir);
        write_file(resolv_, kTunnelResolver, fs::perms(0644));
        write_file(configured_, kTunnelResolver, fs::perms(0644));
        write_file(config_.state_dir / "resolv.conf.bak", kOriginalResolver, fs::perms(0644));
        return DnsState{"t0", "resolv.conf", config_.state_dir / "resolv.conf.bak", "1.1.1.1", resolv_};
    }
    // Whether the recorded resolver file, and only it, was put back.
    void expect_dns_restored() {
        EXPECT_EQ(read_file(resolv_), kOriginalResolver);
        EXPECT_EQ(read_file(configured_), kTunnelResolver) << "restored the configured file, not the recorded one";
    }

    bool state_file_exists() const { return fs::exists(state_file_path(config_.state_dir)); }

    TempDir dir_;
    fs::path corvane_ = dir_ / "corvane";
    fs::path sleep_ = dir_ / "sleep";
    static constexpr const char* kTunnelResolver = "nameserver 1.1.1.1\noptions edns0\n";
    static constexpr const char* kOriginalResolver = "nameserver 9.9.9.9\n";
    fs::path resolv_ = dir_ / "resolv.conf";          // recorded in the state file
    fs::path configured_ = dir_ / "configured.conf";  // what this process would choose
    ScopedEnv resolv_env_{"CORVANE_RESOLV_CONF", configured_.string()};
    ScopedEnv path_{"PATH", (dir_ / "nothing").string()};  // no resolvectl, no timeout
    Config config_;
};

TEST_F(StateTest, WrittenBytes) {
    struct Case {
        State state;
        std::string bytes;
    } cases[] = {
        {record(1234, "corvane0", 1700000000, std::nullopt),
         "{\n  \"pid\": 1234,\n  \"tun\": \"corvane0\",\n  \"started\": 1700000000,\n  \"dns\": null,\n"
         "  \"routes\": []\n}"},
        {record(42, "t\"u\\n\x01\t\x7f\xc3\xa9", 0,
               DnsState{"corvane0", "resolv.conf", "/run/corvane/resolv.conf.bak", "2001:db8::53",
                        "/etc/r\xc3\xa9solv.conf"}),
         "{\n"
         "  \"pid\": 42,\n"
         "  \"tun\": \"t\\\"u\\\\n\\u0001\\t\x7f\xc3\xa9\",\n"
         "  \"started\": 0,\n"
         "  \"dns\": {\n"
         "    \"tun\": \"corvane0\",\n"
         "    \"method\": \"resolv.conf\",\n"
         "    \"backup\": \"/run/corvane/resolv.conf.bak\",\n"
         "    \"server\": \"2001:db8::53\",\n"
         "    \"path\": \"/etc/r\xc3\xa9solv.conf\"\n"
         "  },\n"
         "  \"routes\": []\n"
         "}"},
        {record(7, "corvane0", 18446744073709551615u,
               DnsState{"corvane0", "resolvectl", std::nullopt, "1.1.1.1", std::nullopt}),
         "{\n  \"pid\": 7,\n  \"tun\": \"corvane0\",\n  \"started\": 18446744073709551615,\n  \"dns\": {\n"
         "    \"tun\": \"corvane0\",\n    \"method\": \"resolvectl\",\n    \"backup\": null,\n"
         "    \"server\": \"1.1.1.1\",\n    \"path\": null\n  },\n  \"routes\": []\n}"},
        // The routes outside the TUN, after the existing members.
        {record(8, "t0", 1, std::nullopt,
               {OwnedRoute{RouteType::unicast, RouteRole::bypass, *parse_ip_net("10.77.4.2/32"),
                           parse_ip_addr("10.77.1.254"), "eth0", 0},
                OwnedRoute{RouteType::blackhole, RouteRole::kill_switch, *parse_ip_net("::/0"), std::nullopt, "",
                           2}}),
         "{\n  \"pid\": 8,\n  \"tun\": \"t0\",\n  \"started\": 1,\n  \"dns\": null,\n  \"routes\": [\n"
         "    {\n      \"type\": \"unicast\",\n      \"role\": \"bypass\",\n      \"prefix\": \"10.77.4.2/32\",\n"
         "      \"gateway\": \"10.77.1.254\",\n      \"dev\": \"eth0\",\n      \"metric\": 0\n    },\n"
         "    {\n      \"type\": \"blackhole\",\n      \"role\": \"kill-switch\",\n      \"prefix\": \"::/0\",\n"
         "      \"gateway\": null,\n      \"dev\": \"\",\n      \"metric\": 2\n    }\n  ]\n}"},
        // The user who started it, after every other member.
        {record(9, "t0", 1, std::nullopt, {}, std::nullopt, 1000u),
         "{\n  \"pid\": 9,\n  \"tun\": \"t0\",\n  \"started\": 1,\n  \"dns\": null,\n  \"routes\": [],\n"
         "  \"owner_uid\": 1000\n}"},
    };
    // Changes recorded before they were made, and the kill switch's table:
    // new members only where they apply, so older readers see what they knew.
    {
        State s = record(
            9, "t0", 1, DnsState{"t0", "resolv.conf", "/run/corvane/resolv.conf.bak", "1.1.1.1", "/etc/resolv.conf", true},
            {OwnedRoute{RouteType::unicast, RouteRole::bypass, *parse_ip_net("10.77.4.2/32"),
                        parse_ip_addr("10.77.1.254"), "eth0", 0, true}},
            KillSwitchRecord{"corvane_t0", true});
        config_.state_dir = dir_ / "c";
        write_state(config_.state_dir, s);
        const std::string bytes = read_file(state_file_path(config_.state_dir));
        EXPECT_NE(bytes.find("\"path\": \"/etc/resolv.conf\",\n    \"intended\": true\n  }"), std::string::npos) << bytes;
        EXPECT_NE(bytes.find("\"metric\": 0,\n      \"intended\": true\n"), std::string::npos) << bytes;
        EXPECT_NE(bytes.find("\"kill_switch\": {\n    \"table\": \"corvane_t0\",\n    \"intended\": true\n  }\n}"),
                  std::string::npos)
            << bytes;
        EXPECT_EQ(read_state(config_.state_dir), s);
    }
    config_.state_dir = dir_ / "a" / "b";  // created with its parents
    for (const Case& c : cases) {
        write_state(config_.state_dir, c.state);
        EXPECT_EQ(read_file(state_file_path(config_.state_dir)), c.bytes);
        EXPECT_EQ(read_state(config_.state_dir), c.state);
    }
    write_state(config_.state_dir, cases[0].state);  // rewritten in place, truncated
    EXPECT_EQ(read_file(state_file_path(config_.state_dir)), cases[0].bytes);
    EXPECT_EQ(fs::status(state_file_path(config_.state_dir)).permissions(), fs::perms(0644));
}

TEST_F(StateTest, WriteFailures) {
    State bad = record(1, "t0", 1, DnsState{"t0", "resolv.conf", "/tmp/\xff\xfe.bak", "1.1.1.1", "/etc/resolv.conf"});
    try {
        write_state(config_.state_dir, bad);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "serialize state: path contains invalid UTF-8 characters");
    }
    EXPECT_FALSE(state_file_exists());

    write_file(dir_ / "file", "", fs::perms(0644));
    try {
        write_state(dir_ / "file" / "x", record(1, "t0", 1, std::nullopt));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "create " + (dir_ / "file" / "x").string() + ": Not a directory (os error 20)");
    }
}

TEST_F(StateTest, LenientReading) {
    const std::string path = state_file_path(config_.state_dir).string();
    EXPECT_EQ(read_state(config_.state_dir), std::nullopt);  // no file

    struct Case {
        const char* text;
        std::optional<State> state;  // absent: a parse error
    } cases[] = {
        {R"({ "extra": [1, {"x": 2}], "started": 5, "tun": "t0", "pid": 9, "dns": null, "more": true })",
         record(9, "t0", 5, std::nullopt)},
        {R"({"pid":9,"tun":"t0","started":5})", record(9, "t0", 5, std::nullopt)},
        {R"({"pid":9,"tun":"t0","started":5,"dns":{"server":"1.1.1.1","method":"resolvectl","tun":"t0","x":1}})",
         record(9, "t0", 5, DnsState{"t0", "resolvectl", std::nullopt, "1.1.1.1", std::nullopt})},
        {R"({"pid":-2147483648,"tun":"t0","started":0})", record(-2147483648, "t0", 0, std::nullopt)},
        {R"({"pid":2147483648,"tun":"t0","started":5})", std::nullopt},
        {R"({"pid":-2147483649,"tun":"t0","started":5})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":-1})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":18446744073709551616})", std::nullopt},
        {R"({"pid":9.5,"tun":"t0","started":5})", std::nullopt},
        {R"({"pid":"9","tun":"t0","started":5})", std::nullopt},
        {R"({"pid":9,"tun":"t0"})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"dns":{"tun":"t0","server":"1.1.1.1"}})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"dns":"resolvectl"})", std::nullopt},
        {R"({"pid":9,"tun":"t0","sta)", std::nullopt},
        {"", std::nullopt},
        {"[]", std::nullopt},
        // Routes: each must be one this program could have added.
        {R"({"pid":9,"tun":"t0","started":5,"routes":[{"type":"blackhole","role":"ipv6-block","prefix":"::/1",)"
         R"("gateway":null,"dev":"","metric":1024}]})",
         record(9, "t0", 5, std::nullopt,
               {OwnedRoute{RouteType::blackhole, RouteRole::ipv6_block, *parse_ip_net("::/1"), std::nullopt, "",
                           1024}})},
        {R"({"pid":9,"tun":"t0","started":5,"routes":null})", record(9, "t0", 5, std::nullopt)},
        {R"({"pid":9,"tun":"t0","started":5,"routes":{}})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"routes":[{"type":"unicast","role":"bypass","prefix":"10.0.0.1",)"
         R"("gateway":null,"dev":"eth0","metric":0}]})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"routes":[{"type":"unicast","role":"bypass","prefix":"10.0.0.1/32",)"
         R"("gateway":null,"dev":"-x","metric":0}]})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"routes":[{"type":"unicast","role":"bypass","prefix":"10.0.0.1/32",)"
         R"("gateway":"::1","dev":"eth0","metric":0}]})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"routes":[{"type":"blackhole","role":"bypass","prefix":"10.0.0.1/32",)"
         R"("gateway":null,"dev":"eth0","metric":0}]})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"routes":[{"type":"unicast","role":"other","prefix":"10.0.0.1/32",)"
         R"("gateway":null,"dev":"eth0","metric":0}]})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"routes":[{"type":"unicast","role":"bypass","prefix":"10.0.0.1/32",)"
         R"("gateway":null,"dev":"eth0","metric":-1}]})", std::nullopt},
        // The kill switch's table: only a name this program makes reaches nft.
        {R"({"pid":9,"tun":"t0","started":5,"kill_switch":{"table":"corvane_t0"}})",
         record(9, "t0", 5, std::nullopt, {}, KillSwitchRecord{"corvane_t0", false})},
        {R"({"pid":9,"tun":"t0","started":5,"kill_switch":null})", record(9, "t0", 5, std::nullopt)},
        {R"({"pid":9,"tun":"t0","started":5,"kill_switch":{"table":"filter"}})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"kill_switch":{"table":"corvane_t0; flush ruleset"}})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"kill_switch":{"table":"corvane_t0","intended":"yes"}})", std::nullopt},
        {R"({"pid":9,"tun":"t0","started":5,"routes":[{"type":"unicast","role":"bypass","prefix":"10.0.0.1/32",)"
         R"("gateway":null,"dev":"eth0","metric":0,"intended":1}]})", std::nullopt},
    };
    fs::create_directories(config_.state_dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(path, c.text, fs::perms(0644));
        try {
            auto st = read_state(config_.state_dir);
            ASSERT_TRUE(c.state) << "read as a state";
            EXPECT_EQ(st, c.state);
        } catch (const Error& e) {
            EXPECT_FALSE(c.state) << e.one_line();
            ASSERT_EQ(e.chain().size(), 2u) << e.one_line();
            EXPECT_EQ(e.chain()[0], "parse " + path);
        }
    }

    fs::remove(path);
    fs::create_directory(path);
    try {
        read_state(config_.state_dir);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "read " + path + ": Is a directory (os error 21)");
    }
}

TEST_F(StateTest, PidAliveOnlyForInstancesOfThisProgram) {
    FakeProcess instance(corvane_, false);
    FakeProcess other(sleep_, false);  // what a reused pid looks like
    FakeProcess zombie(corvane_, false);
    ::kill(zombie.pid(), SIGKILL);
    siginfo_t info{};
    waitid(P_PID, zombie.pid(), &info, WEXITED | WNOWAIT);  // dead, not reaped
    FakeProcess reaped(corvane_, false);
    const pid_t gone = reaped.pid();
    ::kill(gone, SIGKILL);
    reaped.wait();

    EXPECT_TRUE(pid_alive(instance.pid()));
    EXPECT_TRUE(pid_alive(getpid()));  // named like the running executable
    EXPECT_FALSE(pid_alive(other.pid()));
    EXPECT_FALSE(pid_alive(zombie.pid()));
    EXPECT_FALSE(pid_alive(gone));
    EXPECT_FALSE(pid_alive(0));
    EXPECT_FALSE(pid_alive(-1));
    EXPECT_FALSE(pid_alive(std::numeric_limits<int32_t>::min()));
}

TEST_F(StateTest, StatusAndDownWithoutAFileOrWithAStaleOne) {
    EXPECT_EQ(run(status_command), "corvane is not running\n");
    EXPECT_EQ(run(down_command), "corvane is not running\n");

    FakeProcess reaped(corvane_, false);
    const pid_t gone = reaped.pid();
    ::kill(gone, SIGKILL);
    reaped.wait();
    FakeProcess other(sleep_, false);

    for (pid_t pid : {gone, other.pid(), 0}) {
        SCOPED_TRACE(pid);
        write_state(config_.state_dir, record(pid, "t0", 5, file_dns_record()));
        EXPECT_EQ(run(status_command), fmt::format("pid={} tun=t0 started=5 running=false dns=resolv.conf\n", pid));
        EXPECT_EQ(run(down_command), fmt::format("stopping pid {} (tun t0)\n", pid));
        expect_dns_restored();
        EXPECT_FALSE(state_file_exists());
    }
    EXPECT_TRUE(other.running());  // an unrelated process is never signalled

    write_state(config_.state_dir, record(gone, "t0", 5, std::nullopt));
    // What atomic writes killed half-way left beside it goes with it; other
    // files stay.
    const char* leftovers[] = {"state.json.AbC123", "resolv.conf.bak.x1y2z3", "live.json.QwErTy"};
    const char* kept[] = {"state.json.old", "state.json.a-b-c1", "notes.txt"};
    for (const char* n : leftovers) write_file(config_.state_dir / n, "x");
    for (const char* n : kept) write_file(config_.state_dir / n, "x");
    EXPECT_EQ(run(status_command), fmt::format("pid={} tun=t0 started=5 running=false dns=off\n", gone));
    EXPECT_EQ(run(down_command), fmt::format("stopping pid {} (tun t0)\n", gone));
    EXPECT_FALSE(state_file_exists());
    for (const char* n : leftovers) EXPECT_FALSE(fs::exists(config_.state_dir / n)) << n;
    for (const char* n : kept) {
        EXPECT_TRUE(fs::exists(config_.state_dir / n)) << n;
        fs::remove(config_.state_dir / n);
    }

    write_state(config_.state_dir, record(gone, "t0", 5, DnsState{"t0", "bogus", std::nullopt, "1.1.1.1", std::nullopt}));
    std::string error;
    run(down_command, &error);
    EXPECT_EQ(error, "unknown DNS method \"bogus\"");
    EXPECT_TRUE(state_file_exists());
}

TEST_F(StateTest, DownStopsALiveInstance) {
    for (bool ignores_sigterm : {false, true}) {
        SCOPED_TRACE(ignores_sigterm ? "ignores SIGTERM" : "obeys SIGTERM");
        FakeProcess instance(corvane_, ignores_sigterm);
        write_state(config_.state_dir, record(instance.pid(), "t0", 5, file_dns_record()));
        EXPECT_EQ(run(status_command),
                  fmt::format("pid={} tun=t0 started=5 running=true dns=resolv.conf\n", instance.pid()));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run(down_command), fmt::format("stopping pid {} (tun t0)\n", instance.pid()));
        auto waited = std::chrono::steady_clock::now() - t0;
        int st = instance.wait();
        ASSERT_TRUE(WIFSIGNALED(st));
        if (ignores_sigterm) {
            EXPECT_EQ(WTERMSIG(st), SIGKILL);
            EXPECT_GE(waited, std::chrono::milliseconds(4900));  // 50 checks 100 ms apart first
        } else {
            EXPECT_EQ(WTERMSIG(st), SIGTERM);
        }
        expect_dns_restored();
        EXPECT_FALSE(state_file_exists());
    }
}

// Run as nobody against an instance that root runs: `down` names the owner
// and stops nothing; a record of an older version (no owner) is root's to
// stop; with the owner's own uid, only the kill itself is refused.
TEST_F(StateTest, InstanceOfAnotherUserWhenNotRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    FakeProcess instance(corvane_, false);
    FakeProcess other(sleep_, false);
    struct {
        std::optional<uint32_t> owner;
        std::string said;
    } cases[] = {
        {0u, fmt::format("pid {} (tun t0) belongs to root (uid 0); only that user or root may stop it", instance.pid())},
        {std::nullopt, fmt::format("pid {} (tun t0) was started by an older corvane that did not record who started "
                                   "it; only root may stop it",
                                   instance.pid())},
        {65534u, fmt::format("stopping pid {0} (tun t0)\nneed root to stop pid {0}", instance.pid())},
    };
    for (const auto& c : cases) {
        write_state(config_.state_dir, record(instance.pid(), "t0", 5, std::nullopt, {}, std::nullopt, c.owner));
        fs::path out = dir_ / "out";
        write_file(out, "", fs::perms(0666));

        std::fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            std::FILE* f = std::fopen(out.c_str(), "a");
            fmt::print(f, "{} {}\n", pid_alive(instance.pid()), pid_alive(other.pid()));
            std::string error = "none";
            std::string text = run(status_command) + run(down_command, &error);
            fmt::print(f, "{}{}\n", text, error);
            std::fclose(f);
            _exit(0);
        }
        int st = 0;
        waitpid(child, &st, 0);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(read_file(out), fmt::format("true false\n"
                                              "pid={0} tun=t0 started=5 running=true dns=off\n"
                                              "{1}\n",
                                              instance.pid(), c.said));
        EXPECT_TRUE(instance.running());
        EXPECT_TRUE(state_file_exists());
    }
}

TEST_F(StateTest, UpRefusesALiveInstanceAndClearsAStaleOne) {
    FakeProcess instance(corvane_, false);
    write_state(config_.state_dir, record(instance.pid(), "t0", 5, file_dns_record()));
    try {
        check_no_running_instance(config_.state_dir);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), fmt::format("already running (pid {}, tun t0)", instance.pid()));
    }
    EXPECT_TRUE(state_file_exists());

    FakeProcess other(sleep_, false);  // the recorded pid now runs something else
    write_state(config_.state_dir, record(other.pid(), "t0", 5, file_dns_record()));
    CaptureStderr log;
    check_no_running_instance(config_.state_dir);
    EXPECT_EQ(log.finish().find("WARN"), std::string::npos);
    EXPECT_FALSE(state_file_exists());
    expect_dns_restored();  // the stale change is undone
    EXPECT_TRUE(other.running());

    State mine = make_state("t1", std::nullopt);
    EXPECT_EQ(mine.pid, getpid());
    EXPECT_GT(mine.started, 1600000000u);
}

}  // namespace

// As root, a state directory anyone else could change is refused by `up`
// and `down` before they read or write anything in it.
TEST_F(StateTest, StateDirectoryOthersCouldChangeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the rules apply to root";
    const fs::path good = dir_ / "good";
    fs::create_directories(good);
    fs::permissions(good, fs::perms(0755));
    const std::string rule =
        "; as root, every directory of its path must be owned by root and not writable by group or others (a "
        "sticky directory such as /tmp may only be a parent)";
    struct {
        const char* name;
        std::function<fs::path()> make;  // the state directory to try
        std::string why;                 // "" accepted, else "COMPONENT reason"
    } cases[] = {
        {"root's, under sticky /tmp", [&] { return good / "state"; }, ""},
        {"not created yet", [&] { return good / "a/b/state"; }, ""},
        {"owned by a user",
         [&] {
             fs::create_directories(dir_ / "user");
             (void)!::chown((dir_ / "user").c_str(), 65534, 65534);
             return dir_ / "user";
         },
         (dir_ / "user").string() + " is owned by uid 65534"},
        {"parent owned by a user",
         [&] {
             fs::create_directories(dir_ / "user2/state");
             (void)!::chown((dir_ / "user2").c_str(), 65534, 65534);
             return dir_ / "user2/state";
         },
         (dir_ / "user2").string() + " is owned by uid 65534"},
        {"group-writable",
         [&] {
             fs::create_directories(dir_ / "gw");
             fs::permissions(dir_ / "gw", fs::perms(0775));
             return dir_ / "gw";
         },
         (dir_ / "gw").string() + " is writable by group or others"},
        {"sticky as the directory itself",
         [&] {
             fs::create_directories(dir_ / "sticky");
             fs::permissions(dir_ / "sticky", fs::perms(01777));
             return dir_ / "sticky";
         },
         (dir_ / "sticky").string() + " is writable by group or others"},
        {"a user's link to root's directory",
         [&] {
             fs::create_directory_symlink(good, dir_ / "ulink");
             (void)!::lchown((dir_ / "ulink").c_str(), 65534, 65534);
             return dir_ / "ulink";
         },
         (dir_ / "ulink").string() + " is a symbolic link not owned by root"},
        {"root's link to a user's directory",
         [&] {
             fs::create_directory_symlink(dir_ / "user", dir_ / "rlink");
             return dir_ / "rlink";
         },
         (dir_ / "user").string() + " is owned by uid 65534"},
        {"root's link to root's directory",
         [&] {
             fs::create_directory_symlink(good, dir_ / "glink");
             return dir_ / "glink";
         },
         ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        config_.state_dir = c.make();
        const bool accepted = c.why.empty();
        const std::string want = accepted ? "" : "state directory " + config_.state_dir.string() + ": " + c.why + rule;
        std::string error;
        try {
            check_no_running_instance(config_.state_dir);
        } catch (const Error& e) {
            error = e.one_line();
        }
        EXPECT_EQ(error, want);
        error.clear();
        // A record `down` would act on, were the directory accepted.
        if (!accepted) {
            std::error_code ec;
            fs::create_directories(config_.state_dir, ec);
            write_file(state_file_path(config_.state_dir), encode_state(record(0, "t0", 5, std::nullopt)));
        }
        std::string out = run(down_command, &error);
        EXPECT_EQ(error, want);
        if (!accepted) {
            EXPECT_EQ(out, "");
            EXPECT_TRUE(state_file_exists());
        }
    }
}

// state.json is replaced by a rename, never written or read through a link;
// a record whose DNS backup is not the state directory's own is refused
// before anything is signalled or copied.
TEST_F(StateTest, LinksAndForeignBackupsAreNotFollowed) {
    fs::create_directories(config_.state_dir);
    const fs::path victim = dir_ / "victim";
    write_file(victim, "precious\n", fs::perms(0644));
    fs::create_symlink(victim, state_file_path(config_.state_dir));
    std::string error;
    try {
        read_state(config_.state_dir);
    } catch (const Error& e) {
        error = e.one_line();
    }
    EXPECT_EQ(error, "read " + state_file_path(config_.state_dir).string() +
                         ": Too many levels of symbolic links (os error 40)");
    write_state(config_.state_dir, record(7, "t0", 5, std::nullopt));
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_FALSE(fs::is_symlink(state_file_path(config_.state_dir)));
    EXPECT_EQ(read_state(config_.state_dir)->pid, 7);
    EXPECT_EQ(std::distance(fs::directory_iterator(config_.state_dir), {}), 1);  // no temporary left

    // backup = a file of someone else's choosing, path = the resolver file.
    write_file(resolv_, "nameserver 1.1.1.1\n", fs::perms(0644));
    FakeProcess instance(corvane_, false);
    write_state(config_.state_dir,
                record(instance.pid(), "t0", 5, DnsState{"t0", "resolv.conf", victim, "1.1.1.1", resolv_}));
    std::string out = run(down_command, &error);
    EXPECT_EQ(error, fmt::format("state file names the DNS backup {}, not this state directory's {}; not "
                                 "restoring it",
                                 victim.string(), (config_.state_dir / "resolv.conf.bak").string()));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(instance.running());
    EXPECT_EQ(read_file(resolv_), "nameserver 1.1.1.1\n");
    error.clear();
    try {
        check_no_running_instance(config_.state_dir);  // live: refused as running first
    } catch (const Error& e) {
        error = e.one_line();
    }
    EXPECT_EQ(error, fmt::format("already running (pid {}, tun t0)", instance.pid()));
}
