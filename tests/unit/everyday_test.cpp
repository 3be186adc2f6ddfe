// Everyday checks that need no network: the TUN device and agent socket
// checks, the live status record, and how status finds and shows the
// instances.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "config/agent.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "tunnel/dns_probe.hpp"
#include "tunnel/instances.hpp"
#include "tunnel/live_status.hpp"
#include "tunnel/preflight.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

struct Dir {
    Dir() {
        char tmpl[] = "/tmp/corvane-everyday-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Dir() { fs::remove_all(path); }
    fs::path path;
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.one_line();
    }
    return "";
}

int bind_socket(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

std::string printed(const std::vector<Instance>& list, StatusView view, uint64_t now) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = ::open_memstream(&buf, &len);
    print_status(list, view, now, f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

}  // namespace

TEST(Preflight, TunDevice) {
    Dir d;
    EXPECT_EQ(error_of([&] { check_tun_device(d.path / "tun"); }),
              fmt::format("{} is missing: the TUN driver is not loaded (load it with `modprobe tun`; in a container, "
                          "give it the device)",
                          (d.path / "tun").string()));
    write_file(d.path / "tun", "", 0644);
    EXPECT_NE(error_of([&] { check_tun_device(d.path / "tun"); }).find("is not the TUN device (character device 10, 200)"),
              std::string::npos);
    EXPECT_NE(error_of([&] { check_tun_device("/dev/null"); }).find("is not the TUN device"), std::string::npos);
    if (fs::exists("/dev/net/tun")) {
        EXPECT_EQ(error_of([&] { check_tun_device(); }), "");
    }
}

// Only a socket of the user's in a directory of the user's is passed on;
// a link is not followed to one.
TEST(Agent, SocketMustBeTheUsers) {
    Dir d;
    const InvokingUser me{"me", "/", ::getuid(), ::getgid()};
    const InvokingUser other{"other", "/", ::getuid() + 1, ::getgid()};
    const fs::path sock = d.path / "agent.sock";
    int fd = bind_socket(sock);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(agent_socket_refusal(sock.string(), me), std::nullopt);
    EXPECT_EQ(*agent_socket_refusal(sock.string(), other),
              fmt::format("the socket belongs to uid {}, not other", ::getuid()));
    fs::create_symlink(sock, d.path / "link");
    EXPECT_EQ(*agent_socket_refusal((d.path / "link").string(), me), "not a socket");
    EXPECT_EQ(*agent_socket_refusal((d.path / "none").string(), me), "it does not exist");
    EXPECT_EQ(*agent_socket_refusal("agent.sock", me), "not an absolute path");
    // The socket's directory is a link: not followed either.
    fs::create_directory_symlink(d.path, d.path / "dirlink");
    EXPECT_NE(agent_socket_refusal((d.path / "dirlink" / "agent.sock").string(), me), std::nullopt);
    ::close(fd);
}

TEST(LiveStatus, RoundTripAndRead) {
    LiveStatus s;
    s.pid = 42;
    s.state = "reconnecting";
    s.server = "me@h\xff";
    s.port = 2222;
    s.mode = "split";
    s.started = 5;
    s.updated = 9;
    s.bytes_in = 1ull << 40;
    s.bytes_out = 7;
    s.tcp_connections = 3;
    s.udp_flows = 2;
    s.reconnects = 1;
    s.last_loss_at = 8;
    s.last_loss = "master exited: exit status: 255";
    s.dns_servers = {"10.0.0.53", "fd00::53"};
    s.dns_domains = {"corp.example"};
    LiveStatus back = decode_live_status(encode_live_status(s));
    s.server = "me@h\xEF\xBF\xBD";  // invalid UTF-8 is replaced
    EXPECT_EQ(back, s);
    EXPECT_THROW(decode_live_status("{\"pid\": 1}"), Error);
    // A file of an older version has no DNS lists.
    std::string old = encode_live_status(LiveStatus{});
    old.erase(old.find(",\n  \"dns_servers\""), std::string::npos);
    EXPECT_EQ(decode_live_status(old + "}"), LiveStatus{});
    Dir d;
    EXPECT_EQ(read_live_status(d.path), std::nullopt);
    write_file(d.path / "live.json", "not json", 0644);
    EXPECT_EQ(read_live_status(d.path), std::nullopt);  // a half-written file is no status
}

// The default record first, then profiles by name; numeric (control)
// directories and links are not profiles.
TEST(Instances, FoundAndShown) {
    Dir d;
    auto record = [](const fs::path& dir, int pid, const char* tun) {
        fs::create_directories(dir);
        State s;
        s.pid = pid;
        s.tun = tun;
        s.started = 100;
        write_state(dir, s);
    };
    EXPECT_TRUE(find_instances(d.path).empty());
    EXPECT_EQ(printed({}, StatusView::brief, 0), "corvane is not running\n");
    record(d.path / "work", 0, "cvwork");
    record(d.path / "123", 0, "cvnum");
    record(d.path / "lab", 0, "cvlab");
    record(d.path, 0, "cv0");
    fs::create_directory_symlink(d.path / "lab", d.path / "linked");
    auto found = find_instances(d.path);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].profile, std::nullopt);
    EXPECT_EQ(found[1].profile, "lab");
    EXPECT_EQ(found[2].profile, "work");
    EXPECT_EQ(printed({found[2]}, StatusView::brief, 200),
              "pid=0 tun=cvwork started=100 running=false dns=off\n  profile work, stopped\n");
    // With the running instance's own record: what -v shows.
    found[0].live = LiveStatus{};
    found[0].live->server = "me@h";
    found[0].live->port = 22;
    found[0].live->mode = "full";
    found[0].live->dns_servers = {"10.0.0.53", "10.0.1.53"};
    found[0].live->dns_domains = {"corp.example", "lab.internal"};
    std::string v = printed({found[0]}, StatusView::verbose, 200);
    EXPECT_EQ(v, "pid=0 tun=cv0 started=100 running=false dns=off\n  instance: default instance\n  state: stopped\n"
                 "  server: me@h port 22\n  mode: full\n  dns: 10.0.0.53, 10.0.1.53 for corp.example, lab.internal\n");
    found[0].live->dns_domains.clear();
    EXPECT_NE(printed({found[0]}, StatusView::verbose, 200).find("  dns: 10.0.0.53, 10.0.1.53 for every name\n"),
              std::string::npos);
    // A stale record that still holds the kill switch says so.
    found[1].state.routes.push_back(OwnedRoute{RouteType::blackhole, RouteRole::kill_switch,
                                               *parse_ip_net("0.0.0.0/0"), std::nullopt, "", 0});
    EXPECT_NE(printed({found[1]}, StatusView::verbose, 200).find("  state: holding (kill switch)\n"), std::string::npos);
    // The live file of another pid (an earlier, killed process) is not read.
    LiveStatus other;
    other.pid = 77;
    write_file(d.path / "work" / "live.json", encode_live_status(other), 0644);
    EXPECT_EQ(find_instances(d.path)[2].live, std::nullopt);
    other.pid = 0;
    write_file(d.path / "work" / "live.json", encode_live_status(other), 0644);
    EXPECT_NE(find_instances(d.path)[2].live, std::nullopt);
    // A record that cannot be parsed is an error, not "not running".
    write_file(d.path / "work" / "state.json", "{", 0644);
    EXPECT_THROW(find_instances(d.path), Error);
}

TEST(DnsProbe, RootQueryBytes) {
    EXPECT_EQ(dns_root_query(0x1234), std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01", 17));
}
