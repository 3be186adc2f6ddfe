// query_ssh_target against a stand-in ssh that prints a configuration dump,
// and the address lists of a target.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bounded_run.hpp"
#include "core/error.hpp"
#include "ssh/argv.hpp"
#include "ssh/master.hpp"
#include "tunnel/settings.hpp"

using namespace corvane;
using namespace corvane::ssh;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Records its arguments; prints FAKE_DUMP, or fails with FAKE_ERR.
constexpr const char* kFakeSsh = R"(#!/bin/sh
echo "$*" > "$FAKE_ARGS"
if [ -n "$FAKE_ERR" ]; then printf '%s' "$FAKE_ERR" >&2; exit 255; fi
printf '%b' "$FAKE_DUMP"
)";

class Target : public ::testing::Test {
protected:
    fs::path dir;
    Config config;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ssh_target_test." + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "ssh") << kFakeSsh;
        fs::permissions(dir / "ssh", fs::perms::owner_all);
        config.host = "alice@srv-alias";
        config.ssh_bin = (dir / "ssh").string();
        ::setenv("FAKE_ARGS", (dir / "args").c_str(), 1);
        ::setenv("FAKE_ERR", "", 1);
    }
    void TearDown() override { fs::remove_all(dir); }
    SshTarget query(const char* dump) {
        ::setenv("FAKE_DUMP", dump, 1);
        return testing_support::run_bounded(query_ssh_target(ssh_invocation(config)));
    }
    std::string failure(const char* dump) {
        try {
            query(dump);
        } catch (const Error& e) {
            return e.one_line();
        }
        return "no error";
    }
    std::string args() {
        std::ifstream in(dir / "args");
        std::string s;
        std::getline(in, s);
        return s;
    }
};

TEST_F(Target, AliasResolvesThroughTheHostnameLine) {
    config.port = 2222;
    config.ssh_args = {"-F", "/dev/null"};
    SshTarget t = query("user alice\\nhostname 127.0.0.1\\nport 2200\\nproxyjump none\\nproxycommand none\\n");
    EXPECT_EQ(args(), "-G -p 2222 -F /dev/null alice@srv-alias");
    EXPECT_EQ(t.hostname, "127.0.0.1");
    EXPECT_EQ(t.port, 2200);
    ASSERT_EQ(t.ipv4_addrs.size(), 1u);
    EXPECT_EQ(t.ipv4_addrs[0].to_string(), "127.0.0.1");
    EXPECT_TRUE(t.ipv6_addrs.empty());
}

TEST_F(Target, WithoutHostnameAndPortLines) {
    config.host = "a@b@127.0.0.2";
    SshTarget t = query("user a\\n");
    EXPECT_EQ(t.hostname, "127.0.0.2");
    EXPECT_EQ(t.port, 22);
    config.port = 2022;
    EXPECT_EQ(query("port none\\n").port, 2022);
}

TEST_F(Target, Ipv6Only) {
    SshTarget t = query("hostname ::1\\n");
    EXPECT_TRUE(t.ipv4_addrs.empty());
    ASSERT_EQ(t.ipv6_addrs.size(), 1u);
    EXPECT_EQ(t.ipv6_addrs[0].to_string(), "::1");
}

TEST_F(Target, Failures) {
    EXPECT_EQ(failure("hostname 127.0.0.1\\nproxyjump jump@bastion\\n"),
              "ProxyJump is not supported yet; use a direct SSH connection");
    // A proxy command only warns.
    EXPECT_EQ(failure("hostname 127.0.0.1\\nproxycommand nc %h %p\\n"), "no error");
    ::setenv("FAKE_ERR", "\n  command-line: bad option \xff\n", 1);
    EXPECT_EQ(failure(""), "ssh -G alice@srv-alias failed: command-line: bad option \xEF\xBF\xBD");
    config.ssh_bin = (dir / "missing").string();
    // The program that is missing is named.
    EXPECT_EQ(failure("").rfind(fmt::format("run {} -G: No such file or directory", config.ssh_bin), 0), 0u)
        << failure("");
}

TEST(TargetAddresses, DuplicatesRemovedInOrder) {
    auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };
    SshTarget t;
    add_addresses(t, {ip("10.0.0.2"), ip("2001:db8::1"), ip("10.0.0.1"), ip("10.0.0.2"), ip("2001:db8::1"),
                      ip("::1")});
    ASSERT_EQ(t.ipv4_addrs.size(), 2u);
    EXPECT_EQ(t.ipv4_addrs[0], ip("10.0.0.2"));
    EXPECT_EQ(t.ipv4_addrs[1], ip("10.0.0.1"));
    ASSERT_EQ(t.ipv6_addrs.size(), 2u);
    EXPECT_EQ(t.ipv6_addrs[0], ip("2001:db8::1"));
    EXPECT_EQ(t.ipv6_addrs[1], ip("::1"));
}

}  // namespace

namespace {

// A server that answers a remote command without end (or a configuration
// dump that never ends): the bounded collector ends the step with an error
// instead of growing this process's memory.
TEST_F(Target, EndlessAnswersAreBounded) {
    std::ofstream(dir / "ssh") << "#!/bin/sh\nexec yes\n";
    try {
        testing_support::run_bounded(remote_command(ssh_invocation(config), dir / "control", kArchText));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), "ssh remote command \"uname -m\": more than 65536 bytes of output");
    }
    EXPECT_EQ(failure(""), fmt::format("run {} -G: more than 65536 bytes of output", config.ssh_bin));
}

}  // namespace
