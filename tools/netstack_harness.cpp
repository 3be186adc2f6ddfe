// Test harness for the user-space stack: creates a TUN, runs the stack on
// it, and carries every accepted TCP connection and UDP flow straight to its
// destination through ordinary kernel sockets (no SOCKS, no ssh).
//
//   netstack_harness --tun NAME --addr 10.7.0.1/24 [--mtu 1500] [--no-udp]
//                    [--egress-netns NS] [--threads N] [--loss P] [--reorder P] [--offload]
//
// With --egress-netns the outgoing sockets are opened in that network
// namespace (the TUN stays in the one the harness started in), so that
// connections leaving the harness are not routed back into the TUN.
// With --loss/--reorder (fractions, e.g. 0.01) the packets between the TUN
// and the stack pass through a socket pair whose relay drops that share in
// each direction and swaps that share with the next packet.
// --offload opens the TUN with checksum and segmentation offload.
// Prints "READY" on standard output once the stack runs.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "host/tun.hpp"
#include "netstack/stack.hpp"

using namespace corvane;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;

namespace {

constexpr size_t kChunk = 65536;

asio::awaitable<void> stream_to_socket(std::shared_ptr<netstack::TcpStream> st, asio::ip::tcp::socket& s) {
    for (;;) {
        co_await st->wait_readable();
        // The buffer exists only while data moves, so idle connections hold none.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
        size_t n = co_await st->read_some(asio::buffer(buf.get(), kChunk));
        if (n == 0) {
            boost::system::error_code ec;
            s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            co_return;
        }
        co_await asio::async_write(s, asio::buffer(buf.get(), n), use_awaitable);
    }
}

asio::awaitable<void> socket_to_stream(std::shared_ptr<netstack::TcpStream> st, asio::ip::tcp::socket& s) {
    for (;;) {
        co_await s.async_wait(asio::ip::tcp::socket::wait_read, use_awaitable);
        std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
        boost::system::error_code ec;
        size_t n = s.read_some(asio::buffer(buf.get(), kChunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec == asio::error::eof) {
            st->shutdown_write();
            co_return;
        }
        if (ec) throw boost::system::system_error(ec);
        co_await st->write_all(asio::buffer(buf.get(), n));
    }
}

asio::awaitable<void> handle_tcp(netstack::TcpAccepted a) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    try {
        co_await s.async_connect(a.destination.tcp(), use_awaitable);
    } catch (const std::exception& e) {
        log::debug(log::kMain, "connect {}: {}", a.destination, e.what());
        a.stream->abort();
        co_return;
    }
    s.set_option(asio::ip::tcp::no_delay(true));
    s.non_blocking(true);
    try {
        co_await (stream_to_socket(a.stream, s) && socket_to_stream(a.stream, s));
        a.stream->close();
    } catch (const std::exception& e) {
        log::debug(log::kMain, "relay {} -> {}: {}", a.source, a.destination, e.what());
        a.stream->abort();
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<netstack::TcpListener> l) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto a = co_await l->accept();
        if (!a) co_return;
        asio::co_spawn(ex, handle_tcp(std::move(*a)), asio::detached);
    }
}

struct Flow {
    explicit Flow(asio::any_io_executor ex) : sock(ex), timer(ex) {}
    asio::ip::udp::socket sock;
    asio::steady_timer timer;
    SocketAddr local, remote;
};

struct FlowTable {
    std::mutex mu;
    std::map<std::pair<SocketAddr, SocketAddr>, std::shared_ptr<Flow>> flows;
};

asio::awaitable<void> udp_replies(std::shared_ptr<Flow> f, std::shared_ptr<netstack::UdpSocket> udp,
                                  std::shared_ptr<FlowTable> table) {
    std::vector<uint8_t> buf(65536);
    try {
        for (;;) {
            f->timer.expires_after(std::chrono::seconds(30));
            auto r = co_await (f->sock.async_receive(asio::buffer(buf), use_awaitable) ||
                               f->timer.async_wait(use_awaitable));
            if (r.index() == 1) break;  // idle
            size_t n = std::get<0>(r);
            netstack::Datagram d;
            d.payload.assign(buf.begin(), buf.begin() + static_cast<long>(n));
            d.source = f->remote;
            d.destination = f->local;
            co_await udp->send(std::move(d));
        }
    } catch (const std::exception& e) {
        log::debug(log::kMain, "UDP flow {} -> {}: {}", f->local, f->remote, e.what());
    }
    std::lock_guard g(table->mu);
    table->flows.erase({f->local, f->remote});
}

asio::awaitable<void> udp_loop(std::shared_ptr<netstack::UdpSocket> udp) {
    auto ex = co_await asio::this_coro::executor;
    auto table = std::make_shared<FlowTable>();
    for (;;) {
        auto d = co_await udp->recv();
        if (!d) co_return;
        std::shared_ptr<Flow> f;
        {
            std::lock_guard g(table->mu);
            auto& slot = table->flows[{d->source, d->destination}];
            if (!slot) {
                auto nf = std::make_shared<Flow>(ex);
                boost::system::error_code ec;
                nf->sock.open(d->destination.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
                if (!ec) nf->sock.connect(d->destination.udp(), ec);
                if (ec) {
                    table->flows.erase({d->source, d->destination});
                    continue;
                }
                nf->local = d->source;
                nf->remote = d->destination;
                slot = nf;
                asio::co_spawn(ex, udp_replies(nf, udp, table), asio::detached);
            }
            f = slot;
        }
        boost::system::error_code ec;
        f->sock.send(asio::buffer(d->payload), 0, ec);
    }
}

// Copies packets from `from` to `to`, dropping and reordering some.
void lossy_relay(int from, int to, double loss, double reorder, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<uint8_t> buf(70000), held;
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        if (u(rng) < loss) continue;
        if (held.empty() && u(rng) < reorder) {
            held.assign(buf.begin(), buf.begin() + n);
            continue;
        }
        if (::write(to, buf.data(), static_cast<size_t>(n)) < 0 && errno != ENOBUFS && errno != EIO) return;
        if (!held.empty()) {
            if (::write(to, held.data(), held.size()) < 0 && errno != ENOBUFS && errno != EIO) return;
            held.clear();
        }
    }
}

int usage() {
    std::cerr << "usage: netstack_harness --tun NAME --addr A.B.C.D/N [--mtu N] [--no-udp] [--egress-netns NS] "
                 "[--threads N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tun_name, addr_text = "10.7.0.1/24", netns;
    unsigned mtu = 1500, threads = 2;
    bool udp = true;
    double loss = 0, reorder = 0;
    bool offload = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        try {
            if (a == "--tun") tun_name = next();
            else if (a == "--addr") addr_text = next();
            else if (a == "--mtu") mtu = static_cast<unsigned>(std::stoul(next()));
            else if (a == "--no-udp") udp = false;
            else if (a == "--egress-netns") netns = next();
            else if (a == "--threads") threads = static_cast<unsigned>(std::stoul(next()));
            else if (a == "--loss") loss = std::stod(next());
            else if (a == "--offload") offload = true;
            else if (a == "--reorder") reorder = std::stod(next());
            else return usage();
        } catch (const std::exception&) {
            return usage();
        }
    }
    auto addr = parse_ip_net(addr_text);
    if (tun_name.empty() || !addr || mtu < 576 || mtu > 65000) return usage();
    const char* lvl = std::getenv("CORVANE_LOG");
    log::init_logging(lvl ? lvl : "warn");
    std::signal(SIGPIPE, SIG_IGN);
    try {
        TunDevice tun = create_tun(tun_name, *addr, static_cast<uint16_t>(mtu), offload);
        if (loss > 0 || reorder > 0) {
            int sp[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) < 0) throw_errno("socketpair");
            int dev = tun.release();
            ::fcntl(dev, F_SETFL, ::fcntl(dev, F_GETFL) & ~O_NONBLOCK);
            ::fcntl(sp[0], F_SETFL, ::fcntl(sp[0], F_GETFL) | O_NONBLOCK);
            std::thread(lossy_relay, dev, sp[1], loss, reorder, 1u).detach();
            std::thread(lossy_relay, sp[1], dev, loss, reorder, 2u).detach();
            tun = TunDevice(sp[0], tun_name, static_cast<uint16_t>(mtu));
            tun.vnet_hdr = offload;
        }
        if (!netns.empty()) {
            std::string path = "/run/netns/" + netns;
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw_errno("open " + path);
            if (::setns(fd, CLONE_NEWNET) < 0) throw_errno("enter network namespace " + netns);
            ::close(fd);
        }
        asio::io_context io;
        // The stack and everything that uses it run on one strand (the
        // stack is used on one executor only); the threads share the rest.
        asio::any_io_executor lane = asio::make_strand(io);
        auto caps = netstack::DeviceCapabilities{tun.mtu, tun.vnet_hdr};
        auto h = netstack::start_stack(lane, netstack::make_fd_device(lane, tun.release(), caps),
                                       netstack::StackSettings{static_cast<uint16_t>(mtu), udp});
        asio::co_spawn(lane, accept_loop(h.tcp), asio::detached);
        if (h.udp) asio::co_spawn(lane, udp_loop(h.udp), asio::detached);
        asio::signal_set sigs(io, SIGINT, SIGTERM);
        sigs.async_wait([&](auto, int) { io.stop(); });
        std::cout << "READY" << std::endl;
        std::vector<std::thread> pool;
        for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
        io.run();
        for (auto& t : pool) t.join();
        std::_Exit(0);
    } catch (const Error& e) {
        std::cerr << e.report();
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << "\n";
        return 1;
    }
}
