// The exact ssh argument vectors and standard streams of every invocation,
// the remote command texts, and the parsers of what ssh and the helper print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "config/config.hpp"
#include "config/helpers.hpp"
#include "core/printable.hpp"
#include "ssh/argv.hpp"
#include "ssh/deploy.hpp"
#include "ssh/master.hpp"
#include "ssh/session.hpp"
#include "ssh/sh_quote.hpp"
#include "tunnel/settings.hpp"

using namespace corvane;
using namespace corvane::ssh;
using V = std::vector<std::string>;

namespace {

std::string testing_read(const std::filesystem::path& p) {
    std::string out;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

Config full_config() {
    Config c;
    c.host = "alice@example.org";
    c.port = 2222;
    c.identity_file = "/keys/id_ed25519";
    c.ssh_bin = "/opt/ssh";
    c.ssh_args = {"-o", "BatchMode=yes", "-v"};
    c.log = "debug";
    return c;
}

Config bare_config() {
    Config c;
    c.host = "srv";
    return c;
}

struct Case {
    const char* name;
    Command cmd;
    V argv;
    Stdio in, out, err;
};

}  // namespace

TEST(SshArgv, EveryInvocation) {
    const Config config = full_config();
    const SshInvocation c = ssh_invocation(config);
    const std::filesystem::path sock = "/run/corvane/42/control";
    const V opts{"-p", "2222", "-i", "/keys/id_ed25519", "-o", "BatchMode=yes", "-v"};
    auto with = [](V head, const V& mid, V tail) {
        head.insert(head.end(), mid.begin(), mid.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    SshMaster master;
    master.control_socket = sock;
    const std::string S = sock.string();
    const std::string socks_text = "exec env NO_COLOR=1 CORVANE_LOG=debug ~/h helper socks --listen 127.0.0.1:0";
    Config reconnecting = config;
    reconnecting.reconnect = ReconnectMode::on;
    SshInvocation read_only_home(c);
    read_only_home.ssh_dir_read_only = true;
    read_only_home.connect_timeout = 15;
    // The connect timeout, when the user's configuration sets none.
    SshInvocation with_timeout(c);
    with_timeout.connect_timeout = 15;
    SshInvocation reconnecting_timeout = ssh_invocation(reconnecting);
    reconnecting_timeout.connect_timeout = 15;
    // To a remembered address: before the user's options, so that it wins
    // over a HostName there.
    SshInvocation pinned(c);
    pinned.destination_options = {"-o", "HostName=192.0.2.7", "-o", "HostKeyAlias=[srv.example]:2222"};
    std::vector<Case> cases{
        {"master to a remembered address", master_command(pinned, sock),
         with({"/opt/ssh", "-M", "-S", S, "-N", "-T", "-o", "ExitOnForwardFailure=yes", "-o",
               "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o", "HostName=192.0.2.7", "-o",
               "HostKeyAlias=[srv.example]:2222"},
              opts, {"alice@example.org"}),
         Stdio::inherit, Stdio::null, Stdio::pipe},
        {"config query", config_query_command(c), with({"/opt/ssh", "-G"}, opts, {"alice@example.org"}),
         Stdio::inherit, Stdio::pipe, Stdio::pipe},
        {"master", master_command(with_timeout, sock),
         with({"/opt/ssh", "-M", "-S", S, "-N", "-T", "-o", "ExitOnForwardFailure=yes", "-o",
               "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"},
              opts, {"-o", "ConnectTimeout=15", "alice@example.org"}),
         Stdio::inherit, Stdio::null, Stdio::pipe},
        // Reconnecting notices a silent loss within 20 s.
        {"master, reconnect on", master_command(reconnecting_timeout, sock),
         with({"/opt/ssh", "-M", "-S", S, "-N", "-T", "-o", "ExitOnForwardFailure=yes", "-o",
               "ServerAliveInterval=4", "-o", "ServerAliveCountMax=3"},
              opts, {"-o", "ConnectTimeout=15", "alice@example.org"}),
         Stdio::inherit, Stdio::null, Stdio::pipe},
        // A read-only ~/.ssh (the unit's ProtectHome=read-only): no attempt to
        // record further host keys, placed after the user's arguments.
        {"master, read-only ~/.ssh", master_command(read_only_home, sock),
         with({"/opt/ssh", "-M", "-S", S, "-N", "-T", "-o", "ExitOnForwardFailure=yes", "-o",
               "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"},
              opts, {"-o", "UpdateHostKeys=no", "-o", "ConnectTimeout=15", "alice@example.org"}),
         Stdio::inherit, Stdio::null, Stdio::pipe},
        // The user's own ConnectTimeout (arguments or ~/.ssh/config) is left alone.
        {"master, user's ConnectTimeout", master_command(c, sock),
         with({"/opt/ssh", "-M", "-S", S, "-N", "-T", "-o", "ExitOnForwardFailure=yes", "-o",
               "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"},
              opts, {"alice@example.org"}),
         Stdio::inherit, Stdio::null, Stdio::pipe},
        {"master check", master_check_command(c, sock), {"/opt/ssh", "-S", S, "-O", "check", "alice@example.org"},
         Stdio::inherit, Stdio::pipe, Stdio::pipe},
        {"remote command", remote_command_command(c, sock, "uname -m"),
         with({"/opt/ssh", "-S", S, "-T"}, opts, {"alice@example.org", any_shell_word("uname -m")}), Stdio::null, Stdio::pipe,
         Stdio::pipe},
        {"helper upload", helper_upload_command(c, sock, "X"),
         with({"/opt/ssh", "-S", S, "-T"}, opts, {"alice@example.org", any_shell_word("X")}), Stdio::pipe, Stdio::null,
         Stdio::inherit},
        {"helper start", helper_start_command(c, sock, socks_text),
         with({"/opt/ssh", "-S", S, "-T"}, opts, {"alice@example.org", any_shell_word(socks_text)}), Stdio::pipe, Stdio::pipe,
         Stdio::inherit},
        {"local forward", forward_command(c, sock, 40001, 39999),
         with({"/opt/ssh", "-S", S, "-N", "-T", "-o", "ExitOnForwardFailure=yes", "-L",
               "127.0.0.1:40001:127.0.0.1:39999"},
              opts, {"alice@example.org"}),
         Stdio::null, Stdio::null, Stdio::inherit},
        {"forward cancel", forward_cancel_command(c, sock, 40001, 39999),
         {"/opt/ssh", "-S", S, "-O", "cancel", "-L", "127.0.0.1:40001:127.0.0.1:39999", "alice@example.org"},
         Stdio::null, Stdio::pipe, Stdio::pipe},
        {"ipv6 probe", ssh_probe_ipv6_command(c, master),
         with({"/opt/ssh", "-S", S, "-T"}, opts,
              {"alice@example.org", any_shell_word("ip -6 addr show scope global 2>/dev/null | grep inet6 | grep -qv 'inet6 f[cd]'")}),
         Stdio::null, Stdio::null, Stdio::null},
        {"udp gateway", ssh_udp_gateway_command(c, master, "~/.local/share/corvane/corvane"),
         with({"/opt/ssh", "-S", S, "-T"}, opts,
              {"alice@example.org", any_shell_word(udp_gateway_text("debug", "~/.local/share/corvane/corvane"))}),
         Stdio::pipe, Stdio::pipe, Stdio::inherit},
        // Without port, identity file and extra arguments nothing is added.
        {"bare config query", config_query_command(ssh_invocation(bare_config())), {"ssh", "-G", "srv"}, Stdio::inherit,
         Stdio::pipe, Stdio::pipe},
        {"bare remote command", remote_command_command(ssh_invocation(bare_config()), sock, "true"),
         {"ssh", "-S", S, "-T", "srv", "exec sh -c 'true'"}, Stdio::null, Stdio::pipe, Stdio::pipe},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.cmd.argv(), k.argv);
        EXPECT_EQ(k.cmd.in, k.in);
        EXPECT_EQ(k.cmd.out, k.out);
        EXPECT_EQ(k.cmd.err, k.err);
    }
}

// Every ssh child runs as the invoking user the settings carry, not as
// root with root's keys and known hosts.
TEST(SshArgv, EveryCommandRunsAsTheInvokingUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root runs ssh as someone else";
    Config config = full_config();
    config.user = InvokingUser{"nobody", "/nonexistent", 65534, 65534};
    const SshInvocation ssh = ssh_invocation(config);
    const std::filesystem::path sock = "/run/corvane/42/control";
    SshMaster master;
    master.control_socket = sock;
    for (const Command& cmd :
         {config_query_command(ssh), master_command(ssh, sock), master_check_command(ssh, sock),
          remote_command_command(ssh, sock, "true"), helper_upload_command(ssh, sock, "X"),
          helper_start_command(ssh, sock, "X"), forward_command(ssh, sock, 1, 2),
          forward_cancel_command(ssh, sock, 1, 2), ssh_probe_ipv6_command(ssh, master),
          ssh_udp_gateway_command(ssh, master, "~/h")}) {
        SCOPED_TRACE(cmd.argv().size() > 1 ? cmd.argv()[1] : "");
        EXPECT_EQ(cmd.uid, std::optional<uid_t>(65534));
        EXPECT_EQ(cmd.gid, std::optional<gid_t>(65534));
        ASSERT_TRUE(cmd.env);
        EXPECT_NE(std::find(cmd.env->begin(), cmd.env->end(), "HOME=/nonexistent"), cmd.env->end());
    }
}

TEST(SshArgv, RemoteTexts) {
    EXPECT_EQ(helper_arch_digest_text("~/h"), "uname -m; " + helper_digest_text("~/h"));
    {
        auto both = parse_arch_digest("x86_64\ngzip\n0123abcd  /home/a/h\n");
        EXPECT_EQ(both.arch, "x86_64");
        EXPECT_EQ(both.digest_output, "gzip\n0123abcd  /home/a/h\n");
        auto fresh = parse_arch_digest("x86_64\n");  // no helper there yet
        EXPECT_EQ(fresh.arch, "x86_64");
        EXPECT_EQ(fresh.digest_output, "");
    }
    EXPECT_EQ(helper_digest_text("~/.local/share/corvane/corvane"),
              "command -v gzip >/dev/null 2>&1 && echo gzip; sha256sum -- ~/.local/share/corvane/corvane 2>/dev/null "
              "|| true");
    EXPECT_EQ(helper_digest_text("~/a b;c"),
              "command -v gzip >/dev/null 2>&1 && echo gzip; sha256sum -- ~/'a b;c' 2>/dev/null || true");
    EXPECT_EQ(helper_upload_text("/srv/h", "0123abcd"),
              "p=/srv/h; t=\"$p.new.0123abcd\"; mkdir -p -- \"$(dirname -- \"$p\")\" && set -C && cat > \"$t\" && "
              "chmod 700 \"$t\" && mv -f -- \"$t\" \"$p\" || { rm -f -- \"$t\"; exit 1; }");
    EXPECT_EQ(helper_gzip_upload_text("/srv/h", "0123abcd"),
              "p=/srv/h; t=\"$p.new.0123abcd\"; mkdir -p -- \"$(dirname -- \"$p\")\" && set -C && gzip -dc > \"$t\" && "
              "chmod 700 \"$t\" && mv -f -- \"$t\" \"$p\" || { rm -f -- \"$t\"; exit 1; }");
    EXPECT_TRUE(helper_socks_text("info", "~/h").ends_with(
        "exec env NO_COLOR=1 CORVANE_LOG=info \"$p\" helper socks --listen 127.0.0.1:0 --secret-on-stdin"));
    EXPECT_TRUE(helper_socks_text("info", "~/h").starts_with("p=~/h; "));
    EXPECT_TRUE(udp_gateway_text("TRACE", "/x/h").ends_with("exec env NO_COLOR=1 CORVANE_LOG=TRACE \"$p\" helper udp --max-flows 4096 --streams 2"));
    EXPECT_TRUE(udp_gateway_text("", "~/h").ends_with("exec env NO_COLOR=1 CORVANE_LOG='' \"$p\" helper udp --max-flows 4096 --streams 2"));
}

namespace {

// A scratch "home" with a stand-in helper that prints its level and
// arguments; the remote texts run in it through real POSIX shells.
class RemoteShell : public ::testing::Test {
protected:
    void SetUp() override {
        // A shell that fails before it has read its input (the planted
        // upload) closes the pipe we write the input into: that is EPIPE
        // for the writer, as in the program itself, not the end of the test.
        ::signal(SIGPIPE, SIG_IGN);
        home_ = std::filesystem::temp_directory_path() / ("ssh_remote_text." + std::to_string(::getpid()));
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_ / kDir);
        std::filesystem::permissions(home_, std::filesystem::perms(0755));
        helper_ = home_ / kDir / "hel per";
        write(helper_, "#!/bin/sh\necho \"level=$CORVANE_LOG args=$*\"\n", 0700);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    static void write(const std::filesystem::path& p, const std::string& text, unsigned mode) {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::filesystem::permissions(p, std::filesystem::perms(mode));
    }
    // Runs `text` in `shell` ("/bin/sh" is dash, busybox runs its sh applet)
    // with the scratch home as HOME and working directory.
    Output run(const std::string& shell, const std::string& text, const std::string* input = nullptr) {
        Command sh(shell, {});
        if (shell == "/bin/busybox") sh.args.push_back("sh");
        sh.args.insert(sh.args.end(), {"-c", text});
        sh.cwd = home_.string();
        sh.set_env("HOME", home_.string());
        return run_output(sh, input);
    }
    // The helper path as configured: relative to the remote home.
    std::string configured() const { return std::string("~/") + kDir + "/hel per"; }
    bool injected() const { return std::filesystem::exists(home_ / "INJECTED"); }

    static constexpr const char* kDir = "a b;touch INJECTED;c";
    static constexpr const char* kShells[] = {"/bin/sh", "/bin/busybox"};
    std::filesystem::path home_, helper_;
};

}  // namespace

// The level text and a helper path holding spaces and ";" reach the helper
// intact through a real shell, and nothing in them runs.
TEST_F(RemoteShell, LevelAndPathArriveIntact) {
    for (const char* shell : kShells) {
        SCOPED_TRACE(shell);
        for (std::string level : {"info", "info;touch x", "it's $(touch y) `touch z`"}) {
            Output r = run(shell, helper_socks_text(level, configured()));
            EXPECT_TRUE(r.status.success()) << r.err;
            EXPECT_EQ(r.out, "level=" + level + " args=helper socks --listen 127.0.0.1:0 --secret-on-stdin\n");
        }
        EXPECT_EQ(run(shell, udp_gateway_text("debug", configured())).out, "level=debug args=helper udp --max-flows 4096 --streams 2\n");
    }
    EXPECT_FALSE(injected());
    for (const char* left : {"x", "y", "z"}) EXPECT_FALSE(std::filesystem::exists(home_ / left));
}

// The exec check refuses, in the same command, a helper that another user
// could have written or swapped, and runs nothing then.
TEST_F(RemoteShell, ExecCheckRefusesFilesOthersControl) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    const std::filesystem::path good = home_ / kDir / "good";
    write(good, "#!/bin/sh\necho ran\n", 0700);
    struct Setup {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        bool runs;
    } cases[] = {
        {"own file, mode 0700", [](const std::filesystem::path&) {}, true},
        {"own file, mode 0755", [](const std::filesystem::path& p) { ::chmod(p.c_str(), 0755); }, true},
        {"group-writable", [](const std::filesystem::path& p) { ::chmod(p.c_str(), 0770); }, false},
        {"writable by others", [](const std::filesystem::path& p) { ::chmod(p.c_str(), 0702); }, false},
        {"owned by another user", [](const std::filesystem::path& p) { (void)!::chown(p.c_str(), 65534, 0); }, false},
        {"a symbolic link to an own file",
         [&](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_symlink(good, p);
         },
         false},
        {"a directory",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         },
         false},
        {"missing", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, false},
    };
    for (const char* shell : kShells) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(shell) + ": " + c.name);
            std::filesystem::remove_all(helper_);
            write(helper_, "#!/bin/sh\necho ran\n", 0700);
            c.make(helper_);
            for (const std::string& text :
                 {helper_socks_text("info", configured()), udp_gateway_text("info", configured())}) {
                Output o = run(shell, text);
                if (c.runs) {
                    EXPECT_EQ(o.out, "ran\n") << o.err;
                    EXPECT_TRUE(o.status.success());
                } else {
                    EXPECT_EQ(o.out, "");
                    EXPECT_EQ(o.status.code, kHelperRefusedStatus);
                    EXPECT_NE(o.err.find(" ERROR corvane::helper: refusing to run " + helper_.string() +
                                         ": not a regular file owned by root that group and others cannot write\n"),
                              std::string::npos)
                        << o.err;
                }
            }
        }
    }
}

// Digest and upload with an awkward path; the upload never writes through
// something planted at its temporary name.
TEST_F(RemoteShell, DigestAndUpload) {
    const std::string target = std::string("~/") + kDir + "/new dir/hel per";
    const std::filesystem::path real = home_ / kDir / "new dir/hel per";
    const std::string data = "helper bytes\n";
    for (const char* shell : kShells) {
        SCOPED_TRACE(shell);
        std::filesystem::remove_all(real.parent_path());
        auto run_text = [&](const std::string& text, const std::string* input) { return run(shell, text, input); };
        // (gzip is on this machine's PATH: the digest text says so first.)
        EXPECT_EQ(run_text(helper_digest_text(target), nullptr).out, "gzip\n");
        Output up = run_text(helper_upload_text(target, "u1"), &data);
        EXPECT_TRUE(up.status.success()) << up.err;
        EXPECT_EQ(testing_read(real), data);
        EXPECT_EQ(std::filesystem::status(real).permissions(), std::filesystem::perms(0700));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real.parent_path()), {}), 1);
        Output digest = run_text(helper_digest_text(target), nullptr);
        EXPECT_EQ(digest.out.substr(0, 5 + 64), "gzip\n" + file_sha256_hex(real));
        // A compressed upload is expanded on the way in.
        const std::string other = "other helper bytes\n";
        Output packed = run_text("gzip -c", &other);
        Output gz = run_text(helper_gzip_upload_text(target, "g1"), &packed.out);
        EXPECT_TRUE(gz.status.success()) << gz.err;
        EXPECT_EQ(testing_read(real), other);
        Output up_again = run_text(helper_upload_text(target, "u3"), &data);
        EXPECT_TRUE(up_again.status.success()) << up_again.err;
        // Something planted at the temporary name: the upload fails and the
        // file it points to stays as it was.
        const std::filesystem::path victim = home_ / "victim";
        write(victim, "keep\n", 0644);
        std::filesystem::create_symlink(victim, real.string() + ".new.u2");
        Output planted = run_text(helper_upload_text(target, "u2"), &data);
        EXPECT_FALSE(planted.status.success());
        EXPECT_EQ(testing_read(victim), "keep\n");
        std::filesystem::remove(victim);
    }
    EXPECT_FALSE(injected());
}

// The start runs only when the server's copy has the local digest; else
// the report: the stale word, the architecture, then the digest text.
TEST_F(RemoteShell, StartOnlyWhenCurrent) {
    const std::string start = "echo started";
    for (const char* shell : kShells) {
        SCOPED_TRACE(shell);
        write(helper_, "helper bytes\n", 0700);
        const std::string digest = file_sha256_hex(helper_);
        Output current = run(shell, when_current_text(configured(), digest, start));
        EXPECT_EQ(current.out, "started\n") << current.err;
        // With the architectures named: this machine's is among them, so it
        // starts; on a server of none of them the same file reads as stale.
        Output same_arch = run(shell, when_current_text(configured(), digest, start, {"mips64", client_arch}));
        EXPECT_EQ(same_arch.out, "started\n") << same_arch.err;
        Output other_arch = run(shell, when_current_text(configured(), digest, start, {"mips64", "arm64"}));
        EXPECT_EQ(other_arch.out.substr(0, other_arch.out.find('\n')), kHelperStaleWord) << other_arch.err;
        EXPECT_NE(other_arch.out.find(digest), std::string::npos) << other_arch.out;

        const std::string other(64, '0');
        Output stale = run(shell, when_current_text(configured(), other, start));
        EXPECT_TRUE(stale.status.success()) << stale.err;
        EXPECT_EQ(stale.out.substr(0, stale.out.find('\n')), kHelperStaleWord);
        ArchDigest found = parse_arch_digest(stale.out.substr(stale.out.find('\n') + 1));
        EXPECT_FALSE(found.arch.empty());
        EXPECT_NE(found.digest_output.find(digest), std::string::npos) << found.digest_output;
        EXPECT_EQ(stale.out.find("started"), std::string::npos);

        std::filesystem::remove(helper_);
        Output missing = run(shell, when_current_text(configured(), digest, start));
        EXPECT_EQ(missing.out.substr(0, missing.out.find('\n')), kHelperStaleWord);
        EXPECT_EQ(missing.err, "");
    }
    EXPECT_FALSE(injected());
}

TEST(ShQuote, Words) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"info", "info"},
        {"Debug", "Debug"},
        {"a-b_c.d/e:1,2=3@%+", "a-b_c.d/e:1,2=3@%+"},
        {"", "''"},
        {"info;touch x", "'info;touch x'"},
        {"it's", "'it'\\''s'"},
        {"'", "''\\'''"},
        {"$(id)", "'$(id)'"},
        {"`id`", "'`id`'"},
        {"a b", "'a b'"},
        {"~/x", "'~/x'"},
        {"*", "'*'"},
        {"a\nb", "'a\nb'"},
    };
    for (const auto& k : cases) EXPECT_EQ(sh_quote(k.in), k.out) << k.in;
}

TEST(SshConfigDump, Keys) {
    auto d = parse_ssh_config_dump(
        "user alice\nhostname 10.0.0.1\nport 2200\nproxyjump none\nhostname  real.example \n"
        "proxycommand nc %h %p\nhostkeyalias port 1\n");
    EXPECT_EQ(d.hostname, "real.example");  // last line wins, trimmed
    EXPECT_EQ(d.port, 2200);
    EXPECT_EQ(d.proxyjump, "none");
    EXPECT_EQ(d.proxycommand, "nc %h %p");

    EXPECT_EQ(parse_ssh_config_dump("port 99999\n").port, std::nullopt);
    EXPECT_EQ(parse_ssh_config_dump("port x\n").port, std::nullopt);
    EXPECT_EQ(parse_ssh_config_dump("port 22\nport bad\n").port, 22);  // a bad line is no port line
    EXPECT_EQ(parse_ssh_config_dump("Hostname x\nhostnamex y\n").hostname, std::nullopt);
    EXPECT_EQ(parse_ssh_config_dump("proxyjump jump@bastion").proxyjump, "jump@bastion");
    // ssh -G says "none" when nothing sets ConnectTimeout.
    EXPECT_EQ(parse_ssh_config_dump("connecttimeout none\n").connect_timeout, std::nullopt);
    EXPECT_EQ(parse_ssh_config_dump("connecttimeout 7\n").connect_timeout, 7);

    EXPECT_EQ(destination_host("alice@example.org"), "example.org");
    EXPECT_EQ(destination_host("a@b@host"), "host");
    EXPECT_EQ(destination_host("host"), "host");
}

// A master sent to a remembered address: the address ssh's AddressFamily
// allows, the host key still looked up under the name known_hosts has it
// (the user's HostKeyAlias untouched), nothing rewritten behind a
// ProxyCommand.
TEST(SshTarget, RememberedAddress) {
    auto d = parse_ssh_config_dump("hostkeyalias gate.example\naddressfamily inet\n");
    EXPECT_EQ(d.hostkeyalias, "gate.example");
    EXPECT_EQ(d.addressfamily, "inet");
    EXPECT_EQ(parse_ssh_config_dump("hostname h\n").hostkeyalias, std::nullopt);

    const IpAddr v4 = boost::asio::ip::make_address("192.0.2.7");
    const IpAddr v6 = boost::asio::ip::make_address("2001:db8::7");
    const std::vector<IpAddr> both{v6, v4};
    EXPECT_EQ(pick_address(both, "any"), v4);  // the family that always has its bypass route
    EXPECT_EQ(pick_address({v6}, "any"), v6);
    EXPECT_EQ(pick_address(both, "inet"), v4);
    EXPECT_EQ(pick_address(both, "inet6"), v6);
    EXPECT_EQ(pick_address({v4}, "inet6"), std::nullopt);
    EXPECT_EQ(pick_address({}, "any"), std::nullopt);

    EXPECT_EQ(known_hosts_name("srv.example", 22), "srv.example");
    EXPECT_EQ(known_hosts_name("srv.example", 2222), "[srv.example]:2222");

    SshTarget t;
    t.hostname = "srv.example";
    t.port = 2222;
    t.host_key_name = known_hosts_name(t.hostname, t.port);
    EXPECT_EQ(pinned_destination_options(t), V{});  // resolved as usual: nothing
    t.reach_by = v4;
    EXPECT_EQ(pinned_destination_options(t), (V{"-o", "HostName=192.0.2.7", "-o", "HostKeyAlias=[srv.example]:2222"}));
    t.reach_by = v6;
    EXPECT_EQ(pinned_destination_options(t), (V{"-o", "HostName=2001:db8::7", "-o", "HostKeyAlias=[srv.example]:2222"}));
    t.user_host_key_alias = true;
    t.host_key_name = "gate.example";
    EXPECT_EQ(pinned_destination_options(t), (V{"-o", "HostName=2001:db8::7"}));
    t.via_proxy_command = true;
    EXPECT_EQ(pinned_destination_options(t), V{});

    // What a master records is what a later bring-up of the same server
    // (name and port) gets back.
    t.resolved = both;
    EXPECT_EQ(reached_addresses("srv.example", 2222), std::vector<IpAddr>{});
    remember_reached(t);
    EXPECT_EQ(reached_addresses("srv.example", 2222), both);
    EXPECT_EQ(reached_addresses("srv.example", 22), std::vector<IpAddr>{});
    EXPECT_EQ(reached_addresses("other.example", 2222), std::vector<IpAddr>{});
}

TEST(HelperListenLine, Parse) {
    EXPECT_EQ(parse_listen_line("LISTEN 127.0.0.1:40123"), SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 40123));
    EXPECT_EQ(parse_listen_line("LISTEN  [::1]:5 ").port, 5);
    auto message = [](const std::string& line) {
        try {
            parse_listen_line(line);
        } catch (const Error& e) {
            return e.one_line();
        }
        return std::string("no error");
    };
    EXPECT_EQ(message("Welcome to \"srv\"\t\x1b[0m"),
              "helper: unexpected first line \"Welcome to \\\"srv\\\"\\t\\u{1b}[0m\"");
    EXPECT_EQ(message("listen 127.0.0.1:1"), "helper: unexpected first line \"listen 127.0.0.1:1\"");
    EXPECT_EQ(message("LISTEN localhost:80"), "helper: bad listen address: invalid socket address syntax");
}

TEST(Utf8Lossy, ReplacesInvalid) {
    EXPECT_EQ(utf8_lossy("plain"), "plain");
    EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");        // truncated sequence: one replacement
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(HelperDigest, Sha256OfFile) {
    auto file = std::filesystem::temp_directory_path() / ("ssh_digest_test." + std::to_string(::getpid()));
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        std::fputs("abc", f);
        std::fclose(f);
    }
    EXPECT_EQ(file_sha256_hex(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Larger than one 64 KiB chunk: compare with sha256sum.
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        for (int i = 0; i < 200000; ++i) std::fputc(i * 7 & 0xff, f);
        std::fclose(f);
    }
    Output o = run_output(Command("sha256sum", {file.string()}));
    EXPECT_EQ(file_sha256_hex(file), o.out.substr(0, 64));
    std::filesystem::remove(file);
    try {
        file_sha256_hex(file);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "open " + file.string());
    }
}

// Each remote text, as sent (one word for the login shell), means the same
// under every login shell an account may have: POSIX shells, fish, tcsh
// and csh. Without the wrapping, fish fails on "p=..." and csh on "$(".
TEST_F(RemoteShell, AnyLoginShell) {
    std::vector<std::vector<std::string>> shells;
    for (std::vector<std::string> sh : {std::vector<std::string>{"/bin/sh"}, {"/bin/dash"}, {"/bin/bash"},
                                        {"/usr/bin/zsh"}, {"/bin/busybox", "sh"}, {"/usr/bin/fish"},
                                        {"/usr/bin/tcsh"}, {"/usr/bin/csh"}})
        if (::access(sh[0].c_str(), X_OK) == 0) shells.push_back(sh);
    const std::string level = "it's \\ $(touch y) `touch z` !x";
    const std::string target = std::string("~/") + kDir + "/up/hel per";
    const std::string data = "bytes\n";
    for (const auto& shell : shells) {
        SCOPED_TRACE(shell[0]);
        auto login = [&](const std::string& text, const std::string* input = nullptr) {
            Command c(shell[0], std::vector<std::string>(shell.begin() + 1, shell.end()));
            c.args.insert(c.args.end(), {"-c", any_shell_word(text)});
            c.cwd = home_.string();
            c.set_env("HOME", home_.string());
            return run_output(c, input);
        };
        Output r = login(helper_socks_text(level, configured()));
        EXPECT_EQ(r.out, "level=" + level + " args=helper socks --listen 127.0.0.1:0 --secret-on-stdin\n") << r.err;
        EXPECT_EQ(login(udp_gateway_text("debug", configured())).out, "level=debug args=helper udp --max-flows 4096 --streams 2\n");
        std::filesystem::remove_all(home_ / kDir / "up");
        Output up = login(helper_upload_text(target, "u1"), &data);
        EXPECT_TRUE(up.status.success()) << up.err;
        EXPECT_EQ(testing_read(home_ / kDir / "up/hel per"), data);
        EXPECT_EQ(login(helper_digest_text(target)).out.substr(0, 5), "gzip\n");
    }
    EXPECT_FALSE(injected());
    for (const char* left : {"y", "z"}) EXPECT_FALSE(std::filesystem::exists(home_ / left));
}

