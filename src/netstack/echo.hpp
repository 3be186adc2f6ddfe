// ICMP echo (ping), IPv4 and IPv6: requests from local applications are
// parsed here and handed out through the UDP socket as datagrams of the echo
// kind; replies are written back as ICMP echo replies. Nothing else of ICMP
// is handled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netstack/wire/ip.hpp"

namespace corvane::netstack::wire {

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoIcmpV6 = 58;
inline constexpr uint8_t kIcmpEchoRequest = 8, kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpV6EchoRequest = 128, kIcmpV6EchoReply = 129;
inline constexpr size_t kEchoHeaderLen = 8;  // type, code, checksum, identifier, sequence

struct EchoRequest {
    uint16_t ident = 0;
    // The sequence number (2 bytes, as on the wire) followed by the data:
    // what travels to the gateway.
    std::span<const uint8_t> seq_and_data;
};

// An echo request with a valid checksum, or nullopt (anything else of ICMP
// or ICMPv6, or a bad checksum).
std::optional<EchoRequest> parse_echo_request(const IpPacket& ip);

// Bytes of the echo reply packet write_echo_reply writes.
inline size_t echo_reply_len(bool v6, size_t seq_and_data_len) {
    return ip_header_len(v6) + kEchoHeaderLen - 2 + seq_and_data_len;
}

// Writes a whole echo reply packet from `src` (the pinged address) to `dst`
// (the application), echo_reply_len bytes. `seq_and_data` holds at least the
// 2-byte sequence number.
void write_echo_reply(uint8_t* out, const Addr& src, const Addr& dst, uint16_t ident,
                      std::span<const uint8_t> seq_and_data, uint16_t ip_ident);

}  // namespace corvane::netstack::wire
