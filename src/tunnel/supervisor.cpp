#include "tunnel/supervisor.hpp"

#include <errno.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/latch.hpp"
#include "core/log.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

long whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Seconds the boot-time clock (which counts a suspend) ran ahead of the
// monotonic one (which does not).
class SuspendWatch {
public:
    explicit SuspendWatch(Clock::duration jump) : jump_(jump), last_(drift()) {}
    // Whether a suspend happened since the last call.
    bool woke() {
        auto d = drift();
        bool jumped = d - last_ > jump_;
        if (jumped)
            log::info(log::kMain, "the machine was asleep for {} s; checking the tunnel", whole_seconds(d - last_));
        last_ = d;
        return jumped;
    }

private:
    static std::chrono::nanoseconds drift() {
        auto ns = [](clockid_t c) {
            timespec ts{};
            ::clock_gettime(c, &ts);
            return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        };
        return ns(CLOCK_BOOTTIME) - ns(CLOCK_MONOTONIC);
    }
    Clock::duration jump_;
    std::chrono::nanoseconds last_;
};

// Wakes when the kernel says the real-time clock moved against the
// monotonic one: a timerfd on CLOCK_REALTIME, armed absolute and far away
// with TFD_TIMER_CANCEL_ON_SET, is cancelled (its read fails with
// ECANCELED) whenever that offset changes. A resume changes it: the time
// asleep is added to the real-time and boot-time clocks alike, never to the
// monotonic one, and the kernel then treats the resume as a setting of the
// clock (timekeeping's resume and the RTC's injection of the sleep time
// both end in clock_was_set, which checks the timerfds that asked). A
// step of the clock (date, an NTP step) wakes it too, which is why it only
// wakes: SuspendWatch, which compares the boot-time clock to the monotonic
// one, judges. Where no such timerfd can be made, the clocks are compared
// every `suspend_check` instead. Lives on the awaiting coroutine's
// single-threaded context; cancelling its wait (a lost race) is safe, and a
// change that came while nobody waited keeps the descriptor readable.
class ResumeWake {
public:
    explicit ResumeWake(asio::any_io_executor ex) : fd_(std::move(ex)) {
        int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) return;
        fd_.assign(fd);
        if (!arm()) fd_.close();
    }
    bool available() const { return fd_.is_open(); }
    // Completes at the next change (never without a timerfd: until
    // cancelled).
    asio::awaitable<void> wait() {
        if (!available()) {
            ShutdownToken never;
            co_await never.wait();
            co_return;
        }
        for (;;) {
            uint64_t expirations = 0;
            ssize_t n = ::read(fd_.native_handle(), &expirations, sizeof expirations);
            if (n == sizeof expirations || (n < 0 && errno == ECANCELED)) {
                // (An expiry, decades away, wakes as well.)
                arm();
                co_return;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // Out of order: the comparison of the clocks goes on only
                // at the other wakes.
                ShutdownToken never;
                co_await never.wait();
                co_return;
            }
            co_await fd_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        }
    }

private:
    bool arm() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        itimerspec at{};
        at.it_value.tv_sec = now.tv_sec + kFarAway;
        return ::timerfd_settime(fd_.native_handle(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) ==
               0;
    }
    static constexpr time_t kFarAway = 100L * 365 * 24 * 3600;
    asio::posix::stream_descriptor fd_;
};

// Network changes come in bursts (an address goes, a link, a route, a new
// address and route come): they are acted on once `settle` passes without
// a new one. Waiting only wakes; what settled is taken after the race, so
// that a wait that loses a race loses nothing. Without a source, nothing
// ever settles.
class NetSettle {
public:
    NetSettle(NetSource* source, Clock::duration settle) : source_(source), settle_(settle) {}
    // The changes of a burst that has ended, once.
    std::optional<NetChange> settled() {
        take();
        if (!pending_.any || Clock::now() < quiet_until_) return std::nullopt;
        return std::exchange(pending_, NetChange{});
    }
    // Completes once settled() has something.
    asio::awaitable<void> wait() {
        if (!source_) {
            ShutdownToken never;
            co_await never.wait();  // until cancelled
            co_return;
        }
        for (;;) {
            take();
            if (pending_.any && Clock::now() >= quiet_until_) co_return;
            if (!pending_.any) {
                co_await source_->readable();
                continue;
            }
            asio::steady_timer quiet(co_await asio::this_coro::executor, quiet_until_);
            co_await (source_->readable() || quiet.async_wait(asio::use_awaitable));
        }
    }

private:
    void take() {
        if (!source_) return;
        NetChange c = source_->take();
        if (!c.any) return;
        pending_.merge(c);
        quiet_until_ = Clock::now() + settle_;
    }
    NetSource* source_;
    Clock::duration settle_;
    NetChange pending_;
    Clock::time_point quiet_until_{};
};

class NetWatchSource final : public NetSource {
public:
    explicit NetWatchSource(NetWatch& watch) : watch_(watch) {}
    NetChange take() override { return watch_.take(); }
    // (A message that came while nobody waited raised no new readiness;
    // the callers take() before they wait.)
    asio::awaitable<void> readable() override {
        if (!fd_) fd_.emplace(co_await asio::this_coro::executor, ::dup(watch_.fd()));
        co_await fd_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }

private:
    NetWatch& watch_;
    std::optional<asio::posix::stream_descriptor> fd_;
};

}  // namespace

std::unique_ptr<NetSource> make_net_source(NetWatch& watch) { return std::make_unique<NetWatchSource>(watch); }

// The state of one wait over one transport: the connections being rebuilt
// alone and the UDP streams being restarted, each with its backoff.
struct Supervisor::Wait {
    struct Rebuild {
        size_t index;
        Clock::time_point next;
        Clock::duration delay;
    };
    std::vector<Rebuild> rebuilding;
    struct StreamRestart {
        bool pending = false;  // lost, not yet running again
        Clock::time_point next{};
        Clock::duration delay{};
        std::optional<Clock::time_point> up_since;
    };
    std::map<size_t, StreamRestart> restarts;
    std::vector<size_t> streams_down;

    bool is_rebuilding(size_t c) const {
        return std::any_of(rebuilding.begin(), rebuilding.end(), [&](const Rebuild& r) { return r.index == c; });
    }
};

Supervisor::Supervisor(HostOps& host, Connector& connector, Stop stop, SupervisorSettings settings)
    : host_(host), connector_(connector), stop_(std::move(stop)), settings_(settings) {}

Supervisor::~Supervisor() = default;

asio::awaitable<void> Supervisor::bring_up() {
    transport_ = co_await connector_.connect_first(stop_, v6_);
    for (const auto& e : transport_->endpoints()) log::info(log::kMain, "SOCKS5 endpoint: {}", e.addr);
    stop_.check();

    // Bypass routes keep the transport's own connections out of the tunnel.
    host_.add_bypass_routes(transport_->bypass(), v6_);
    host_.add_exclusions();
    stop_.check();

    host_.start_packet_path(v6_);
    host_.attach(transport_->take_snapshot());
    stop_.check();
    host_.add_tunnel_routes(v6_);
    stop_.check();
    host_.apply_dns();
    log::info(log::kMain, "tunnel is up");
}

namespace {

// The changes of the network a running tunnel follows: the bypass routes
// follow it; an address the SSH connections used that is gone means they
// are lost.
std::optional<Error> follow(HostOps& host, const NetChange& change) {
    host.follow_network();
    if (auto gone = host.lost_source(change.addresses_gone))
        return Error::format("the address {} the SSH connection left from is gone", *gone);
    return std::nullopt;
}

// The host's network changed under a running tunnel: as follow(), and a
// new way out (a default route, a link up or down) has the server probed at
// once rather than after the keepalive timeout. While the probe is out, the
// network goes on changing (a link that went down comes back): the bypass
// routes keep following it, so that the probe's answer can come back the
// new way.
asio::awaitable<std::optional<Error>> follow_network_change(HostOps& host, Transport& transport, NetChange change,
                                                            NetSettle& net) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (auto e = follow(host, change)) co_return e;
        if (!change.uplink || !transport.can_probe()) co_return std::nullopt;
        log::info(log::kMain, "the network changed; checking the tunnel");
        struct Probe {
            explicit Probe(asio::any_io_executor ex) : done(std::move(ex)) {}
            Latch done;
            std::optional<Error> lost;
        };
        auto probe = std::make_shared<Probe>(ex);
        asio::co_spawn(ex, transport.probe("a network change"), [probe](std::exception_ptr e, std::optional<Error> lost) {
            if (e) lost = Error("check after a network change");
            probe->lost = std::move(lost);
            probe->done.open();
        });
        std::optional<NetChange> more;
        for (;;) {
            if (auto c = net.settled()) {
                if (auto e = follow(host, *c)) co_return e;
                if (more) more->merge(*c);
                else more = std::move(c);
            }
            if (probe->done.is_open()) break;
            co_await (probe->done.wait() || net.wait());
        }
        if (probe->lost) co_return probe->lost;
        // The server answered; a change during the probe is checked again.
        if (!more) co_return std::nullopt;
        change = std::move(*more);
    }
}

}  // namespace

// Waits for the end (nothing) or the loss of the transport (its cause).
// With reconnect on and several connections, a lost connection is rebuilt
// alone (with backoff) while the others carry the new TCP connections; only
// its own connections were reset. The first connection is rebuilt alone
// only while another one is up (so a transport lost whole is reconnected
// whole); a loss of what the whole transport depends on (a separate UDP
// master) stays the loss of the transport. A lost UDP gateway stream alone
// is logged by the UDP path (the other streams carry on); with reconnect on
// it is restarted here, in its place.
asio::awaitable<std::optional<Error>> Supervisor::wait_step(NetSource* net) {
    auto ex = co_await asio::this_coro::executor;
    Transport& t = *transport_;
    const SupervisorTiming& tm = settings_.timing;
    const bool reconnect = settings_.reconnect;
    SuspendWatch suspend(tm.suspend_jump);
    ResumeWake resume(ex);
    NetSettle settle(net, tm.net_settle);
    Wait w;
    // Without the kernel's word of a resume, the clocks are compared now
    // and then.
    auto next_suspend_check = Clock::now() + tm.suspend_check;

    auto backoff = [&](Clock::duration d) { return std::min<Clock::duration>(d * 2, tm.reconnect_max); };

    for (;;) {
        if (stop_.signal()) co_return std::nullopt;
        auto due = resume.available() ? Clock::time_point::max() : next_suspend_check;
        if (reconnect) {
            for (const auto& r : w.rebuilding) due = std::min(due, r.next);
            for (size_t s : w.streams_down) due = std::min(due, w.restarts[s].next);
        }
        asio::steady_timer timer(ex, due);
        // The race only wakes: what happened is read from the state after
        // it (a loss is found again by the next lost(); a settled burst of
        // network changes waits in `settle`; lost UDP streams wait in the
        // UDP path, and its bell stays rung until they are taken; the
        // resume's timerfd stays readable until it is read).
        auto event = co_await (stop_.token.wait() || t.lost() || settle.wait() || host_.udp_lost() ||
                               resume.wait() || timer.async_wait(asio::use_awaitable));
        if (stop_.signal()) co_return std::nullopt;

        if (event.index() == 1) {
            TransportLoss& loss = std::get<1>(event);
            if (!loss.connection || !reconnect) co_return std::move(loss.cause);
            const size_t c = *loss.connection;
            if (c == 0) {
                bool others_up = false;
                for (size_t k = 1; k < t.connections() && !others_up; ++k) others_up = !w.is_rebuilding(k) && t.up(k);
                if (!others_up) co_return std::move(loss.cause);
            }
            log::error(log::kMain, "SSH connection {} of {} lost: {}; rebuilding it", c + 1, t.connections(),
                       loss.cause.one_line());
            host_.lose_endpoint(c);
            co_await t.drop(c);
            w.rebuilding.push_back({c, Clock::now(), tm.reconnect_first});
        }

        if (auto change = settle.settled()) {
            if (auto e = co_await follow_network_change(host_, t, std::move(*change), settle)) co_return e;
        }

        const auto woke_at = Clock::now();
        while (next_suspend_check <= woke_at) next_suspend_check += tm.suspend_check;
        if (suspend.woke()) {
            if (auto e = co_await t.probe("a suspend")) co_return e;
        }

        if (reconnect) {
            const auto now = Clock::now();
            for (auto& r : w.rebuilding) {
                if (r.next > now || stop_.signal()) continue;
                std::optional<RebuiltEndpoint> fresh;
                try {
                    fresh.emplace(co_await t.rebuild(r.index, stop_));
                } catch (...) {
                    if (!stop_.signal())
                        log::warn(log::kMain, "rebuild SSH connection {}: {}; next in {} s", r.index + 1,
                                  Error::current().one_line(), whole_seconds(r.delay));
                }
                if (!fresh) {
                    r.next = Clock::now() + r.delay;
                    r.delay = backoff(r.delay);
                    continue;
                }
                host_.replace_endpoint(r.index, std::move(*fresh));
                log::info(log::kMain, "SSH connection {} is up again", r.index + 1);
                r.index = SIZE_MAX;
            }
            std::erase_if(w.rebuilding, [](const Wait::Rebuild& r) { return r.index == SIZE_MAX; });
        }

        if (event.index() == 3) {
            std::vector<size_t> lost = co_await host_.take_udp_losses();
            w.streams_down.insert(w.streams_down.end(), lost.begin(), lost.end());
        }
        if (!w.streams_down.empty() && reconnect) {
            // Each stream whose backoff has passed gets a new gateway; those
            // that failed or wait stay for the next try.
            std::vector<size_t> still_down;
            for (size_t stream : w.streams_down) {
                auto& r = w.restarts[stream];
                const auto now = Clock::now();
                if (!r.pending) {
                    r.pending = true;
                    const bool flapping = r.up_since && now - *r.up_since < tm.stream_stable;
                    r.delay = flapping ? backoff(r.delay) : tm.reconnect_first;
                    r.next = now + r.delay;
                }
                if (now < r.next) {
                    still_down.push_back(stream);
                    continue;
                }
                log::info(log::kMain, "restarting UDP gateway stream {}", stream);
                std::optional<udpgw::UdpGateway> gw;
                try {
                    gw.emplace(co_await t.start_udp_stream());
                } catch (...) {
                    log::warn(log::kMain, "restart UDP gateway stream {}: {}", stream, Error::current().one_line());
                }
                if (!gw) {
                    r.next = Clock::now() + r.delay;
                    r.delay = backoff(r.delay);
                    still_down.push_back(stream);
                    continue;
                }
                r.pending = false;
                r.up_since = Clock::now();
                host_.install_udp_stream(stream, std::move(*gw));
                log::info(log::kMain, "UDP gateway stream {} is up again", stream);
            }
            w.streams_down = std::move(still_down);
        }
    }
}

// Builds a transport again until it is up (true) or the end is asked
// (false). The host side stays in place meanwhile, so nothing leaks.
asio::awaitable<bool> Supervisor::reconnect_step(NetSource* net) {
    auto ex = co_await asio::this_coro::executor;
    const SupervisorTiming& tm = settings_.timing;
    auto delay = tm.reconnect_first;
    for (unsigned attempt = 1;; ++attempt) {
        if (stop_.signal()) co_return false;
        log::info(log::kMain, "reconnecting (attempt {})", attempt);
        std::unique_ptr<Transport> fresh;
        try {
            // The way to the server as the network is now, before ssh
            // tries it.
            host_.follow_network();
            fresh = co_await connector_.reconnect(stop_);
            host_.add_bypass_routes(fresh->bypass(), v6_);
        } catch (...) {
            if (!stop_.signal())
                log::warn(log::kMain, "reconnect attempt {} failed: {}; next in {} s", attempt,
                          Error::current().one_line(), whole_seconds(delay));
            fresh.reset();
        }
        if (stop_.signal()) co_return false;
        if (fresh) {
            transport_ = std::move(fresh);
            host_.attach(transport_->take_snapshot());
            log::info(log::kMain, "tunnel is up again");
            co_return true;
        }
        // Sleeps for the delay unless the end is asked first, or a change
        // of the network (which may be what the last attempt lacked) ends
        // the burst of changes it belongs to.
        NetSettle settle(net, tm.net_settle);
        asio::steady_timer timer(ex, delay);
        co_await (stop_.token.wait() || timer.async_wait(asio::use_awaitable) || settle.wait());
        if (stop_.signal()) co_return false;
        if (settle.settled()) {
            log::info(log::kMain, "the network changed; reconnecting at once");
            delay = tm.reconnect_first;
            continue;
        }
        delay = std::min<Clock::duration>(delay * 2, tm.reconnect_max);
    }
}

asio::awaitable<std::optional<Error>> Supervisor::run(NetSource* net, SupervisorEvents events) {
    std::optional<Error> lost;
    for (;;) {
        lost = co_await wait_step(net);
        if (!lost) break;
        if (!settings_.reconnect) break;
        log::error(log::kMain, "tunnel lost: {}; reconnecting", lost->one_line());
        if (events.lost) events.lost(lost->one_line());
        host_.detach();
        try {
            host_.hold();
        } catch (...) {
            log::warn(log::kMain, "kill switch: {}", Error::current().one_line());
        }
        co_await transport_->shutdown();
        lost.reset();
        if (!co_await reconnect_step(net)) break;
        if (events.back) events.back();
        try {
            host_.release_hold();
        } catch (...) {
            log::warn(log::kMain, "kill switch: {}", Error::current().one_line());
        }
    }
    co_return lost;
}

asio::awaitable<void> Supervisor::tear_down(const std::optional<Error>& lost) {
    co_await host_.stop_forwarding();
    host_.undo(lost.has_value() && settings_.kill_switch);
    if (transport_) co_await transport_->shutdown();
}

}  // namespace corvane
