#include "tunnel/proxy_transport.hpp"

#include "core/log.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

class ProxyTransport final : public Transport {
public:
    explicit ProxyTransport(SocketAddr proxy) : proxy_(proxy) {}

    std::vector<SocksEndpoint> endpoints() const override { return {SocksEndpoint{proxy_, std::nullopt, false}}; }
    TransportSnapshot take_snapshot() override { return {endpoints(), {{}}, {}, {-1}}; }
    Bypass bypass() const override {
        Bypass b;
        b.port = proxy_.port;
        (proxy_.ip.is_v4() ? b.ipv4 : b.ipv6).push_back(proxy_.ip);
        return b;
    }
    // Nothing tells of the proxy's end: its connections fail one by one.
    asio::awaitable<TransportLoss> lost() override {
        co_await never_.wait();
        throw Error("the external SOCKS5 proxy cannot be lost");
    }
    size_t connections() const override { return 1; }
    bool up(size_t) override { return true; }
    asio::awaitable<void> drop(size_t) override { co_return; }
    asio::awaitable<RebuiltEndpoint> rebuild(size_t, const Stop&) override {
        co_return RebuiltEndpoint{endpoints().front(), {}, -1};
    }
    asio::awaitable<udpgw::UdpGateway> start_udp_stream() override {
        throw Error("UDP gateway needs the built-in SSH tunnel");
        co_return udpgw::UdpGateway{};
    }
    bool can_probe() const override { return false; }
    asio::awaitable<std::optional<Error>> probe(const char*) override { co_return std::nullopt; }
    asio::awaitable<void> shutdown() override { co_return; }

private:
    SocketAddr proxy_;
    ShutdownToken never_;
};

class ProxyConnector final : public Connector {
public:
    ProxyConnector(SocketAddr proxy, Ipv6Mode ipv6) : proxy_(proxy), ipv6_(ipv6) {}
    asio::awaitable<std::unique_ptr<Transport>> connect_first(const Stop& stop, Ipv6Decision& v6) override {
        auto t = co_await reconnect(stop);
        v6 = fixed_ipv6(ipv6_).value_or(Ipv6Decision::block);
        if (!fixed_ipv6(ipv6_)) no_server_ipv6();
        co_return t;
    }
    asio::awaitable<std::unique_ptr<Transport>> reconnect(const Stop&) override {
        log::info(log::kMain, "using external SOCKS5 {}", proxy_);
        co_return std::make_unique<ProxyTransport>(proxy_);
    }

private:
    SocketAddr proxy_;
    Ipv6Mode ipv6_;
};

}  // namespace

std::unique_ptr<Connector> make_proxy_connector(SocketAddr proxy, Ipv6Mode ipv6) {
    return std::make_unique<ProxyConnector>(proxy, ipv6);
}

}  // namespace corvane
