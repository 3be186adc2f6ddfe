#include "host/dns_forwarder.hpp"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/timeout.hpp"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// After a failed accept, the next one waits this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

namespace dns_wire {

namespace {

// Reads the name at `at` (no compression pointers: a question's name is
// written out in full); returns where it ends and appends its text.
std::optional<size_t> read_name(std::span<const uint8_t> msg, size_t at, std::string* text) {
    size_t total = 0;
    for (;;) {
        if (at >= msg.size()) return std::nullopt;
        uint8_t len = msg[at++];
        if (len == 0) return at;
        if (len > 63) return std::nullopt;  // a pointer or a reserved label type
        if (at + len > msg.size()) return std::nullopt;
        total += len + 1;
        if (total > 255) return std::nullopt;
        if (text) {
            if (!text->empty()) text->push_back('.');
            for (size_t i = 0; i < len; ++i) {
                char ch = static_cast<char>(msg[at + i]);
                if (ch == '.' || ch == '\\') text->push_back('\\');
                text->push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
            }
        }
        at += len;
    }
}

uint16_t u16(std::span<const uint8_t> msg, size_t at) { return static_cast<uint16_t>(msg[at] << 8 | msg[at + 1]); }

// Skips one resource record (its name may be compressed); where it ends.
std::optional<size_t> skip_record(std::span<const uint8_t> msg, size_t at, uint16_t* type, uint16_t* rclass) {
    for (;;) {
        if (at >= msg.size()) return std::nullopt;
        uint8_t len = msg[at];
        if ((len & 0xc0) == 0xc0) {
            at += 2;
            break;
        }
        if (len > 63) return std::nullopt;
        at += 1 + len;
        if (len == 0) break;
    }
    if (at + 10 > msg.size()) return std::nullopt;
    *type = u16(msg, at);
    *rclass = u16(msg, at + 2);
    size_t end = at + 10 + u16(msg, at + 8);
    if (end > msg.size()) return std::nullopt;
    return end;
}

}  // namespace

std::optional<size_t> question_end(std::span<const uint8_t> msg) {
    if (msg.size() < kHeaderSize || u16(msg, 4) != 1) return std::nullopt;
    auto end = read_name(msg, kHeaderSize, nullptr);
    if (!end || *end + 4 > msg.size()) return std::nullopt;
    return *end + 4;
}

std::optional<std::string> question_name(std::span<const uint8_t> msg) {
    if (!question_end(msg)) return std::nullopt;
    std::string text;
    read_name(msg, kHeaderSize, &text);
    return text;
}

size_t udp_limit(std::span<const uint8_t> query) {
    auto at = question_end(query);
    if (!at) return kClassicUdpLimit;
    // The OPT record is in the additional section, after any answer and
    // authority records (a query normally has none).
    unsigned records = u16(query, 6) + u16(query, 8) + u16(query, 10);
    size_t pos = *at;
    for (unsigned i = 0; i < records; ++i) {
        uint16_t type = 0, rclass = 0;
        auto next = skip_record(query, pos, &type, &rclass);
        if (!next) break;
        if (type == 41) return std::max<size_t>(rclass, kClassicUdpLimit);
        pos = *next;
    }
    return kClassicUdpLimit;
}

bool truncated(std::span<const uint8_t> msg) { return msg.size() >= kHeaderSize && (msg[2] & 0x02); }

uint16_t id(std::span<const uint8_t> msg) { return msg.size() >= 2 ? u16(msg, 0) : 0; }

std::vector<uint8_t> servfail(std::span<const uint8_t> query) {
    size_t end = question_end(query).value_or(kHeaderSize);
    std::vector<uint8_t> out(query.begin(), query.begin() + std::min(end, query.size()));
    out.resize(std::max(out.size(), kHeaderSize));
    out[2] = static_cast<uint8_t>(0x80 | (out[2] & 0x79));  // QR, the opcode and RD kept
    out[3] = 0x80 | 2;                                      // RA, rcode SERVFAIL
    out[4] = 0;
    out[5] = end > kHeaderSize ? 1 : 0;
    std::fill(out.begin() + 6, out.begin() + kHeaderSize, 0);
    return out;
}

}  // namespace dns_wire

bool name_in_domains(std::string_view name, const std::vector<std::string>& domains) {
    for (const std::string& d : domains) {
        if (name == d) return true;
        if (name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.') {
            // "a\.corp.example" is the label "a.corp" under "example": the
            // dot before the domain must not be escaped.
            size_t backslashes = 0;
            for (size_t i = name.size() - d.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
            if (backslashes % 2 == 0) return true;
        }
    }
    return false;
}

namespace {

uint16_t random_id() {
    uint16_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v) {
        static std::atomic<uint16_t> fallback{static_cast<uint16_t>(::time(nullptr))};
        v = static_cast<uint16_t>(fallback.fetch_add(40503) * 2654435761u >> 16);
    }
    return v;
}

void set_id(std::vector<uint8_t>& msg, uint16_t id) {
    msg[0] = static_cast<uint8_t>(id >> 8);
    msg[1] = static_cast<uint8_t>(id);
}

// Whether `answer` answers `query` as sent: same id, a response, the same
// question (byte for byte, but for the case of the name).
bool answers(std::span<const uint8_t> answer, std::span<const uint8_t> query) {
    auto qend = dns_wire::question_end(query);
    if (!qend || answer.size() < *qend || dns_wire::id(answer) != dns_wire::id(query) || !(answer[2] & 0x80))
        return false;
    for (size_t i = 4; i < 6; ++i)
        if (answer[i] != query[i]) return false;
    for (size_t i = dns_wire::kHeaderSize; i < *qend; ++i) {
        auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
        if (lower(answer[i]) != lower(query[i])) return false;
    }
    return true;
}

void bind_to_device(int fd, const std::optional<std::string>& device) {
    if (device && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device->c_str(),
                               static_cast<socklen_t>(device->size())) != 0)
        throw_errno(fmt::format("bind to device {}", *device));
}

template <typename Socket>
void bind_upstream_socket(Socket& s, const DnsUpstreams& g, const DnsUpstream& server) {
    using Protocol = decltype(s.local_endpoint().protocol());
    s.open(server.addr.is_v4() ? Protocol::v4() : Protocol::v6());
    bind_to_device(s.native_handle(), server.device);
    if (g.source && g.source->is_v4() == server.addr.is_v4()) s.bind({*g.source, 0});
}

}  // namespace

struct DnsForwarder::State : std::enable_shared_from_this<DnsForwarder::State> {
    State(DnsForwarderPlan p, asio::any_io_executor e) : plan(std::move(p)), ex(e), udp_socket(e), acceptor(e) {}

    DnsForwarderPlan plan;
    asio::any_io_executor ex;
    udp::socket udp_socket;
    tcp::acceptor acceptor;
    std::atomic<size_t> pending{0};
    std::atomic<size_t> tcp_clients{0};
    std::atomic<size_t> tunnel_first{0}, host_first{0};  // the server that answered last
    std::atomic<bool> stopped{false};
    SocketAddr udp_bound, tcp_bound;  // set before the loops start

    const DnsUpstreams& group_of(const std::string& name, std::atomic<size_t>** first) {
        if (name_in_domains(name, plan.domains)) {
            *first = &tunnel_first;
            return plan.tunnel;
        }
        *first = &host_first;
        return plan.host;
    }

    // One UDP exchange with one server: the answer with the query's id put
    // back, or nothing when none came in time.
    asio::awaitable<std::optional<std::vector<uint8_t>>> ask_udp(const DnsUpstreams& g, const DnsUpstream& up,
                                                                 std::vector<uint8_t> query) {
        const SocketAddr& server = up.addr;
        udp::socket s(ex);
        const uint16_t client_id = dns_wire::id(query);
        set_id(query, random_id());
        auto exchange = [&]() -> asio::awaitable<std::vector<uint8_t>> {
            bind_upstream_socket(s, g, up);
            // Connected: the kernel drops datagrams from any other address.
            co_await s.async_connect(server.udp(), asio::use_awaitable);
            co_await s.async_send(asio::buffer(query), asio::use_awaitable);
            std::vector<uint8_t> buf(65535);
            for (;;) {
                size_t n = co_await s.async_receive(asio::buffer(buf), asio::use_awaitable);
                std::span<const uint8_t> got(buf.data(), n);
                if (answers(got, query)) co_return std::vector<uint8_t>(got.begin(), got.end());
                log::debug(log::kDns, "DNS forwarder: an answer from {} that does not match; ignored", server);
            }
        };
        std::optional<std::vector<uint8_t>> r;
        try {
            r = co_await with_timeout(exchange(), plan.udp_limit);
        } catch (...) {
            log::debug(log::kDns, "DNS forwarder: {} over UDP: {}", server, Error::current().one_line());
        }
        if (r) set_id(*r, client_id);
        co_return r;
    }

    asio::awaitable<std::optional<std::vector<uint8_t>>> ask_tcp(const DnsUpstreams& g, const DnsUpstream& up,
                                                                 std::vector<uint8_t> query) {
        const SocketAddr& server = up.addr;
        tcp::socket s(ex);
        const uint16_t client_id = dns_wire::id(query);
        set_id(query, random_id());
        auto exchange = [&]() -> asio::awaitable<std::vector<uint8_t>> {
            bind_upstream_socket(s, g, up);
            co_await s.async_connect(server.tcp(), asio::use_awaitable);
            uint8_t len[2] = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
            std::array<asio::const_buffer, 2> out{asio::buffer(len), asio::buffer(query)};
            co_await asio::async_write(s, out, asio::use_awaitable);
            for (;;) {
                co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
                std::vector<uint8_t> answer(len[0] << 8 | len[1]);
                co_await asio::async_read(s, asio::buffer(answer), asio::use_awaitable);
                if (answers(answer, query)) co_return answer;
            }
        };
        std::optional<std::vector<uint8_t>> r;
        try {
            r = co_await with_timeout(exchange(), plan.tcp_limit);
        } catch (...) {
            log::debug(log::kDns, "DNS forwarder: {} over TCP: {}", server, Error::current().one_line());
        }
        if (r) set_id(*r, client_id);
        co_return r;
    }

    // The answer of the group to `query`, asked over UDP (`client_limit`
    // set: what the client takes) or over TCP; SERVFAIL when no server of
    // the group answers.
    asio::awaitable<std::vector<uint8_t>> resolve(std::vector<uint8_t> query, std::optional<size_t> client_limit) {
        auto name = dns_wire::question_name(query);
        std::atomic<size_t>* first = nullptr;
        const DnsUpstreams& g = group_of(*name, &first);
        const size_t n = g.servers.size();
        const size_t start = n ? first->load() % n : 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = (start + i) % n;
            const DnsUpstream& up = g.servers[at];
            const SocketAddr& server = up.addr;
            std::optional<std::vector<uint8_t>> answer;
            if (client_limit) {
                answer = co_await ask_udp(g, up, query);
                if (answer && dns_wire::truncated(*answer)) {
                    log::debug(log::kDns, "DNS forwarder: truncated answer for {} from {}; asking over TCP", *name,
                               server);
                    auto whole = co_await ask_tcp(g, up, query);
                    if (whole && whole->size() <= *client_limit) answer = std::move(whole);
                }
            } else {
                answer = co_await ask_tcp(g, up, query);
            }
            if (!answer) {
                if (i + 1 < n) log::debug(log::kDns, "DNS forwarder: no answer from {}; trying the next server", server);
                continue;
            }
            if (at != start && first->exchange(at) != at)
                log::info(log::kDns, "DNS server {} did not answer in time; asking {} first now", g.servers[start].addr,
                          server);
            co_return std::move(*answer);
        }
        log::debug(log::kDns, "DNS forwarder: no server answered for {}", *name);
        co_return dns_wire::servfail(query);
    }

    asio::awaitable<void> answer_udp(std::vector<uint8_t> query, udp::endpoint client) {
        std::vector<uint8_t> answer = co_await resolve(query, dns_wire::udp_limit(query));
        if (stopped.load()) co_return;
        co_await udp_socket.async_send_to(asio::buffer(answer), client, asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> udp_loop() {
        std::vector<uint8_t> buf(65535);
        for (;;) {
            udp::endpoint client;
            auto [ec, n] = co_await udp_socket.async_receive_from(asio::buffer(buf), client,
                                                                  asio::as_tuple(asio::use_awaitable));
            if (stopped.load() || !udp_socket.is_open()) co_return;
            if (ec) continue;  // (an ICMP error of an earlier answer)
            std::vector<uint8_t> query(buf.begin(), buf.begin() + n);
            if (!dns_wire::question_name(query) || (query[2] & 0x80)) continue;
            if (pending.load() >= kDnsMaxPendingQueries) {
                log::debug(log::kDns, "DNS forwarder: {} queries pending; one from {} dropped", pending.load(),
                           SocketAddr(client));
                continue;
            }
            ++pending;
            asio::co_spawn(ex,
                           [self = shared_from_this(), q = std::move(query), client]() -> asio::awaitable<void> {
                               co_await self->answer_udp(q, client);
                           },
                           [self = shared_from_this()](std::exception_ptr) { --self->pending; });
        }
    }

    // The next query of a TCP client (length-prefixed), within the idle
    // limit; nothing at its end.
    static asio::awaitable<std::vector<uint8_t>> read_query(tcp::socket& client) {
        uint8_t len[2];
        auto [ec, n] = co_await asio::async_read(client, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::vector<uint8_t>{};
        std::vector<uint8_t> query(len[0] << 8 | len[1]);
        co_await asio::async_read(client, asio::buffer(query), asio::use_awaitable);
        co_return query;
    }

    asio::awaitable<void> serve_tcp(tcp::socket client) {
        for (;;) {
            auto got = co_await with_timeout(read_query(client), kDnsTcpIdleLimit);
            if (!got || got->empty() || stopped.load()) co_return;
            std::vector<uint8_t> query = std::move(*got);
            uint8_t len[2];
            if (!dns_wire::question_name(query) || (query[2] & 0x80)) co_return;
            std::vector<uint8_t> answer = co_await resolve(query, std::nullopt);
            len[0] = static_cast<uint8_t>(answer.size() >> 8);
            len[1] = static_cast<uint8_t>(answer.size());
            std::array<asio::const_buffer, 2> out{asio::buffer(len), asio::buffer(answer)};
            co_await asio::async_write(client, out, asio::use_awaitable);
        }
    }

    asio::awaitable<void> tcp_loop() {
        for (;;) {
            auto [ec, client] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (stopped.load() || !acceptor.is_open()) co_return;
            if (ec) {
                // (Out of descriptors, say: not again at once.)
                asio::steady_timer pause(ex, kAcceptPause);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            if (tcp_clients.load() >= kDnsMaxTcpClients) continue;  // closed as it goes
            ++tcp_clients;
            asio::co_spawn(ex,
                           [self = shared_from_this(), c = std::move(client)]() mutable -> asio::awaitable<void> {
                               co_await self->serve_tcp(std::move(c));
                           },
                           [self = shared_from_this()](std::exception_ptr) { --self->tcp_clients; });
        }
    }

    void close() {
        stopped.store(true);
        boost::system::error_code ec;
        udp_socket.close(ec);
        acceptor.close(ec);
    }
};

namespace {

template <typename Socket>
void bind_listener(Socket& s, const DnsForwarderPlan& plan) {
    using Protocol = decltype(s.local_endpoint().protocol());
    s.open(plan.listen.is_v4() ? Protocol::v4() : Protocol::v6());
    // A DNS server of the host's own may hold the port on the wildcard
    // address: a socket on one address may share it.
    s.set_option(typename Socket::reuse_address(true));
    bind_to_device(s.native_handle(), plan.listen_device);
    s.bind({plan.listen.ip, plan.listen.port});
}

}  // namespace

std::unique_ptr<DnsForwarder> DnsForwarder::start(DnsForwarderPlan plan, asio::any_io_executor ex) {
    auto s = std::make_shared<State>(std::move(plan), ex);
    try {
        bind_listener(s->udp_socket, s->plan);
        bind_listener(s->acceptor, s->plan);
        s->acceptor.listen(static_cast<int>(kDnsMaxTcpClients));
        s->udp_bound = SocketAddr(s->udp_socket.local_endpoint());
        s->tcp_bound = SocketAddr(s->acceptor.local_endpoint());
    } catch (const boost::system::system_error& e) {
        throw Error(fmt::format("listen on {}", s->plan.listen), Error::from_code(e.code()));
    } catch (...) {
        rethrow_with_context("listen on {}", s->plan.listen.to_string());
    }
    asio::co_spawn(ex, [s]() { return s->udp_loop(); }, asio::detached);
    asio::co_spawn(ex, [s]() { return s->tcp_loop(); }, asio::detached);
    return std::unique_ptr<DnsForwarder>(new DnsForwarder(s));
}

DnsForwarder::~DnsForwarder() {
    // (Never destroyed on the forwarder's own thread, which would wait for
    // itself.)
    auto s = state_;
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(s->ex, [s, done] {
        s->close();
        done->set_value();
    });
    // The context runs for the process's life; the wait is bounded all the
    // same, so that teardown never hangs on it.
    closed.wait_for(std::chrono::seconds(2));
}

SocketAddr DnsForwarder::udp_endpoint() const { return state_->udp_bound; }
SocketAddr DnsForwarder::tcp_endpoint() const { return state_->tcp_bound; }

std::vector<IpAddr> resolver_nameservers(std::string_view text) {
    std::vector<IpAddr> out;
    for (size_t start = 0; start < text.size() && out.size() < kMaxDnsServers;) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string_view::npos || !line.substr(b).starts_with("nameserver")) continue;
        line.remove_prefix(b + std::string_view("nameserver").size());
        if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string_view::npos) continue;
        std::string_view word = line.substr(a, line.find_first_of(" \t\r", a) - a);
        word = word.substr(0, word.find('%'));
        if (auto ip = parse_ip_addr(word)) out.push_back(*ip);
    }
    return out;
}

std::optional<std::string> device_outside_tun(const IpAddr& address, const std::string& tun,
                                              std::string_view routes_json) {
    nlohmann::json routes;
    try {
        routes = nlohmann::json::parse(routes_json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!routes.is_array()) return std::nullopt;
    std::optional<std::string> best;
    int best_prefix = -1;
    uint64_t best_metric = 0;
    for (const auto& r : routes) {
        if (!r.is_object()) continue;
        auto text = [&](const char* key) {
            auto it = r.find(key);
            return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string type = text("type"), dev = text("dev"), dst = text("dst");
        if ((!type.empty() && type != "unicast") || dev.empty() || dev == tun || dst.empty()) continue;
        std::optional<IpNet> net;
        if (dst == "default") net = IpNet{address.is_v4() ? IpAddr(asio::ip::address_v4()) : IpAddr(asio::ip::address_v6()), 0};
        else if (dst.find('/') != std::string::npos) net = parse_ip_net(dst);
        else if (auto a = parse_ip_addr(dst)) net = IpNet{*a, static_cast<uint8_t>(a->is_v4() ? 32 : 128)};
        if (!net || net->is_v4() != address.is_v4() || !net->contains(address)) continue;
        uint64_t metric = 0;
        if (auto it = r.find("metric"); it != r.end() && it->is_number_unsigned()) metric = it->get<uint64_t>();
        if (net->prefix > best_prefix || (net->prefix == best_prefix && metric < best_metric)) {
            best = dev;
            best_prefix = net->prefix;
            best_metric = metric;
        }
    }
    return best;
}

namespace {

std::optional<std::string> host_device_for(const IpAddr& address, const std::string& tun) {
    std::vector<std::string> args;
    if (address.is_v6()) args.push_back("-6");
    for (const char* a : {"-j", "route", "show", "table", "main"}) args.push_back(a);
    try {
        Output o = run_output(Command("ip", args));
        if (o.status.success()) return device_outside_tun(address, tun, o.out);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

DnsForwarderPlan split_dns_plan(const DnsSettings& settings, const std::string& tun, std::string_view original) {
    constexpr uint16_t kDnsPort = 53;
    DnsForwarderPlan plan;
    plan.listen = SocketAddr(settings.tun_addr, kDnsPort);
    // A query this machine sends to a local address arrives on the device
    // that holds the address; one from the LAN on the LAN's device.
    plan.listen_device = tun;
    plan.domains = settings.domains;
    for (const IpAddr& a : settings.servers) plan.tunnel.servers.push_back({SocketAddr(a, kDnsPort), tun});
    plan.tunnel.source = settings.tun_addr;
    std::vector<IpAddr> own = resolver_nameservers(original);
    std::erase(own, plan.listen.ip);
    if (own.empty()) own.push_back(asio::ip::address_v4::loopback());
    for (const IpAddr& a : own) {
        DnsUpstream up{SocketAddr(a, kDnsPort), std::nullopt};
        if (!is_loopback(a)) {
            up.device = host_device_for(a, tun);
            if (!up.device) log::warn(log::kDns, "no route to {} outside the tunnel; asking it as routed", a);
        }
        plan.host.servers.push_back(std::move(up));
    }
    return plan;
}

}  // namespace corvane
