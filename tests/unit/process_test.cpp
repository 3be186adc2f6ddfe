// Child processes: argument vectors without a shell, captured output, exit
// statuses, spawn failures, environment and the kill on drop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/error.hpp"
#include "core/process.hpp"
#include "host_test_support.hpp"

using namespace corvane;

TEST(Process, RunOutput) {
    struct {
        std::vector<std::string> args;
        std::string out, err;
        std::string status;
    } cases[] = {
        {{"-c", "printf 'a b'; printf e >&2"}, "a b", "e", "exit status: 0"},
        {{"-c", "exit 3"}, "", "", "exit status: 3"},
        {{"-c", "kill -9 $$"}, "", "", "signal: 9 (SIGKILL)"},
        {{"-c", "echo \"$1|$2\"", "sh", "$HOME", "two words"}, "$HOME|two words\n", "", "exit status: 0"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Output o = run_output(Command("sh", c.args));
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status.to_string(), c.status);
    }
    std::string input = "fed\n";
    EXPECT_EQ(run_output(Command("cat"), &input).out, "fed\n");
    EXPECT_EQ(run_output(Command("cat")).out, "");  // standard input is null
}

// The collector's bounds: output beyond the limit (on either stream) and a
// run beyond its time ends the collection with an error and the child dead;
// exactly the limit is fine. A large input is fed while output is read.
TEST(Process, CaptureLimits) {
    struct {
        const char* script;
        CaptureLimits limits;
        std::string error;  // "" succeeds
    } cases[] = {
        {"yes", {}, "more than 65536 bytes of output"},
        {"yes >&2", {}, "more than 65536 bytes of output"},
        {"head -c 65536 /dev/zero", {}, ""},
        {"head -c 11 /dev/zero", {10, std::nullopt}, "more than 10 bytes of output"},
        {"exec sleep 30", {kCapturedOutputLimit, std::chrono::milliseconds(200)}, "did not finish within 200ms"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::string error;
        try {
            run_output(Command("sh", {"-c", c.script}), nullptr, c.limits);
        } catch (const Error& e) {
            error = e.one_line();
        }
        EXPECT_EQ(error, c.error);
    }
    std::string big(1 << 20, 'x');
    Output o = run_output(Command("sh", {"-c", "wc -c"}), &big);
    EXPECT_EQ(o.out.substr(o.out.find_first_not_of(' ')), "1048576\n");
}

TEST(Process, EnvironmentAndDirectory) {
    Command cmd("sh", {"-c", "echo \"$A|${B-unset}|$(pwd)\""});
    cmd.set_env("A", "1");
    cmd.set_env("A", "2");
    cmd.unset_env("PATH_NOT_THERE");
    cmd.cwd = "/";
    setenv("B", "inherited", 1);
    cmd.unset_env("B");
    EXPECT_EQ(run_output(cmd).out, "2|unset|/\n");
    unsetenv("B");
}

TEST(Process, SpawnFailure) {
    try {
        Child::spawn(Command("/nonexistent/program"));
        ADD_FAILURE() << "spawned";
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "No such file or directory (os error 2)");
    }
    Command cmd("true");
    cmd.cwd = "/nonexistent";
    EXPECT_THROW(Child::spawn(cmd), Error);
}

TEST(Process, DroppedChildIsKilled) {
    pid_t pid;
    {
        Child c = Child::spawn(Command("sleep", {"30"}));
        pid = c.pid();
        EXPECT_FALSE(c.try_wait());
    }
    EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped
    Child c = Child::spawn(Command("true"));
    EXPECT_TRUE(c.wait().success());
}

// Children get a parent-death signal, which Linux ties to the thread that
// forked them: one spawned from a thread that ends must live on (it ends
// only with the process), and it runs in the network namespace of the
// thread that spawned it.
TEST(Process, ChildOutlivesTheSpawningThreadAndSharesItsNamespace) {
    std::optional<Child> child;
    std::string links_there;
    std::thread([&] {
        testing_support::enter_throwaway_netns();
        child.emplace(Child::spawn(Command("sleep", {"5"})));
        links_there = run_output(Command("ip", {"-o", "link", "show"})).out;
    }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(child->try_wait()) << "killed when its spawning thread ended: " << child->try_wait()->to_string();
    // Only loopback in the fresh namespace.
    EXPECT_EQ(std::count(links_there.begin(), links_there.end(), '\n'), 1) << links_there;
    EXPECT_NE(links_there.find(": lo:"), std::string::npos) << links_there;
    child->kill();
    EXPECT_EQ(child->wait().signal, SIGKILL);
}
