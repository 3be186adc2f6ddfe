/*
 * Builds a minimal DNS query and uses it to test whether a server answers over UDP. The probe
 * sends the query once, then receives datagrams until one carries the query's id or the time limit
 * runs out. The outcome reaches the log only: debug for an answer, a warning for silence or an
 * error.
 */
#include "tunnel/dns_probe.hpp"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::udp;

std::string dns_root_query(uint16_t id) {
    // Header: id, flags RD, one question; then the root name, type NS (2),
    // class IN (1).
    const unsigned char bytes[] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00,
                                   0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x02, 0x00, 0x01};
    // The length is passed explicitly because the query contains zero bytes, at which a plain
    // C-string conversion would stop.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

asio::awaitable<void> probe_dns_server(IpAddr server, ShutdownToken stop, std::chrono::milliseconds limit) {
    const auto kTuple = asio::as_tuple(asio::use_awaitable);
    try {
        const uint16_t id = static_cast<uint16_t>(std::random_device{}());
        udp::socket sock(co_await asio::this_coro::executor);
        const udp::endpoint to(server, 53);
        sock.open(to.protocol());
        const std::string query = dns_root_query(id);
        auto [sent_ec, sent] = co_await sock.async_send_to(asio::buffer(query), to, kTuple);
        if (sent_ec) throw Error::from_code(sent_ec);
        // One deadline covers the whole loop, so datagrams with another id cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The cast truncates: with less than 1 ms left the count is 0 and the loop ends.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            char buf[512];
            udp::endpoint from;
            auto got = co_await with_timeout(sock.async_receive_from(asio::buffer(buf), from, kTuple), left);
            if (!got) break;
            auto [ec, n] = *got;
            if (ec) throw Error::from_code(ec);
            // The id travels high byte first: 0x12AB must come back as 0x12, 0xAB. Without the
            // casts, 0xAB would compare as negative where char is signed.
            if (n >= 2 && static_cast<unsigned char>(buf[0]) == (id >> 8) &&
                static_cast<unsigned char>(buf[1]) == (id & 0xff)) {
                log::debug(log::kDns, "DNS server {} answers through the tunnel", ip_to_string(server));
                co_return;
            }
        }
        // The token is read only after the wait, so cancelling silences the warning below but does
        // not shorten the probe.
        if (stop.cancelled()) co_return;
        log::warn(log::kDns,
                  "DNS server {} did not answer through the tunnel within {} s: lookups will hang; choose one "
                  "the SSH server can reach with CORVANE_DNS_SERVER",
                  ip_to_string(server), std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    } catch (...) {
        log::warn(log::kDns, "DNS check of {}: {}", ip_to_string(server), Error::current().one_line());
    }
}

}  // namespace corvane
