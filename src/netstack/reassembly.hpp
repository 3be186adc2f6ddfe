// Reassembly of received IPv4 and IPv6 fragments, bounded in memory and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netstack/limits.hpp"
#include "netstack/wire/ip.hpp"

namespace corvane::netstack {

class Reassembler {
public:
    using Time = std::chrono::steady_clock::time_point;

    struct Limits {
        size_t max_datagrams = limits::kReassemblyDatagrams;  // reassemblies in progress
        size_t max_bytes = limits::kReassemblyBytes;          // their payload together
        std::chrono::seconds timeout = limits::kReassemblyTimeout;  // from the first fragment
    };
    Reassembler() = default;
    explicit Reassembler(Limits limits) : limits_(limits) {}

    // Takes one fragment (`ip` parsed from `raw`); returns the whole packet,
    // header and payload, once the last missing piece has arrived.
    std::optional<std::vector<uint8_t>> add(const wire::IpPacket& ip, std::span<const uint8_t> raw, Time now);
    void expire(Time now);
    bool empty() const { return entries_.empty(); }
    size_t datagrams() const { return entries_.size(); }  // in progress
    size_t bytes() const { return bytes_; }               // of payload held

private:
    struct Entry {
        wire::Addr src, dst;
        uint32_t ident = 0;
        uint8_t protocol = 0;
        Time start;
        std::vector<uint8_t> data;
        std::vector<std::pair<uint32_t, uint32_t>> have;  // sorted, merged
        int64_t total = -1;                               // payload length once the last fragment is known
        std::vector<uint8_t> header;                      // from the first fragment
    };
    void drop(size_t i);

    Limits limits_;
    std::vector<Entry> entries_;
    size_t bytes_ = 0;
};

}  // namespace corvane::netstack
