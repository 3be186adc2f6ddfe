#include "tunnel/lane.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Copies of `fds` for one more watcher (those that could be copied).
std::vector<int> dup_all(const std::vector<int>& fds) {
    std::vector<int> out;
    for (int fd : fds) {
        int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (d >= 0) out.push_back(d);
    }
    return out;
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

}  // namespace

unsigned lane_count(unsigned setting) {
    if (setting > 0) return setting;
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cores = 1;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::min(cores, kAutoLanes);
}

// ---- Lane

Lane::Lane(asio::any_io_executor ex, std::unique_ptr<netstack::PacketDevice> device, size_t index,
           size_t lanes, const netstack::StackSettings& settings)
    : ex_(std::move(ex)), s_(std::make_shared<State>()) {
    s_->index = index;
    s_->lanes = std::max<size_t>(lanes, 1);
    s_->stack = netstack::start_stack(ex_, std::move(device), settings);
}

Lane::~Lane() {
    asio::post(ex_, [s = std::move(s_)]() mutable { s.reset(); });
}

void Lane::start(ShutdownToken token) {
    asio::co_spawn(ex_, tcp_accept_loop(s_->stack.tcp, s_->target, std::move(token),
                                        Admission::share(Admission::kMaxOpeningPerHost, s_->lanes)),
                   asio::detached);
}

void Lane::attach(std::vector<SocksEndpoint> endpoints, std::vector<std::vector<int>> pidfds,
                  std::shared_ptr<EndpointLoads> loads) {
    asio::post(ex_, [s = s_, ex = ex_, endpoints = std::move(endpoints), pidfds = std::move(pidfds),
                     loads = std::move(loads)]() mutable {
        s->target->set(std::make_shared<EndpointPool>(std::move(endpoints), std::move(pidfds), ex,
                                                      Admission::share(Admission::kMaxOpening, s->lanes),
                                                      std::move(loads), s->index));
    });
}

void Lane::detach() {
    asio::post(ex_, [s = s_] {
        s->target->set(nullptr);
        s->stack.tcp->reset_all();
    });
}

void Lane::reset_all() {
    asio::post(ex_, [s = s_] { s->stack.tcp->reset_all(); });
}

void Lane::lose_endpoint(size_t index) {
    asio::post(ex_, [s = s_, index] {
        if (const auto& pool = s->target->get()) pool->lose(index);
    });
}

void Lane::replace_endpoint(size_t index, SocksEndpoint endpoint, std::vector<int> pidfds) {
    asio::post(ex_, [s = s_, index, endpoint = std::move(endpoint), pidfds = std::move(pidfds)]() mutable {
        if (const auto& pool = s->target->get()) pool->replace(index, std::move(endpoint), std::move(pidfds));
        else close_all(pidfds);
    });
}

std::function<void(size_t, std::vector<socks5::EndNotice>)> Lane::notice_sink() const {
    return [s = s_, ex = ex_](size_t index, std::vector<socks5::EndNotice> notices) {
        asio::post(ex, [s, index, notices = std::move(notices)] {
            const auto& pool = s->target->get();
            if (!pool || index >= pool->size()) return;
            const auto& carrier = pool->carrier(index);
            for (const auto& n : notices) carrier->end_notice(n.connection, n.bytes);
        });
    };
}

LaneStats Lane::published(const State& s) {
    LaneStats st;
    st.bytes_in = s.stack.counters->bytes_in.load(std::memory_order_relaxed);
    st.bytes_out = s.stack.counters->bytes_out.load(std::memory_order_relaxed);
    st.tcp_connections = s.stack.counters->connections.load(std::memory_order_relaxed);
    st.accepted = s.target->accepted.load(std::memory_order_relaxed);
    return st;
}

LaneStats Lane::counters() const { return published(*s_); }

asio::awaitable<LaneStats> Lane::read_stats(std::shared_ptr<State> s) {
    LaneStats st = published(*s);
    st.tcp_connections = netstack::stack_stats(s->stack).connections;
    co_return st;
}

asio::awaitable<LaneStats> Lane::stats() {
    // (Named before it is awaited: g++ 12 destroys a temporary lambda's
    // captures in a co_await expression twice.)
    auto op = asio::co_spawn(ex_, [s = s_] { return read_stats(s); }, asio::use_awaitable);
    co_return co_await std::move(op);
}

// ---- PacketPath

using NoticeSink = std::function<void(size_t, std::vector<socks5::EndNotice>)>;

struct PacketPath::Notices {
    asio::any_io_executor ex;  // the first lane's: everything below is used there only
    std::vector<std::shared_ptr<asio::posix::stream_descriptor>> readers;  // per endpoint; null: none
    std::shared_ptr<const std::vector<NoticeSink>> sinks;                  // per lane
};

namespace {

// One endpoint's notices until its descriptor ends or is closed, each handed
// to the lane whose number it carries; what one read brought goes to each
// lane in one call. A line that is no notice is skipped.
asio::awaitable<void> read_end_notices(std::shared_ptr<asio::posix::stream_descriptor> in, size_t endpoint,
                                       std::shared_ptr<const std::vector<NoticeSink>> sinks) {
    std::array<char, 4096> chunk;
    std::string line;
    std::vector<std::vector<socks5::EndNotice>> by_lane(sinks->size());
    for (;;) {
        auto [ec, n] = co_await in->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        for (size_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                if (line.size() < socks5::kMaxEndNoticeLine) line += chunk[i];
                continue;
            }
            if (auto notice = socks5::parse_end_notice(line)) {
                const size_t lane = end_notice_lane(notice->connection);
                if (lane < by_lane.size()) by_lane[lane].push_back(*notice);
            }
            line.clear();
        }
        for (size_t lane = 0; lane < by_lane.size(); ++lane)
            if (!by_lane[lane].empty()) (*sinks)[lane](endpoint, std::exchange(by_lane[lane], {}));
    }
}

}  // namespace

PacketPath::PacketPath(asio::any_io_executor first, std::vector<int> queues, netstack::DeviceCapabilities caps,
                       const netstack::StackSettings& settings, size_t udp_streams) {
    if (queues.empty()) throw Error("the TUN device is not open");
    size_t made = 0;
    try {
        for (; made < queues.size(); ++made) {
            asio::any_io_executor ex = made == 0 ? first : start_context_threads(1).get_executor();
            auto device = netstack::make_fd_device(ex, queues[made], caps);
            lanes_.push_back(std::make_unique<Lane>(ex, std::move(device), made, queues.size(), settings));
        }
    } catch (...) {
        // The descriptors not yet handed to a device are still ours.
        for (size_t i = made + 1; i < queues.size(); ++i) ::close(queues[i]);
        throw;
    }
    if (settings.udp) {
        udp_ = std::make_shared<UdpPath>(first, udp_streams);
        for (auto& lane : lanes_) udp_->add_lane(lane->udp_socket(), lane->executor());
    }
    notices_ = std::make_shared<Notices>();
    notices_->ex = first;
    auto sinks = std::make_shared<std::vector<NoticeSink>>();
    for (auto& lane : lanes_) sinks->push_back(lane->notice_sink());
    notices_->sinks = std::move(sinks);
}

namespace {

// Ends a reader of end notices (its read completes, and the reader with it).
void end_reader(std::shared_ptr<asio::posix::stream_descriptor>& in) {
    if (!in) return;
    boost::system::error_code ignored;
    in->close(ignored);
    in.reset();
}

}  // namespace

void PacketPath::read_notices(size_t index, int fd) {
    asio::post(notices_->ex, [n = notices_, index, fd] {
        if (n->readers.size() <= index) n->readers.resize(index + 1);
        end_reader(n->readers[index]);
        if (fd < 0) return;
        auto in = std::make_shared<asio::posix::stream_descriptor>(n->ex, fd);
        n->readers[index] = in;
        asio::co_spawn(n->ex, read_end_notices(in, index, n->sinks), asio::detached);
    });
}

void PacketPath::read_no_notices() {
    asio::post(notices_->ex, [n = notices_] {
        for (auto& in : n->readers) end_reader(in);
        n->readers.clear();
    });
}

void PacketPath::start(ShutdownToken stop) {
    // Each lane's thread is named after it, for top -H and perf.
    for (size_t i = 0; i < lanes_.size(); ++i)
        asio::post(lanes_[i]->executor(), [i] {
            const std::string name = fmt::format("corvane-lane{}", i);
            ::pthread_setname_np(::pthread_self(), name.c_str());
        });
    for (auto& lane : lanes_) lane->start(stop);
    if (udp_) udp_->start(stop);
    if (lanes_.size() > 1) log::debug(log::kMain, "packet path on {} lanes", lanes_.size());
}

void PacketPath::attach(TransportSnapshot snapshot) {
    auto loads = std::make_shared<EndpointLoads>(snapshot.endpoints.size());
    for (size_t i = 0; i < lanes_.size(); ++i) {
        std::vector<std::vector<int>> pidfds;
        for (auto& fds : snapshot.pidfds) pidfds.push_back(i + 1 == lanes_.size() ? std::move(fds) : dup_all(fds));
        lanes_[i]->attach(snapshot.endpoints, std::move(pidfds), loads);
    }
    // (After the lanes' attach: a notice finds the endpoints it is for.)
    read_no_notices();
    for (size_t i = 0; i < snapshot.notices.size(); ++i) read_notices(i, snapshot.notices[i]);
    if (udp_)
        for (size_t i = 0; i < snapshot.gateways.size(); ++i) udp_->install(i, std::move(snapshot.gateways[i]));
}

void PacketPath::detach() {
    read_no_notices();
    for (auto& lane : lanes_) lane->detach();
    if (udp_) udp_->uninstall();
}

void PacketPath::reset_all() {
    for (auto& lane : lanes_) lane->reset_all();
}

void PacketPath::lose_endpoint(size_t index) {
    for (auto& lane : lanes_) lane->lose_endpoint(index);
}

void PacketPath::replace_endpoint(size_t index, RebuiltEndpoint fresh) {
    for (size_t i = 0; i < lanes_.size(); ++i)
        lanes_[i]->replace_endpoint(index, fresh.endpoint,
                                    i + 1 == lanes_.size() ? std::move(fresh.pidfds) : dup_all(fresh.pidfds));
    read_notices(index, fresh.notices);
}

void PacketPath::install_udp_stream(size_t stream, udpgw::UdpGateway gateway) {
    if (udp_) udp_->install(stream, std::move(gateway));
}

asio::awaitable<std::vector<size_t>> PacketPath::take_udp_losses() {
    if (!udp_) co_return std::vector<size_t>{};
    co_return co_await udp_->take_losses();
}

void PacketPath::on_udp_loss(std::function<void()> tell) {
    if (udp_) udp_->on_loss(std::move(tell));
}

asio::awaitable<void> PacketPath::stop(std::chrono::steady_clock::duration limit) {
    detach();
    if (udp_) co_await udp_->wait_reaped(limit);
    if (lanes_.size() > 1) {
        std::vector<LaneStats> all = co_await stats();
        for (size_t i = 0; i < all.size(); ++i)
            log::debug(log::kMain, "lane {}: {} TCP connections accepted, {} bytes in, {} bytes out", i,
                       all[i].accepted, all[i].bytes_in, all[i].bytes_out);
    }
}

asio::awaitable<std::vector<LaneStats>> PacketPath::stats() {
    std::vector<LaneStats> all;
    for (auto& lane : lanes_) all.push_back(co_await lane->stats());
    co_return all;
}

LaneStats PacketPath::totals() const {
    LaneStats sum;
    for (auto& lane : lanes_) {
        LaneStats s = lane->counters();
        sum.bytes_in += s.bytes_in;
        sum.bytes_out += s.bytes_out;
        sum.tcp_connections += s.tcp_connections;
        sum.accepted += s.accepted;
    }
    return sum;
}

uint64_t PacketPath::udp_flows() const { return udp_ ? udp_->flow_count() : 0; }

}  // namespace corvane
