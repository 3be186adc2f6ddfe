// load_config over a table of environments, .env files and overrides; the
// .env grammar; shell words; the password file; the invoking user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "config/parse.hpp"
#include "core/error.hpp"

extern char** environ;

using namespace corvane;
namespace fs = std::filesystem;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Runs a test body with an environment holding only PATH, HOME and `vars`,
// inside a fresh working directory; everything is put back afterwards.
class Sandbox {
public:
    explicit Sandbox(const Vars& vars) {
        for (char** e = environ; e && *e; ++e) saved_.emplace_back(*e);
        char tmpl[] = "/tmp/corvane-config-test-XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ / "cwd");
        fs::create_directories(root_ / "home/.config/corvane");
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "cwd");
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        clearenv();
        setenv("PATH", path.c_str(), 1);
        setenv("HOME", (root_ / "home").c_str(), 1);
        for (auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    }
    ~Sandbox() {
        fs::current_path(old_cwd_);
        clearenv();
        for (auto& e : saved_) {
            auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

private:
    std::vector<std::string> saved_;
    fs::path root_, old_cwd_;
};

struct Case {
    const char* name;
    Vars env;
    std::string cwd_dotenv;   // ./.env when not empty
    std::string home_dotenv;  // ~/.config/corvane/.env when not empty
    std::string env_file;     // --env-file: "" none, "MISSING" a missing file, else its text
    std::optional<std::string> host, socks, log;
    std::string error;  // expected one-line error ({root} is the sandbox); empty: success
    std::function<void(const Config&)> check = [](const Config&) {};
};

std::string net(const IpNet& n) { return n.to_string(); }

const Vars kHost = {{"CORVANE_HOST", "me@server"}};
Vars with_host(Vars v) {
    v.insert(v.begin(), kHost.begin(), kHost.end());
    return v;
}

std::vector<Case> cases() {
    return {
        {"defaults", kHost, "", "", "", {}, {}, {}, "",
         [](const Config& c) {
             EXPECT_EQ(c.host, "me@server");
             EXPECT_FALSE(c.port);
             EXPECT_FALSE(c.identity_file);
             EXPECT_EQ(c.ssh_bin, "ssh");
             EXPECT_TRUE(c.ssh_args.empty());
             EXPECT_FALSE(c.socks);
             EXPECT_EQ(c.mode, TunnelMode::full);
             EXPECT_EQ(c.tun_name, "corvane0");
             EXPECT_EQ(net(c.tun_addr), "10.7.0.1/24");
             EXPECT_EQ(net(c.tun_addr6), "fd00:7::1/64");
             EXPECT_EQ(c.mtu, 1500);
             EXPECT_EQ(c.ipv6, Ipv6Mode::auto_);
             EXPECT_EQ(c.dns_mode, DnsMode::override_);
             EXPECT_EQ(c.dns_server.to_string(), "1.1.1.1");
             EXPECT_TRUE(c.udp);
             EXPECT_EQ(c.udp_channels, 2);
             EXPECT_FALSE(c.udp_separate_connection);
             EXPECT_FALSE(c.helper_bin);
             EXPECT_FALSE(c.helper_path);
             EXPECT_EQ(c.state_dir, "/run/corvane");
             EXPECT_EQ(c.log, "info");
             EXPECT_TRUE(c.routes.empty() && c.exclude.empty());
         }},
        // Blank and trimmed values.
        {"no host", {}, "", "", "", {}, {}, {}, "CORVANE_HOST is required"},
        {"host of spaces", {{"CORVANE_HOST", "  "}}, "", "", "", {}, {}, {}, "CORVANE_HOST is required"},
        // ssh would read such a destination as an option; checked after every other row.
        {"host begins with -", {{"CORVANE_HOST", "-oProxyCommand=touch x"}, {"CORVANE_MTU", "1"}}, "", "", "", {}, {},
         {}, "CORVANE_MTU must be 576..=9000"},
        {"host begins with - alone", {{"CORVANE_HOST", "-oProxyCommand=touch x"}}, "", "", "", {}, {}, {},
         "CORVANE_HOST must not begin with '-'"},
        {"--host begins with -", kHost, "", "", "", "-F/x", {}, {}, "CORVANE_HOST must not begin with '-'"},
        {"host not UTF-8", {{"CORVANE_HOST", "me@\xff"}}, "", "", "", {}, {}, {}, "CORVANE_HOST is required"},
        {"unicode spaces trimmed", {{"CORVANE_HOST", "\xc2\xa0\tme@h\xe3\x80\x80\n"}}, "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.host, "me@h"); }},
        {"mtu of spaces", with_host({{"CORVANE_MTU", "   "}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.mtu, 1500); }},
        {"override not trimmed", {}, "", "", "", " me@h ", {}, " Debug ", "",
         [](const Config& c) {
             EXPECT_EQ(c.host, " me@h ");
             EXPECT_EQ(c.log, " Debug ");
         }},
        {"log from environment trimmed, not validated", with_host({{"CORVANE_LOG", " Verbose "}}), "", "", "", {},
         {}, {}, "", [](const Config& c) { EXPECT_EQ(c.log, "Verbose"); }},
        // Precedence: --host, then the real environment, then .env.
        {"environment beats .env", {{"CORVANE_HOST", "env@h"}}, "CORVANE_HOST=file@h\n", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.host, "env@h"); }},
        {"--host beats both", {{"CORVANE_HOST", "env@h"}}, "CORVANE_HOST=file@h\n", "", "", "cli@h", {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.host, "cli@h"); }},
        {".env fills the gaps", {}, "CORVANE_HOST=file@h\nCORVANE_MTU=1400\n", "", "", {}, {}, {}, "",
         [](const Config& c) {
             EXPECT_EQ(c.host, "file@h");
             EXPECT_EQ(c.mtu, 1400);
         }},
        {"working directory before home", {}, "CORVANE_HOST=cwd@h\n", "CORVANE_HOST=home@h\nCORVANE_MTU=1300\n",
         "", {}, {}, {}, "",
         [](const Config& c) {
             EXPECT_EQ(c.host, "cwd@h");
             EXPECT_EQ(c.mtu, 1500);
         }},
        {"home file when no working-directory file", {}, "", "CORVANE_HOST=home@h\n", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.host, "home@h"); }},
        {"--env-file alone", {}, "CORVANE_HOST=cwd@h\n", "CORVANE_HOST=home@h\n", "CORVANE_HOST=given@h\n", {}, {},
         {}, "", [](const Config& c) { EXPECT_EQ(c.host, "given@h"); }},
        {"--env-file missing", {}, "CORVANE_HOST=cwd@h\n", "", "MISSING", {}, {}, {},
         "load {root}/missing.env: No such file or directory (os error 2)"},
        {"bad ./.env stops, home not tried", {}, "CORVANE_HOST\n", "CORVANE_HOST=home@h\n", "", {}, {}, {},
         "load ./.env: line 1: expected \"=\" after CORVANE_HOST"},
        {"bad home file", {}, "", "x='open\n", "", {}, {}, {},
         "load {root}/home/.config/corvane/.env: line 1: missing closing single quote"},
        // Numbers.
        {"port", with_host({{"CORVANE_PORT", "0022"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.port, 22); }},
        {"port too large", with_host({{"CORVANE_PORT", "65536"}}), "", "", "", {}, {}, {},
         "CORVANE_PORT=65536: number too large to fit in target type"},
        {"port negative", with_host({{"CORVANE_PORT", "-1"}}), "", "", "", {}, {}, {},
         "CORVANE_PORT=-1: invalid digit found in string"},
        {"port plus alone", with_host({{"CORVANE_PORT", "+"}}), "", "", "", {}, {}, {},
         "CORVANE_PORT=+: invalid digit found in string"},
        {"port inner space", with_host({{"CORVANE_PORT", " 2 2 "}}), "", "", "", {}, {}, {},
         "CORVANE_PORT=2 2: invalid digit found in string"},
        {"mtu 575", with_host({{"CORVANE_MTU", "575"}}), "", "", "", {}, {}, {}, "CORVANE_MTU must be 576..=9000"},
        {"mtu 9000", with_host({{"CORVANE_MTU", "9000"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.mtu, 9000); }},
        {"mtu 70000", with_host({{"CORVANE_MTU", "70000"}}), "", "", "", {}, {}, {},
         "CORVANE_MTU=70000: number too large to fit in target type"},
        {"mtu +1400", with_host({{"CORVANE_MTU", "+1400"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.mtu, 1400); }},
        {"channels 0", with_host({{"CORVANE_UDP_CHANNELS", "0"}}), "", "", "", {}, {}, {},
         "CORVANE_UDP_CHANNELS must be 1..=4"},
        {"channels 5", with_host({{"CORVANE_UDP_CHANNELS", "5"}}), "", "", "", {}, {}, {},
         "CORVANE_UDP_CHANNELS must be 1..=4"},
        {"channels 256", with_host({{"CORVANE_UDP_CHANNELS", "256"}}), "", "", "", {}, {}, {},
         "CORVANE_UDP_CHANNELS=256: number too large to fit in target type"},
        {"channels 4", with_host({{"CORVANE_UDP_CHANNELS", "4"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.udp_channels, 4); }},
        {"lanes auto", with_host({{"CORVANE_LANES", "AUTO"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.lanes, 0); }},
        {"lanes 16", with_host({{"CORVANE_LANES", "16"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.lanes, 16); }},
        {"lanes 17", with_host({{"CORVANE_LANES", "17"}}), "", "", "", {}, {}, {}, "CORVANE_LANES must be auto or 1..=16"},
        {"lanes x", with_host({{"CORVANE_LANES", "x"}}), "", "", "", {}, {}, {}, "CORVANE_LANES must be auto or 1..=16"},
        {"ssh connections 0", with_host({{"CORVANE_SSH_CONNECTIONS", "0"}}), "", "", "", {}, {}, {},
         "CORVANE_SSH_CONNECTIONS must be 1..=8"},
        {"ssh connections 9", with_host({{"CORVANE_SSH_CONNECTIONS", "9"}}), "", "", "", {}, {}, {},
         "CORVANE_SSH_CONNECTIONS must be 1..=8"},
        {"ssh connections 8", with_host({{"CORVANE_SSH_CONNECTIONS", "8"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.ssh_connections, 8); }},
        // Checked after every other row: a bad mode is reported first.
        {"ssh connections after the others", with_host({{"CORVANE_SSH_CONNECTIONS", "0"}, {"CORVANE_MTU", "1"}}), "",
         "", "", {}, {}, {}, "CORVANE_MTU must be 576..=9000"},
        // Enumerations and booleans.
        {"mode Split", with_host({{"CORVANE_MODE", "Split"}, {"CORVANE_ROUTES", "10.0.0.0/8"}}), "", "", "", {}, {},
         {}, "", [](const Config& c) { EXPECT_EQ(c.mode, TunnelMode::split); }},
        {"mode Full2", with_host({{"CORVANE_MODE", "Full2"}}), "", "", "", {}, {}, {},
         "CORVANE_MODE=full2: unexpected value; expected full or split"},
        {"ipv6 BLOCK", with_host({{"CORVANE_IPV6", "BLOCK"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.ipv6, Ipv6Mode::block); }},
        {"ipv6 bad", with_host({{"CORVANE_IPV6", "Yes"}}), "", "", "", {}, {}, {},
         "CORVANE_IPV6=yes: unexpected value; expected auto, on, off or block"},
        {"dns mode bad", with_host({{"CORVANE_DNS_MODE", "Auto"}}), "", "", "", {}, {}, {},
         "CORVANE_DNS_MODE=auto: unexpected value; expected override or off"},
        {"udp Maybe", with_host({{"CORVANE_UDP", "Maybe"}}), "", "", "", {}, {}, {},
         "CORVANE_UDP=Maybe: expected true/false"},
        {"udp YES, separate On", with_host({{"CORVANE_UDP", "YES"}, {"CORVANE_UDP_SEPARATE_CONNECTION", "On"}}), "",
         "", "", {}, {}, {}, "",
         [](const Config& c) {
             EXPECT_TRUE(c.udp);
             EXPECT_TRUE(c.udp_separate_connection);
         }},
        {"separate bad", with_host({{"CORVANE_UDP_SEPARATE_CONNECTION", "2"}}), "", "", "", {}, {}, {},
         "CORVANE_UDP_SEPARATE_CONNECTION=2: expected true/false"},
        {"reconnect and kill switch default off", with_host({}), "", "", "", {}, {}, {}, "",
         [](const Config& c) {
             EXPECT_EQ(c.reconnect, ReconnectMode::off);
             EXPECT_EQ(c.kill_switch, KillSwitchMode::off);
         }},
        {"reconnect On, kill switch ON", with_host({{"CORVANE_RECONNECT", "On"}, {"CORVANE_KILL_SWITCH", "ON"}}), "",
         "", "", {}, {}, {}, "",
         [](const Config& c) {
             EXPECT_EQ(c.reconnect, ReconnectMode::on);
             EXPECT_EQ(c.kill_switch, KillSwitchMode::on);
         }},
        {"reconnect bad", with_host({{"CORVANE_RECONNECT", "yes"}}), "", "", "", {}, {}, {},
         "CORVANE_RECONNECT=yes: unexpected value; expected off or on"},
        {"kill switch bad", with_host({{"CORVANE_KILL_SWITCH", "1"}}), "", "", "", {}, {}, {},
         "CORVANE_KILL_SWITCH=1: unexpected value; expected off or on"},
        {"kill switch allow lan default false, True", with_host({{"CORVANE_KILL_SWITCH_ALLOW_LAN", "True"}}), "", "",
         "", {}, {}, {}, "", [](const Config& c) { EXPECT_TRUE(c.kill_switch_allow_lan); }},
        {"kill switch allow lan after the others",
         with_host({{"CORVANE_KILL_SWITCH_ALLOW_LAN", "2"}, {"CORVANE_SSH_CONNECTIONS", "0"}}), "", "", "", {}, {}, {},
         "CORVANE_SSH_CONNECTIONS must be 1..=8"},
        {"kill switch allow lan bad", with_host({{"CORVANE_KILL_SWITCH_ALLOW_LAN", "2"}}), "", "", "", {}, {}, {},
         "CORVANE_KILL_SWITCH_ALLOW_LAN=2: expected true/false"},
        {"order: new rows after the existing ones",
         with_host({{"CORVANE_KILL_SWITCH", "x"}, {"CORVANE_RECONNECT", "x"}, {"CORVANE_ROUTES", "bad"}}), "", "", "",
         {}, {}, {}, "CORVANE_ROUTES: bad CIDR bad (expected comma-separated networks such as 10.0.0.0/8,fd00::/8)"},
        // DNS server and the DNS/UDP cross-check.
        {"dns loopback in override", with_host({{"CORVANE_DNS_SERVER", "127.0.0.53"}}), "", "", "", {}, {}, {},
         "CORVANE_DNS_SERVER must not be a loopback address in override mode"},
        {"dns ::1 in override", with_host({{"CORVANE_DNS_SERVER", "::1"}}), "", "", "", {}, {}, {},
         "CORVANE_DNS_SERVER must not be a loopback address in override mode"},
        {"dns loopback with mode off", with_host({{"CORVANE_DNS_SERVER", "127.0.0.53"}, {"CORVANE_DNS_MODE", "off"}}),
         "", "", "", {}, {}, {}, "",
         [](const Config& c) {
             EXPECT_EQ(c.dns_server.to_string(), "127.0.0.53");
             EXPECT_EQ(c.dns_mode, DnsMode::off);
         }},
        {"mapped loopback is not loopback", with_host({{"CORVANE_DNS_SERVER", "::ffff:127.0.0.1"}}), "", "", "", {},
         {}, {}, "", [](const Config& c) { EXPECT_TRUE(c.dns_server.is_v6()); }},
        {"dns host name", with_host({{"CORVANE_DNS_SERVER", "dns.google"}}), "", "", "", {}, {}, {},
         "CORVANE_DNS_SERVER=dns.google: invalid IP address syntax"},
        // Several DNS servers, names by domain, search domains.
        {"dns servers list", with_host({{"CORVANE_DNS_SERVER", " 10.0.0.53, ,fd00::53 ,10.0.0.54"}}), "", "", "", {},
         {}, {}, "",
         [](const Config& c) {
             std::vector<std::string> got;
             for (const auto& a : dns_servers(c)) got.push_back(a.to_string());
             EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.53", "fd00::53", "10.0.0.54"}));
             EXPECT_EQ(c.dns_server.to_string(), "10.0.0.53");
         }},
        {"dns one server has no more", with_host({{"CORVANE_DNS_SERVER", "10.0.0.53"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(dns_servers(c).size(), 1u); }},
        {"dns servers: four", with_host({{"CORVANE_DNS_SERVER", "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4"}}), "", "", "",
         {}, {}, {}, "CORVANE_DNS_SERVER: 4 servers given; at most 3 are used (the resolver file holds no more)"},
        {"dns servers: a host name", with_host({{"CORVANE_DNS_SERVER", "10.0.0.1, dns.google"}}), "", "", "", {}, {},
         {}, "CORVANE_DNS_SERVER: bad address dns.google (expected up to 3 comma-separated IP addresses such as "
             "10.0.0.53,fd00::53)"},
        {"dns servers: twice", with_host({{"CORVANE_DNS_SERVER", "10.0.0.1,10.0.0.1"}}), "", "", "", {}, {}, {},
         "CORVANE_DNS_SERVER: 10.0.0.1 is listed twice"},
        {"dns servers: only commas", with_host({{"CORVANE_DNS_SERVER", ", ,"}}), "", "", "", {}, {}, {},
         "CORVANE_DNS_SERVER=, ,: no address (expected up to 3 comma-separated IP addresses such as "
         "10.0.0.53,fd00::53)"},
        {"dns servers: a loopback second", with_host({{"CORVANE_DNS_SERVER", "10.0.0.1,127.0.0.53"}}), "", "", "", {},
         {}, {}, "CORVANE_DNS_SERVER must not be a loopback address in override mode"},
        {"dns domains and search", with_host({{"CORVANE_DNS_DOMAINS", "Corp.Example., lab_1.internal,corp.example"},
                                              {"CORVANE_DNS_SEARCH", "corp.example"}}),
         "", "", "", {}, {}, {}, "",
         [](const Config& c) {
             EXPECT_EQ(c.dns_domains, (std::vector<std::string>{"corp.example", "lab_1.internal"}));
             EXPECT_EQ(c.dns_search, (std::vector<std::string>{"corp.example"}));
         }},
        {"dns domains unset", kHost, "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_TRUE(c.dns_domains.empty() && c.dns_search.empty()); }},
        {"dns domain bad", with_host({{"CORVANE_DNS_DOMAINS", "corp.example, *.lab"}}), "", "", "", {}, {}, {},
         "CORVANE_DNS_DOMAINS: bad domain *.lab (expected comma-separated domain names such as "
         "corp.example,lab.internal)"},
        {"dns domain root", with_host({{"CORVANE_DNS_DOMAINS", "."}}), "", "", "", {}, {}, {},
         "CORVANE_DNS_DOMAINS: bad domain . (expected comma-separated domain names such as corp.example,lab.internal)"},
        {"dns domain label too long", with_host({{"CORVANE_DNS_SEARCH", std::string(64, 'a') + ".example"}}), "", "",
         "", {}, {}, {},
         "CORVANE_DNS_SEARCH: bad domain " + std::string(64, 'a') +
             ".example (expected comma-separated domain names such as corp.example,lab.internal)"},
        {"dns domains with dns off", with_host({{"CORVANE_DNS_DOMAINS", "corp.example"}, {"CORVANE_DNS_MODE", "off"}}),
         "", "", "", {}, {}, {},
         "CORVANE_DNS_DOMAINS needs CORVANE_DNS_MODE=override (with off corvane leaves DNS alone)"},
        {"dns search with dns off", with_host({{"CORVANE_DNS_SEARCH", "corp.example"}, {"CORVANE_DNS_MODE", "off"}}),
         "", "", "", {}, {}, {},
         "CORVANE_DNS_SEARCH needs CORVANE_DNS_MODE=override (with off corvane leaves DNS alone)"},
        {"udp false needs dns off", with_host({{"CORVANE_UDP", "false"}}), "", "", "", {}, {}, {},
         "CORVANE_DNS_MODE=override requires CORVANE_UDP=true (or use DNS_MODE=off)"},
        {"udp false with dns off", with_host({{"CORVANE_UDP", "false"}, {"CORVANE_DNS_MODE", "off"}}), "", "", "", {},
         {}, {}, "", [](const Config& c) { EXPECT_FALSE(c.udp); }},
        // Addresses and networks.
        {"tun addr IPv6", with_host({{"CORVANE_TUN_ADDR", "fd00::1/64"}}), "", "", "", {}, {}, {},
         "CORVANE_TUN_ADDR must be IPv4 for now"},
        {"tun addr without prefix", with_host({{"CORVANE_TUN_ADDR", "10.7.0.1"}}), "", "", "", {}, {}, {},
         "CORVANE_TUN_ADDR=10.7.0.1: invalid IP address syntax"},
        {"tun addr prefix 33", with_host({{"CORVANE_TUN_ADDR", "10.7.0.1/33"}}), "", "", "", {}, {}, {},
         "CORVANE_TUN_ADDR=10.7.0.1/33: invalid IP address syntax"},
        {"tun addr6 may be IPv4, host bits kept",
         with_host({{"CORVANE_TUN_ADDR6", "10.9.0.1/24"}, {"CORVANE_TUN_ADDR", "10.8.0.5/16"}}), "", "", "", {}, {},
         {}, "",
         [](const Config& c) {
             EXPECT_EQ(net(c.tun_addr6), "10.9.0.1/24");
             EXPECT_EQ(net(c.tun_addr), "10.8.0.5/16");
         }},
        {"tun addr6 bad", with_host({{"CORVANE_TUN_ADDR6", "fd00::1/129"}}), "", "", "", {}, {}, {},
         "CORVANE_TUN_ADDR6=fd00::1/129: invalid IP address syntax"},
        {"socks from environment", with_host({{"CORVANE_SOCKS", "[::1]:1080"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.socks->to_string(), "[::1]:1080"); }},
        {"socks override wins over a bad variable", with_host({{"CORVANE_SOCKS", "bad"}}), "", "", "", {},
         "127.0.0.1:9050", {}, "", [](const Config& c) { EXPECT_EQ(c.socks->to_string(), "127.0.0.1:9050"); }},
        {"socks host name", with_host({{"CORVANE_SOCKS", "localhost:1080"}}), "", "", "", {}, {}, {},
         "CORVANE_SOCKS=localhost:1080: invalid socket address syntax"},
        {"routes list", with_host({{"CORVANE_ROUTES", " 10.0.0.0/8, ,192.168.0.0/16 ,10.0.0.0/8"}}), "", "", "", {},
         {}, {}, "",
         [](const Config& c) {
             ASSERT_EQ(c.routes.size(), 3u);
             EXPECT_EQ(net(c.routes[0]), "10.0.0.0/8");
             EXPECT_EQ(net(c.routes[1]), "192.168.0.0/16");
             EXPECT_EQ(net(c.routes[2]), "10.0.0.0/8");
         }},
        {"routes foo", with_host({{"CORVANE_ROUTES", "10.0.0.0/8, foo ,1.2.3.4"}}), "", "", "", {}, {}, {},
         "CORVANE_ROUTES: bad CIDR foo (expected comma-separated networks such as 10.0.0.0/8,fd00::/8)"},
        {"routes bare address", with_host({{"CORVANE_ROUTES", "10.1.2.3"}}), "", "", "", {}, {}, {},
         "CORVANE_ROUTES: bad CIDR 10.1.2.3 (expected comma-separated networks such as 10.0.0.0/8,fd00::/8)"},
        {"split without routes", with_host({{"CORVANE_MODE", "split"}}), "", "", "", {}, {}, {},
         "CORVANE_MODE=split requires a non-empty CORVANE_ROUTES"},
        {"exclude parsed", with_host({{"CORVANE_EXCLUDE", "fd00::/8"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { ASSERT_EQ(c.exclude.size(), 1u); }},
        // Mistakes that `ip` or the kernel would refuse only after the SSH
        // bring-up; checked after every original row.
        {"route with host bits", with_host({{"CORVANE_ROUTES", "10.0.0.0/8,10.77.3.10/16"}}), "", "", "", {}, {}, {},
         "CORVANE_ROUTES: 10.77.3.10/16 has host bits set; did you mean 10.77.0.0/16?"},
        {"IPv6 exclusion with host bits", with_host({{"CORVANE_EXCLUDE", "2001:db8::1/64"}}), "", "", "", {}, {}, {},
         "CORVANE_EXCLUDE: 2001:db8::1/64 has host bits set; did you mean 2001:db8::/64?"},
        {"host bits come after the split check", with_host({{"CORVANE_MODE", "split"}, {"CORVANE_EXCLUDE", "10.1.1.1/8"}}),
         "", "", "", {}, {}, {}, "CORVANE_MODE=split requires a non-empty CORVANE_ROUTES"},
        {"host routes have no host bits", with_host({{"CORVANE_ROUTES", "10.1.2.3/32,::1/128,0.0.0.0/0"}}), "", "", "",
         {}, {}, {}, "", [](const Config& c) { EXPECT_EQ(c.routes.size(), 3u); }},
        {"tun name of 16 bytes", with_host({{"CORVANE_TUN_NAME", "corvane-tunnel-1"}}), "", "", "", {}, {}, {},
         "CORVANE_TUN_NAME=corvane-tunnel-1: interface names are at most 15 bytes; choose a shorter name"},
        {"tun name of 15 bytes", with_host({{"CORVANE_TUN_NAME", "corvane-tunnel1"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.tun_name, "corvane-tunnel1"); }},
        {"tun name with a slash", with_host({{"CORVANE_TUN_NAME", "vpn/0"}}), "", "", "", {}, {}, {},
         "CORVANE_TUN_NAME=vpn/0: not a valid interface name (no \"/\", \":\" or white space)"},
        // `resolvectl dns -x` would read the name as an option.
        {"tun name beginning with -", with_host({{"CORVANE_TUN_NAME", "-vpn"}}), "", "", "", {}, {}, {},
         "CORVANE_TUN_NAME=-vpn: an interface name must begin with a letter or digit"},
        {"tun name beginning with a digit", with_host({{"CORVANE_TUN_NAME", "0vpn"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.tun_name, "0vpn"); }},
        // The UDP flow limit of the helper: the last row of all.
        {"udp max flows default", with_host({}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.udp_max_flows, 4096u); }},
        {"udp max flows 0", with_host({{"CORVANE_UDP_MAX_FLOWS", "0"}}), "", "", "", {}, {}, {},
         "CORVANE_UDP_MAX_FLOWS must be 1..=65535"},
        {"udp max flows 65536", with_host({{"CORVANE_UDP_MAX_FLOWS", "65536"}}), "", "", "", {}, {}, {},
         "CORVANE_UDP_MAX_FLOWS=65536: number too large to fit in target type"},
        {"udp max flows after the others", with_host({{"CORVANE_UDP_MAX_FLOWS", "0"}, {"CORVANE_SSH_CONNECTIONS", "0"}}),
         "", "", "", {}, {}, {}, "CORVANE_SSH_CONNECTIONS must be 1..=8"},
        {"udp max flows 64", with_host({{"CORVANE_UDP_MAX_FLOWS", "64"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) { EXPECT_EQ(c.udp_max_flows, 64u); }},
        // Shell words.
        {"ssh args", with_host({{"CORVANE_SSH_ARGS", "-o 'ProxyCommand none' -v"}}), "", "", "", {}, {}, {}, "",
         [](const Config& c) {
             EXPECT_EQ(c.ssh_args, (std::vector<std::string>{"-o", "ProxyCommand none", "-v"}));
         }},
        {"ssh args open quote", with_host({{"CORVANE_SSH_ARGS", "-o \"Foo"}}), "", "", "", {}, {}, {},
         "CORVANE_SSH_ARGS: missing closing quote"},
        // Paths taken as they are, or with the home directory.
        {"paths", with_host({{"CORVANE_IDENTITY_FILE", "~/.ssh/id"}, {"CORVANE_HELPER_BIN", "~"},
                             {"CORVANE_HELPER_PATH", "~/.cache/corvane"}, {"CORVANE_STATE_DIR", "/tmp/s"},
                             {"CORVANE_SSH_BIN", "/usr/bin/ssh"}, {"CORVANE_TUN_NAME", "vpn7"}}),
         "", "", "", {}, {}, {}, "",
         [](const Config& c) {
             std::string home = geteuid() == 0 ? "/root" : std::getenv("HOME");
             EXPECT_EQ(c.identity_file->string(), home + "/.ssh/id");
             EXPECT_EQ(c.helper_bin->string(), home);
             EXPECT_EQ(*c.helper_path, "~/.cache/corvane");
             EXPECT_EQ(c.state_dir, "/tmp/s");
             EXPECT_EQ(c.ssh_bin, "/usr/bin/ssh");
             EXPECT_EQ(c.tun_name, "vpn7");
         }},
    };
}

TEST(LoadConfig, Table) {
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Sandbox box(c.env);
        if (!c.cwd_dotenv.empty()) Sandbox::write(box.root() / "cwd/.env", c.cwd_dotenv);
        if (!c.home_dotenv.empty()) Sandbox::write(box.root() / "home/.config/corvane/.env", c.home_dotenv);
        ConfigOverrides o;
        if (c.env_file == "MISSING") {
            o.env_file = box.root() / "missing.env";
        } else if (!c.env_file.empty()) {
            o.env_file = box.root() / "given.env";
            Sandbox::write(*o.env_file, c.env_file);
        }
        o.host = c.host;
        if (c.socks) o.socks = parse_socket_addr(*c.socks);
        o.log = c.log;
        std::string want = c.error;
        if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, box.root().string());
        try {
            Config cfg = load_config(o);
            EXPECT_EQ(want, "") << "loading succeeded";
            c.check(cfg);
        } catch (const Error& e) {
            EXPECT_EQ(e.one_line(), want);
        }
    }
}

// Every check that can fail, in the order loading makes them, each with a
// value that fails it and the message it gives. Two failing rows together
// must report the earlier one: checking every neighbouring pair proves the
// whole order, since any other order puts some row before its predecessor.
TEST(LoadConfig, RowsAreCheckedInOrder) {
    struct Row {
        Vars env;  // on top of a valid host, unless the row removes it
        std::string error;
    };
    const Row rows[] = {
        {{{"CORVANE_HOST", ""}}, "CORVANE_HOST is required"},
        {{{"CORVANE_PORT", "x"}}, "CORVANE_PORT=x: invalid digit found in string"},
        {{{"CORVANE_SSH_ARGS", "'open"}}, "CORVANE_SSH_ARGS: missing closing quote"},
        {{{"CORVANE_SOCKS", "x"}}, "CORVANE_SOCKS=x: invalid socket address syntax"},
        {{{"CORVANE_MODE", "x"}}, "CORVANE_MODE=x: unexpected value; expected full or split"},
        {{{"CORVANE_TUN_ADDR", "x"}}, "CORVANE_TUN_ADDR=x: invalid IP address syntax"},
        {{{"CORVANE_TUN_ADDR6", "x"}}, "CORVANE_TUN_ADDR6=x: invalid IP address syntax"},
        {{{"CORVANE_MTU", "1"}}, "CORVANE_MTU must be 576..=9000"},
        {{{"CORVANE_IPV6", "x"}}, "CORVANE_IPV6=x: unexpected value; expected auto, on, off or block"},
        {{{"CORVANE_DNS_MODE", "x"}}, "CORVANE_DNS_MODE=x: unexpected value; expected override or off"},
        {{{"CORVANE_DNS_SERVER", "127.0.0.1"}}, "CORVANE_DNS_SERVER must not be a loopback address in override mode"},
        {{{"CORVANE_UDP", "x"}}, "CORVANE_UDP=x: expected true/false"},
        {{{"CORVANE_UDP_CHANNELS", "0"}}, "CORVANE_UDP_CHANNELS must be 1..=4"},
        {{{"CORVANE_UDP_SEPARATE_CONNECTION", "x"}}, "CORVANE_UDP_SEPARATE_CONNECTION=x: expected true/false"},
        {{{"CORVANE_UDP", "false"}}, "CORVANE_DNS_MODE=override requires CORVANE_UDP=true (or use DNS_MODE=off)"},
        {{{"CORVANE_ROUTES", "x"}}, "CORVANE_ROUTES: bad CIDR x (expected comma-separated networks such as 10.0.0.0/8,fd00::/8)"},
        {{{"CORVANE_EXCLUDE", "x/1"}}, "CORVANE_EXCLUDE: bad CIDR x/1 (expected comma-separated networks such as 10.0.0.0/8,fd00::/8)"},
        {{{"CORVANE_MODE", "split"}}, "CORVANE_MODE=split requires a non-empty CORVANE_ROUTES"},
        {{{"CORVANE_HOST", "-oProxyCommand=x"}}, "CORVANE_HOST must not begin with '-'"},
        // Mistakes found only by looking closer come after every row above.
        {{{"CORVANE_ROUTES", "10.77.3.10/16"}},
         "CORVANE_ROUTES: 10.77.3.10/16 has host bits set; did you mean 10.77.0.0/16?"},
        {{{"CORVANE_EXCLUDE", "2001:db8::1/64"}},
         "CORVANE_EXCLUDE: 2001:db8::1/64 has host bits set; did you mean 2001:db8::/64?"},
        {{{"CORVANE_TUN_NAME", "vpn/0"}},
         "CORVANE_TUN_NAME=vpn/0: not a valid interface name (no \"/\", \":\" or white space)"},
        {{{"CORVANE_RECONNECT", "x"}}, "CORVANE_RECONNECT=x: unexpected value; expected off or on"},
        {{{"CORVANE_KILL_SWITCH", "x"}}, "CORVANE_KILL_SWITCH=x: unexpected value; expected off or on"},
        {{{"CORVANE_SSH_CONNECTIONS", "x"}}, "CORVANE_SSH_CONNECTIONS=x: invalid digit found in string"},
        {{{"CORVANE_SSH_CONNECTIONS", "0"}}, "CORVANE_SSH_CONNECTIONS must be 1..=8"},
        // The DNS names come after every other row.
        {{{"CORVANE_DNS_DOMAINS", "-x"}},
         "CORVANE_DNS_DOMAINS: bad domain -x (expected comma-separated domain names such as corp.example,lab.internal)"},
        {{{"CORVANE_DNS_SEARCH", "a..b"}},
         "CORVANE_DNS_SEARCH: bad domain a..b (expected comma-separated domain names such as corp.example,lab.internal)"},
        {{{"CORVANE_LANES", "0"}}, "CORVANE_LANES must be auto or 1..=16"},
    };
    auto load_error = [](const Vars& env) -> std::string {
        Sandbox box(env);
        try {
            load_config({});
        } catch (const Error& e) {
            return e.one_line();
        }
        return "(loaded)";
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.error);
        EXPECT_EQ(load_error(with_host(row.env)), row.error);  // alone
        if (i + 1 == std::size(rows)) break;
        // With the next row's failure as well; where both set the same
        // variable, this row's value is kept (both fail then as this row).
        Vars both = with_host(rows[i + 1].env);
        both.insert(both.end(), row.env.begin(), row.env.end());
        EXPECT_EQ(load_error(both), row.error) << "after: " << rows[i + 1].error;
    }
}

// The .env file never replaces a variable of the real environment, also an
// empty one, and what it set stays set after a later failure.
TEST(LoadConfig, DotenvSetsOnlyUnsetVariables) {
    Sandbox box(Vars{{"KEEP", ""}});
    Sandbox::write(box.root() / "cwd/.env", "KEEP=file\nNEW=file\nCORVANE_MTU=1\n");
    EXPECT_THROW(load_config({}), Error);  // CORVANE_HOST is required
    EXPECT_STREQ(std::getenv("KEEP"), "");
    EXPECT_STREQ(std::getenv("NEW"), "file");
}

// --profile NAME: NAME.env of the profile directory is the one file read
// (./.env is not), and the state directory is the profile's own unless the
// profile names one.
TEST(Profiles, ReplaceTheDotenvSearchAndOwnTheStateDir) {
    Sandbox box(Vars{});
    const fs::path dir = box.root() / "profiles";
    fs::create_directories(dir);
    setenv("CORVANE_PROFILE_DIR", dir.c_str(), 1);
    Sandbox::write(box.root() / "cwd/.env", "CORVANE_HOST=cwd@server\nCORVANE_MTU=1400\n");
    Sandbox::write(dir / "work.env", "CORVANE_HOST=work@server\n");
    Sandbox::write(dir / "lab.env", "CORVANE_HOST=lab@server\nCORVANE_STATE_DIR=/tmp/lab-state\n");

    ConfigOverrides o;
    o.profile = "work";
    Config work = load_config(o);
    EXPECT_EQ(work.host, "work@server");
    EXPECT_EQ(work.mtu, 1500);  // ./.env was not read
    EXPECT_EQ(work.state_dir, "/run/corvane/work");

    unsetenv("CORVANE_HOST");
    o.profile = "lab";
    EXPECT_EQ(load_config(o).state_dir, "/tmp/lab-state");
}

TEST(Profiles, Errors) {
    Sandbox box(Vars{});
    const fs::path dir = box.root() / "profiles";
    fs::create_directories(dir);
    setenv("CORVANE_PROFILE_DIR", dir.c_str(), 1);
    auto error_of = [](const std::string& name) {
        try {
            ConfigOverrides o;
            o.profile = name;
            load_config(o);
        } catch (const Error& e) {
            return e.one_line();
        }
        return std::string("loaded");
    };
    const std::string bad = "use a letter, then letters, digits, '_', '-' or '.' (at most 64 bytes)";
    // Names that could leave the directory, read as an option, or collide
    // with the numeric per-process directories under /run/corvane.
    for (const std::string& name : std::vector<std::string>{"../etc/x", "a/b", "-x", ".hidden", "1234", "", std::string(65, 'a'), "a b"})
        EXPECT_EQ(error_of(name), "invalid profile name \"" + name + "\": " + bad) << name;
    EXPECT_EQ(error_of(std::string(64, 'a')).rfind("unknown profile", 0), 0u);

    EXPECT_EQ(error_of("work"),
              "unknown profile work (no " + (dir / "work.env").string() + "); there are no profiles in " +
                  dir.string());
    Sandbox::write(dir / "lab.env", "");
    Sandbox::write(dir / "home.env", "");
    Sandbox::write(dir / "notes.txt", "");
    EXPECT_EQ(error_of("work"),
              "unknown profile work (no " + (dir / "work.env").string() + "); profiles: home, lab");

    if (geteuid() == 0) {
        // Root does not read profiles from a directory that others can change.
        fs::permissions(dir, fs::perms::group_write, fs::perm_options::add);
        EXPECT_EQ(error_of("lab"), "profile directory " + dir.string() + ": " + dir.string() +
                                       " is writable by group or others; as root, every directory of its path "
                                       "must be owned by root and not writable by group or others (a sticky "
                                       "directory such as /tmp may only be a parent)");
        fs::permissions(dir, fs::perms::group_write, fs::perm_options::remove);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_NE(error_of("lab").find(dir.string() + " is owned by uid 65534"), std::string::npos);
    }
}

TEST(Dotenv, Grammar) {
    auto e = parse_dotenv(
        "\xef\xbb\xbf# comment\n"
        "\n"
        "  A=plain value   # trailing comment\n"
        "export B = 'single # \"kept\"'\n"
        "C=\"dq \\\"x\\\" \\n \\$HOME \\q\" # c\n"
        "D=\r\n"
        "E='two\nlines'\n"
        "F=a#b\n"
        "G.H_1=\"\"\n"
        "export=1\n");
    DotenvEntries want = {{"A", "plain value"}, {"B", "single # \"kept\""}, {"C", "dq \"x\" \n $HOME \\q"},
                          {"D", ""},           {"E", "two\nlines"},        {"F", "a#b"},
                          {"G.H_1", ""},       {"export", "1"}};
    EXPECT_EQ(e, want);
}

TEST(Dotenv, Errors) {
    struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"A=1\nnot a line\n", "line 2: expected \"=\" after not"},
        {"=1\n", "line 1: expected a variable name"},
        {"A=\"open\n\n", "line 1: missing closing double quote"},
        {"A='x' y\n", "line 1: unexpected text after the closing quote"},
        {"A='a\nb'\nB\n", "line 3: expected \"=\" after B"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_dotenv(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const Error& e) {
            EXPECT_EQ(e.one_line(), c.error);
        }
    }
}

TEST(ShellWords, Table) {
    using W = std::vector<std::string>;
    struct {
        const char* text;
        W words;
    } cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"a  b\tc\nd", {"a", "b", "c", "d"}},
        {"-o 'ProxyCommand none' -v", {"-o", "ProxyCommand none", "-v"}},
        {"''", {""}},
        {"a'b'\"c\"d", {"abcd"}},
        {"# all comment", {}},
        {"a #c\nb", {"a", "b"}},
        {"a#b", {"a#b"}},
        {"'a'#b", {"a#b"}},
        {"'$x \\ \"'", {"$x \\ \""}},
        {"\"\\$ \\` \\\" \\\\ \\n\"", {"$ ` \" \\ \\n"}},
        {"\"a\\\nb\"", {"ab"}},
        {"a\\ b", {"a b"}},
        {"a\\\nb", {"ab"}},
        {"\\\nb", {"b"}},
        {"a\\", {"a\\"}},
        {"\\", {"\\"}},
        {"\\'x", {"'x"}},
        {"é 'ü'", {"é", "ü"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_shell_words(c.text), c.words);
    }
    for (const char* bad : {"'open", "a \"open", "\"x\\"}) {
        SCOPED_TRACE(bad);
        try {
            split_shell_words(bad);
            ADD_FAILURE() << "split";
        } catch (const Error& e) {
            EXPECT_EQ(e.one_line(), "missing closing quote");
        }
    }
}

TEST(Passwd, Parse) {
    auto e = parse_passwd(
        "root:x:0:0:root:/root:/bin/bash\r\n"
        "five:x:1:1:gecos\n"
        "alice:x:abc:1000::/home/bad:/bin/sh\n"
        "alice:x:+1000:01000::/home/alice:/bin/sh\n"
        "\n"
        "big:x:4294967296:1:x:/h\n"
        "bob:x:1001:1001::/home/bob\n"
        "carol:x:4294967295:5:a:b:c:d:/extra");
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].name, "root");
    EXPECT_EQ(e[0].home, "/root");
    EXPECT_EQ(e[1].name, "alice");
    EXPECT_EQ(e[1].uid, 1000u);
    EXPECT_EQ(e[1].gid, 1000u);
    EXPECT_EQ(e[1].home, "/home/alice");
    EXPECT_EQ(e[2].name, "bob");
    EXPECT_EQ(e[2].home, "/home/bob");
    EXPECT_EQ(e[3].uid, 4294967295u);
    EXPECT_EQ(e[3].home, "b");
}

TEST(Text, UnsignedAndUtf8) {
    struct {
        const char* text;
        uint64_t max;
        std::optional<uint64_t> value;
        std::string_view reason;
    } cases[] = {
        {"0", 255, 0, {}},         {"+255", 255, 255, {}},     {"00000000255", 255, 255, {}},
        {"256", 255, {}, kTooLarge}, {"99999x", 65535, {}, kTooLarge}, {"9x99999", 65535, {}, kInvalidDigit},
        {"++1", 255, {}, kInvalidDigit}, {"", 255, {}, kInvalidDigit}, {"1_0", 255, {}, kInvalidDigit},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_unsigned(c.text, c.max);
        EXPECT_EQ(r.value, c.value);
        if (!c.value) {
            EXPECT_EQ(r.reason, c.reason);
        }
    }
    EXPECT_TRUE(valid_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) EXPECT_FALSE(valid_utf8(bad));
    EXPECT_EQ(trim_unicode("\xe2\x80\xaf x \xc2\x85"), "x");
    EXPECT_EQ(trim_unicode("\xc2\xa0"), "");
}

// The invoking user when running as root; /etc/passwd holds daemon (1),
// bin (2) and nobody (65534) on every Debian system.
TEST(InvokingUser, AsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct {
        const char* name;
        Vars env;
        std::string user;
        std::string home;
        uint32_t uid, gid;
    } cases[] = {
        {"nothing set", {}, "root", "/root", 0, 0},
        {"sudo", {{"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}}, "nobody", "/nonexistent",
         65534, 65534},
        {"sudo ids win over the entry's",
         {{"SUDO_USER", "nobody"}, {"SUDO_UID", "4321"}, {"SUDO_GID", "+99"}}, "nobody", "/nonexistent", 4321, 99},
        {"sudo uid 0 ignored", {{"SUDO_USER", "nobody"}, {"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, "root", "/root", 0, 0},
        {"sudo without gid", {{"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}}, "root", "/root", 0, 0},
        {"run-as beats sudo",
         {{"CORVANE_RUN_AS", "daemon"}, {"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}},
         "daemon", "/usr/sbin", 1, 1},
        {"unknown run-as falls through",
         {{"CORVANE_RUN_AS", "no-such-user-x"}, {"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"},
          {"SUDO_GID", "65534"}},
         "nobody", "/nonexistent", 65534, 65534},
        {"run-as not trimmed", {{"CORVANE_RUN_AS", " daemon"}}, "root", "/root", 0, 0},
        {"pkexec beats sudo",
         {{"PKEXEC_UID", "2"}, {"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}}, "bin", "/bin",
         2, 2},
        {"pkexec not a number", {{"PKEXEC_UID", " 2"}}, "root", "/root", 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box(c.env);
        InvokingUser u = invoking_user();
        EXPECT_EQ(u.name, c.user);
        EXPECT_EQ(u.home, c.home);
        EXPECT_EQ(u.uid, c.uid);
        EXPECT_EQ(u.gid, c.gid);
    }
    // Under sudo, "~/" is the sudo user's home, not root's.
    Sandbox box(Vars{{"CORVANE_HOST", "h"}, {"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"},
                 {"CORVANE_IDENTITY_FILE", "~/.ssh/id_ed25519"}});
    const Config c = load_config({});
    EXPECT_EQ(c.identity_file->string(), "/nonexistent/.ssh/id_ed25519");
    // The invoking user is kept, once, for every ssh child to run as.
    EXPECT_EQ(c.user.name, "nobody");
    EXPECT_EQ(c.user.uid, 65534u);
    EXPECT_EQ(c.user.gid, 65534u);
}

TEST(InvokingUser, TildeForms) {
    InvokingUser u{"a", "/home/a", 1, 1};
    EXPECT_EQ(expand_tilde("~", u), "/home/a");
    EXPECT_EQ(expand_tilde("~/", u), "/home/a/");
    EXPECT_EQ(expand_tilde("~/k/id", u), "/home/a/k/id");
    EXPECT_EQ(expand_tilde("~bob/id", u), "~bob/id");
    EXPECT_EQ(expand_tilde("/x/~/y", u), "/x/~/y");
}

}  // namespace

namespace {
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
}  // namespace

// A typo in a setting's name is named, with the closest known name.
TEST(UnknownSettings, WarnWithTheClosestKnownName) {
    std::string entries[] = {"CORVANE_MOD=split",   "CORVANE_ROUTE=10.0.0.0/8", "CORVANE_MODE=full",
                             "CORVANE_XYZZYQ=1",    "corvane_mode=split",       "HOME=/root",
                             "CORVANE_RUN_AS=bob",  "CORVANE_RESOLV_CONF=/tmp/r"};
    std::vector<char*> env;
    for (auto& e : entries) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(unknown_setting_warnings(env.data()),
              (std::vector<std::string>{"unknown setting CORVANE_MOD is ignored; did you mean CORVANE_MODE?",
                                        "unknown setting CORVANE_ROUTE is ignored; did you mean CORVANE_ROUTES?",
                                        "unknown setting CORVANE_XYZZYQ is ignored"}));
}

// Every CORVANE_ name that the configuration reads is a known one: a new
// setting missing from the list would be reported as a typo.
TEST(UnknownSettings, EveryNameReadIsKnown) {
    std::string text = read_file(std::string(CORVANE_SOURCE_DIR) + "/src/config/config.cpp");
    std::regex read_name("env_value\\(\"(CORVANE_[A-Z0-9_]+)\"\\)");
    const auto& known = known_setting_names();
    size_t seen = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), read_name); it != std::sregex_iterator(); ++it) {
        ++seen;
        std::string name = (*it)[1];
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
    }
    EXPECT_GT(seen, 20u);
}
