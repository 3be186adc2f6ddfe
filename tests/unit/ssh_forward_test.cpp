// The forward attempts against a stand-in ssh program: a forward process that
// keeps running, one that hands the forward to the master and exits with 0,
// one that fails; and the end of an SshSession (shutdown and discard).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bounded_run.hpp"
#include "ssh/session.hpp"
#include "tunnel/settings.hpp"

using namespace corvane;
using namespace corvane::ssh;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The stand-in records its arguments, answers "-O cancel" with 0 and for
// "-L" acts by FAKE_MODE: "stay" listens itself, "handover" leaves a
// listener behind and exits 0 (as a control-socket client does), "fail"
// exits 255. The listener answers every connection with the bytes of the
// file FAKE_REPLY.
constexpr const char* kFakeSsh = R"(#!/bin/sh
echo "$*" >> "$FAKE_LOG"
case " $* " in *" -O cancel "*) exit 0 ;; esac
spec=
while [ $# -gt 0 ]; do [ "$1" = -L ] && spec=$2; shift; done
port=$(echo "$spec" | cut -d: -f2)
listen() { exec socat -U TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork OPEN:$FAKE_REPLY,rdonly; }
case "$FAKE_MODE" in
  fail) exit 255 ;;
  stay) listen ;;
  handover) listen </dev/null >/dev/null 2>&1 & echo $! >> "$FAKE_PIDS"; exit 0 ;;
esac
)";

class Forward : public ::testing::Test {
protected:
    fs::path dir;
    Config config;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("ssh_forward_test." + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "ssh") << kFakeSsh;
        fs::permissions(dir / "ssh", fs::perms::owner_all);
        config.host = "srv";
        config.ssh_bin = (dir / "ssh").string();
        ::setenv("FAKE_LOG", (dir / "log").c_str(), 1);
        ::setenv("FAKE_PIDS", (dir / "pids").c_str(), 1);
        ::setenv("FAKE_REPLY", (dir / "reply").c_str(), 1);
    }
    void reply(std::string bytes) { std::ofstream(dir / "reply", std::ios::binary) << bytes; }
    void TearDown() override {
        std::ifstream pids(dir / "pids");
        for (pid_t p; pids >> p;) ::kill(p, SIGKILL);
        fs::remove_all(dir);
    }
    std::vector<std::string> log_lines() {
        std::ifstream in(dir / "log");
        std::vector<std::string> v;
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    template <typename T>
    T run(asio::awaitable<T> a) {
        return testing_support::run_bounded(std::move(a));
    }
    std::string failure(const char* mode, std::string reply) {
        ::setenv("FAKE_MODE", mode, 1);
        this->reply(reply);
        try {
            run(start_forward(ssh_invocation(config), dir / "control", 4242));
        } catch (const Error& e) {
            return e.one_line();
        }
        return "no error";
    }
};

TEST_F(Forward, ProcessThatKeepsRunningIsKept) {
    ::setenv("FAKE_MODE", "stay", 1);
    reply(std::string("\x05\x00", 2));
    ssh::Forward fw = run(start_forward(ssh_invocation(config), dir / "control", 4242));
    ASSERT_TRUE(fw.process);
    EXPECT_FALSE(fw.handed_over);
    EXPECT_FALSE(fw.process->try_wait());
    EXPECT_EQ(fw.endpoint.to_string(), "127.0.0.1:" + std::to_string(fw.local_port));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("-S {}/control -N -T -o ExitOnForwardFailure=yes -L 127.0.0.1:{}:127.0.0.1:4242 srv",
                                    dir.string(), fw.local_port));
}

TEST_F(Forward, ExitZeroHandsTheForwardToTheMaster) {
    ::setenv("FAKE_MODE", "handover", 1);
    reply(std::string("\x05\x00", 2));
    ssh::Forward fw = run(start_forward(ssh_invocation(config), dir / "control", 4242));
    EXPECT_FALSE(fw.process);
    EXPECT_TRUE(fw.handed_over);
    EXPECT_EQ(log_lines().size(), 1u);  // no cancel after a success
}

TEST_F(Forward, FiveFailedAttempts) {
    EXPECT_EQ(failure("fail", ""), "could not start ssh -L forward: ssh -L exited: exit status: 255");
    EXPECT_EQ(log_lines().size(), 5u);
}

TEST_F(Forward, HandedOverForwardOfAFailedAttemptIsCancelled) {
    EXPECT_EQ(failure("handover", "\x05\xff"), "could not start ssh -L forward: unexpected SOCKS greeting [5, 255]");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 10u);
    for (size_t i = 0; i < 10; i += 2) {
        auto spec = lines[i].substr(lines[i].find("-L ") + 3);
        spec = spec.substr(0, spec.find(' '));
        EXPECT_EQ(lines[i + 1], fmt::format("-S {}/control -O cancel -L {} srv", dir.string(), spec));
    }
}

TEST_F(Forward, ProbeOfAClosedConnection) {
    // The listener closes without a reply: the read's end-of-stream.
    EXPECT_EQ(failure("stay", ""), "could not start ssh -L forward: early eof");
}

// Shutdown and discard end every process and remove the control directory.
class SessionEnd : public Forward {
protected:
    SshSession make() {
        SshSession s;
        s.master.dir = ControlDir{dir / "cd"};
        fs::create_directories(s.master.dir.path);
        s.arm();
        s.master.process = Child::spawn(Command("sleep", {"100"}));
        s.helper = Child::spawn(Command("sleep", {"100"}));
        s.forward.process = Child::spawn(Command("sleep", {"100"}));
        return s;
    }
};

TEST_F(SessionEnd, ShutdownWaitsForAll) {
    SshSession s = make();
    run([&]() -> asio::awaitable<void> { co_await s.shutdown(); }());
    for (Child* c : {&s.master.process, &s.helper, &*s.forward.process}) {
        ASSERT_TRUE(c->status());
        EXPECT_EQ(c->status()->signal, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(dir / "cd"));
}

TEST_F(SessionEnd, DiscardAndDrop) {
    pid_t pids[3];
    {
        SshSession s = make();
        pids[0] = s.master.process.pid();
        pids[1] = s.helper.pid();
        pids[2] = s.forward.process->pid();
        SshSession moved = std::move(s);  // the moved-from session owns nothing
    }
    for (pid_t p : pids) EXPECT_NE(::kill(p, 0), 0) << p;
    EXPECT_FALSE(fs::exists(dir / "cd"));

    SshSession s = make();
    s.discard();
    EXPECT_FALSE(fs::exists(dir / "cd"));
    auto st = s.helper.try_wait();
    for (int i = 0; i < 100 && !st; ++i, usleep(10000)) st = s.helper.try_wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
}

TEST(CheckChildren, NamesTheEndedChild) {
    SshSession s;
    s.master.process = Child::spawn(Command("sleep", {"100"}));
    s.helper = Child::spawn(Command("sh", {"-c", "exit 7"}));
    s.helper.wait();
    auto e = check_children(s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->one_line(), "helper exited: exit status: 7");
    s.master.process.kill();
    s.master.process.wait();
    EXPECT_EQ(check_children(s)->one_line(), "master exited: signal: 9 (SIGKILL)");
}

}  // namespace
