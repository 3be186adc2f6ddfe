#include "tunnel/live_status.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/addr.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "tunnel/json_fields.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace json_fields;

namespace {

constexpr const char* kLiveFileName = "live.json";
constexpr size_t kLiveFileLimit = 64 * 1024;
constexpr auto kRefreshEvery = std::chrono::seconds(1);

}  // namespace

uint64_t now_unix_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s > 0 ? static_cast<uint64_t>(s) : 0;
}

fs::path live_status_path(const fs::path& state_dir) { return state_dir / kLiveFileName; }

std::string encode_live_status(const LiveStatus& s) {
    ordered_json j;
    j["pid"] = s.pid;
    j["state"] = s.state;
    j["server"] = s.server;
    j["port"] = s.port;
    j["mode"] = s.mode;
    j["started"] = s.started;
    j["updated"] = s.updated;
    j["bytes_in"] = s.bytes_in;
    j["bytes_out"] = s.bytes_out;
    j["tcp_connections"] = s.tcp_connections;
    j["udp_flows"] = s.udp_flows;
    j["reconnects"] = s.reconnects;
    j["last_loss_at"] = s.last_loss_at;
    j["last_loss"] = s.last_loss;
    j["dns_servers"] = s.dns_servers;
    j["dns_domains"] = s.dns_domains;
    // Outside text (a host name, an error) may hold invalid UTF-8.
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

LiveStatus decode_live_status(const std::string& text) {
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        throw Error(e.what());
    }
    if (!j.is_object()) throw Error("not an object");
    LiveStatus s;
    s.pid = integer_member<int32_t>(j, "pid");
    s.state = string_member(j, "state");
    s.server = string_member(j, "server");
    s.port = integer_member<uint16_t>(j, "port");
    s.mode = string_member(j, "mode");
    s.started = integer_member<uint64_t>(j, "started");
    s.updated = integer_member<uint64_t>(j, "updated");
    s.bytes_in = integer_member<uint64_t>(j, "bytes_in");
    s.bytes_out = integer_member<uint64_t>(j, "bytes_out");
    s.tcp_connections = integer_member<uint64_t>(j, "tcp_connections");
    s.udp_flows = integer_member<uint64_t>(j, "udp_flows");
    s.reconnects = integer_member<uint64_t>(j, "reconnects");
    s.last_loss_at = integer_member<uint64_t>(j, "last_loss_at");
    s.last_loss = string_member(j, "last_loss");
    s.dns_servers = string_list_member(j, "dns_servers");
    s.dns_domains = string_list_member(j, "dns_domains");
    return s;
}

std::optional<LiveStatus> read_live_status(const fs::path& state_dir) noexcept {
    try {
        auto text = read_file_nofollow(live_status_path(state_dir), kLiveFileLimit);
        if (!text) return std::nullopt;
        return decode_live_status(*text);
    } catch (...) {
        return std::nullopt;
    }
}

void remove_live_status(const fs::path& state_dir) noexcept {
    std::error_code ec;
    fs::remove(live_status_path(state_dir), ec);
}

struct LiveReporter::Shared {
    std::mutex mu;  // guards everything below
    fs::path state_dir;
    LiveStatus status;
    LiveSources sources;
    bool done = false;
    bool warned = false;
};

LiveReporter::LiveReporter(const Config& config, uint16_t port, LiveSources sources)
    : s_(std::make_shared<Shared>()) {
    s_->state_dir = config.state_dir;
    LiveStatus& st = s_->status;
    st.pid = static_cast<int32_t>(::getpid());
    st.server = config.socks ? config.socks->to_string() : config.host;
    st.port = port;
    st.mode = config.mode == TunnelMode::split ? "split" : "full";
    if (config.dns_mode == DnsMode::override_) {
        for (const IpAddr& a : dns_servers(config)) st.dns_servers.push_back(ip_to_string(a));
        st.dns_domains = config.dns_domains;
    }
    st.started = now_unix_seconds();
    s_->sources = std::move(sources);
    refresh();
}

LiveReporter::~LiveReporter() {
    std::lock_guard lock(s_->mu);
    s_->done = true;
    remove_live_status(s_->state_dir);
}

void LiveReporter::lost(const std::string& cause) {
    {
        std::lock_guard lock(s_->mu);
        s_->status.state = "reconnecting";
        s_->status.last_loss = cause;
        s_->status.last_loss_at = now_unix_seconds();
    }
    refresh();
}

void LiveReporter::back() {
    {
        std::lock_guard lock(s_->mu);
        s_->status.state = "up";
        ++s_->status.reconnects;
    }
    refresh();
}

bool LiveReporter::refresh() noexcept { return write_now(*s_); }

bool LiveReporter::write_now(Shared& s) noexcept {
    std::lock_guard lock(s.mu);
    if (s.done) return false;
    try {
        LiveStatus& st = s.status;
        const LiveSources& src = s.sources;
        if (src.bytes_in) st.bytes_in = src.bytes_in();
        if (src.bytes_out) st.bytes_out = src.bytes_out();
        if (src.tcp_connections) st.tcp_connections = src.tcp_connections();
        if (src.udp_flows) st.udp_flows = src.udp_flows();
        st.updated = now_unix_seconds();
        const fs::path path = live_status_path(s.state_dir);
        if (int err = replace_file(path, encode_live_status(st), 0644))
            throw Error(fmt::format("write {}", path.string()), Error::from_errno(err));
        return true;
    } catch (...) {
        if (!std::exchange(s.warned, true))
            log::debug(log::kMain, "live status: {}", Error::current().one_line());
        return false;
    }
}

void LiveReporter::start(asio::any_io_executor ex, ShutdownToken stop) {
    asio::co_spawn(ex, run(s_, std::move(stop)), asio::detached);
}

// Holds the shared state only: the reporter may be gone when the timer fires.
asio::awaitable<void> LiveReporter::run(std::shared_ptr<Shared> self, ShutdownToken stop) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop.cancelled()) {
        timer.expires_after(kRefreshEvery);
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait());
        if (stop.cancelled()) break;
        {
            std::lock_guard lock(self->mu);
            if (self->done) break;
        }
        write_now(*self);
    }
}

}  // namespace corvane
