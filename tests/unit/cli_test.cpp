// The command line, run as the real executable: exit statuses and which
// stream gets what.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli.hpp"
#include "config/helpers.hpp"
#include "core/process.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// Runs corvane with only PATH and HOME (an empty directory) in its
// environment, in an empty working directory, so no .env is found.
struct Result {
    int status;
    std::string out, err;
};

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-cli-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        Command cmd(CORVANE_BIN, std::move(args));
        env.push_back("PATH=/usr/bin:/bin");
        env.push_back("HOME=" + dir_.string());
        cmd.env = env;
        cmd.cwd = dir_.string();
        Output o = run_output(cmd);
        EXPECT_EQ(o.status.signal, 0);
        return {o.status.code, o.out, o.err};
    }
    fs::path dir_;
};

TEST_F(Cli, StatusesAndStreams) {
    struct {
        std::vector<std::string> args;
        int status;
        std::string out_has, err_has;  // "" : that stream must be empty
    } cases[] = {
        {{}, 2, "", "Usage: corvane [OPTIONS] SUBCOMMAND"},
        {{"helper"}, 2, "", "Usage: corvane helper [OPTIONS] SUBCOMMAND"},
        {{"--version"}, 0, "corvane 0.3.2 (helpers: " + std::string(corvane::client_arch), ""},
        {{"-V"}, 0, "corvane 0.3.2 (helpers: " + std::string(corvane::client_arch), ""},
        {{"--help"}, 0, "Bring the tunnel up in the foreground", ""},
        {{"-h"}, 0, "Usage: corvane [OPTIONS] SUBCOMMAND", ""},
        {{"help"}, 0, "Usage: corvane [OPTIONS] SUBCOMMAND", ""},
        {{"help", "up"}, 0, "Usage: corvane up [OPTIONS]", ""},
        {{"help", "helper", "socks"}, 0, "Usage: corvane helper socks [OPTIONS]", ""},
        {{"helper", "socks", "--help"}, 0, "--listen IP:PORT", ""},
        {{"down", "-h"}, 0, "--restore-dns", ""},
        {{"up", "--socks", "example.com:1080"}, 2, "", "invalid socket address syntax"},
        {{"up", "--host", "a", "--host", "b"}, 2, "", "'--host' cannot be used multiple times"},
        {{"helper", "socks", "--listen", "127.0.0.1:1", "--listen=127.0.0.1:2"}, 2, "", "Usage: corvane helper socks"},
        {{"down", "--restore-dns", "--restore-dns"}, 2, "", "Usage: corvane down"},
        {{"helper", "socks", "--listen", "localhost:1"}, 2, "", "invalid socket address syntax"},
        {{"bogus"}, 2, "", "bogus"},
        {{"helper", "bogus"}, 2, "", "Usage: corvane helper"},
        {{"help", "bogus"}, 2, "", "bogus"},
        {{"up", "--bogus"}, 2, "", "--bogus"},
        {{"up", "--host"}, 2, "", "--host"},
        {{"status", "--host", "x"}, 2, "", "--host"},
        // A bare word is the profile's name; a second one is too many.
        {{"up", "work", "extra"}, 2, "", "unexpected argument 'extra'"},
        {{"up", "--profile", "a", "b"}, 2, "", "excludes"},
        {{"ssh-check", "work"}, 2, "", "unexpected argument 'work'"},
        {{"status", "-v", "-v"}, 2, "", "Usage: corvane status"},
        {{"--host", "x", "up"}, 2, "", "unexpected argument '--host'"},
        // A profile is the .env file: naming both is a usage error.
        {{"up", "--profile", "work", "--env-file", "x"}, 2, "", "excludes"},
        {{"status", "--profile", "a", "--profile", "b"}, 2, "", "'--profile' cannot be used multiple times"},
        {{"up", "--help"}, 0, "CORVANE_UDP_SEPARATE_CONNECTION", ""},
    };
    for (auto& c : cases) {
        std::string name;
        for (auto& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.out_has.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        }
        if (c.err_has.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        }
    }
}

// A configuration error is the error report only: no log line, status 1;
// for up also when its options (both address forms of --socks, --log)
// passed the parser.
TEST_F(Cli, ConfigurationErrorIsTheReport) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"up"},
             {"up", "--socks", "127.0.0.1:1080", "--log", "verbose"},
             {"ssh-check", "--socks", "[::1]:1080"}}) {
        SCOPED_TRACE(args[0]);
        Result r = run(args, {"CORVANE_HOST=  "});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: CORVANE_HOST is required\n");
    }
    std::ofstream(dir_ / "bad.env") << "CORVANE_HOST=x\nCORVANE_MTU=100\n";
    Result r = run({"status", "--env-file", (dir_ / "bad.env").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: CORVANE_MTU must be 576..=9000\n");
    r = run({"down", "--env-file", (dir_ / "none.env").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: load " + (dir_ / "none.env").string() +
                         "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

// Mistakes said plainly, before anything is done: each case's message holds
// the words that name the fix, and no state directory was made.
TEST_F(Cli, MistakesSaidPlainly) {
    const fs::path state = dir_ / "state";
    const std::string st = "CORVANE_STATE_DIR=" + state.string();
    struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string err_has;
    } cases[] = {
        {{"up"}, {"CORVANE_HOTS=me@h"}, 1, "Error: CORVANE_HOST is required (did you mean: CORVANE_HOTS is set?)\n"},
        {{"ssh-check"}, {"CORVANE_HOST=me@h", "CORVANE_MOD=split"}, 1,
         "unknown setting CORVANE_MOD is ignored; did you mean CORVANE_MODE?"},
        {{"up"}, {"CORVANE_HOST=me@h", "CORVANE_MODE=split", "CORVANE_ROUTES=10.0.0.0/8,0.0.0.0/0"}, 1,
         "CORVANE_ROUTES: 0.0.0.0/0 in split mode would be a second default route; for all traffic use "
         "CORVANE_MODE=full"},
        {{"ssh-check"}, {"CORVANE_HOST=me@h", "CORVANE_SSH_BIN=/nonexistent/ssh"}, 1, "run /nonexistent/ssh -G"},
        {{"--help"}, {}, 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.env.empty() ? "" : c.env.back()));
        c.env.push_back(st);
        c.env.push_back("NO_COLOR=1");
        Result r = run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(state));
    }
    // --help says what corvane does, not a mechanism it never uses.
    Result help = run({"--help"});
    EXPECT_NE(help.out.find("VPN through an SSH login"), std::string::npos);
    EXPECT_EQ(help.out.find("ssh -D"), std::string::npos);
}

// status and down need no server: with none running, from an empty
// directory, they say so; a bad value of another row still fails them.
TEST_F(Cli, StatusAndDownNeedNoHost) {
    const std::string st = "CORVANE_STATE_DIR=" + (dir_ / "state").string();
    for (const char* cmd : {"status", "down"}) {
        SCOPED_TRACE(cmd);
        Result r = run({cmd}, {st, "CORVANE_HOST=  "});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "corvane is not running\n");
        EXPECT_EQ(r.err, "");
        r = run({cmd}, {st, "CORVANE_MTU=100"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: CORVANE_MTU must be 576..=9000\n");
    }
    Result r = run({"status", "--json"}, {st});
    EXPECT_EQ(r.out, "{\n  \"instances\": []\n}\n");
}

// The helpers take their level from their own environment, never from a
// .env file. (Their standard input is null, so they end at once.)
TEST_F(Cli, HelperLevelFromEnvironmentOnly) {
    std::ofstream(dir_ / ".env") << "CORVANE_LOG=verbose\n";
    for (const char* cmd : {"socks", "udp"}) {
        SCOPED_TRACE(cmd);
        Result r = run({"helper", cmd});
        EXPECT_EQ(r.err.find("unknown CORVANE_LOG"), std::string::npos) << r.err;
        r = run({"helper", cmd}, {"CORVANE_LOG=Verbose"});
        EXPECT_TRUE(r.err.starts_with("unknown CORVANE_LOG=verbose, using info\n")) << r.err;
    }
}

// The parser's records, in process.
TEST(ParseCommandLine, Records) {
    auto p = parse_command_line({"corvane", "up", "--socks", "[::1]:1080", "--host", "me@h", "--log", "DEBUG",
                                 "--env-file", "/e"});
    ASSERT_TRUE(p.command);
    auto& up = std::get<UpCommand>(*p.command).args;
    EXPECT_EQ(up.socks->to_string(), "[::1]:1080");
    EXPECT_EQ(*up.host, "me@h");
    EXPECT_EQ(*up.log, "DEBUG");
    EXPECT_EQ(*up.env_file, "/e");

    p = parse_command_line({"corvane", "ssh-check"});
    auto& check = std::get<SshCheckCommand>(*p.command).args;
    EXPECT_FALSE(check.socks || check.host || check.log || check.env_file);

    p = parse_command_line({"corvane", "helper", "socks"});
    EXPECT_EQ(std::get<HelperSocksCommand>(*p.command).args.listen.to_string(), "127.0.0.1:0");
    p = parse_command_line({"corvane", "helper", "socks", "--listen", "[::1]:5"});
    EXPECT_EQ(std::get<HelperSocksCommand>(*p.command).args.listen.to_string(), "[::1]:5");
    p = parse_command_line({"corvane", "helper", "udp"});
    EXPECT_TRUE(std::holds_alternative<HelperUdpCommand>(*p.command));

    p = parse_command_line({"corvane", "down", "--restore-dns"});
    EXPECT_TRUE(std::get<DownCommand>(*p.command).args.restore_dns);
    p = parse_command_line({"corvane", "down"});
    EXPECT_FALSE(std::get<DownCommand>(*p.command).args.restore_dns);
    p = parse_command_line({"corvane", "status", "--env-file", "x"});
    EXPECT_EQ(*std::get<StatusCommand>(*p.command).args.env_file, "x");

    // `up NAME`, `status NAME`, `down NAME`: the profile NAME.
    for (const char* cmd : {"up", "status", "down"}) {
        p = parse_command_line({"corvane", cmd, "work"});
        ASSERT_TRUE(p.command) << cmd;
        std::visit(
            [&](auto& c) {
                if constexpr (requires { c.args.profile; }) {
                    EXPECT_EQ(c.args.profile, "work") << cmd;
                }
            },
            *p.command);
    }
    p = parse_command_line({"corvane", "down", "--all"});
    EXPECT_TRUE(std::get<DownCommand>(*p.command).args.all);
    EXPECT_FALSE(std::get<DownCommand>(*p.command).args.selects_instance());
    p = parse_command_line({"corvane", "status", "-v", "--json"});
    EXPECT_TRUE(std::get<StatusCommand>(*p.command).args.verbose && std::get<StatusCommand>(*p.command).args.json);

    // --profile reaches load_config from every client command.
    for (const char* cmd : {"up", "ssh-check", "status", "down"}) {
        p = parse_command_line({"corvane", cmd, "--profile", "work"});
        ASSERT_TRUE(p.command) << cmd;
        auto o = std::visit(
            [](auto& c) -> ConfigOverrides {
                if constexpr (requires { c.args.overrides(); }) return c.args.overrides();
                else return {};
            },
            *p.command);
        EXPECT_EQ(o.profile, "work") << cmd;
        EXPECT_FALSE(o.env_file) << cmd;
    }
}

}  // namespace
