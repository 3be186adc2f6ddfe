#include "netstack/reassembly.hpp"

#include <algorithm>
#include <cstring>

#include "netstack/wire/checksum.hpp"

namespace corvane::netstack {

void Reassembler::drop(size_t i) {
    bytes_ -= entries_[i].data.size();
    entries_.erase(entries_.begin() + static_cast<long>(i));
}

void Reassembler::expire(Time now) {
    for (size_t i = entries_.size(); i-- > 0;)
        if (now - entries_[i].start >= limits_.timeout) drop(i);
}

std::optional<std::vector<uint8_t>> Reassembler::add(const wire::IpPacket& ip, std::span<const uint8_t> raw,
                                                      Time now) {
    expire(now);
    size_t idx = entries_.size();
    for (size_t i = 0; i < entries_.size(); ++i) {
        auto& e = entries_[i];
        if (e.ident == ip.ident && e.protocol == ip.protocol && e.src == ip.src && e.dst == ip.dst) {
            idx = i;
            break;
        }
    }
    uint32_t start = ip.frag_offset;
    uint32_t end = start + static_cast<uint32_t>(ip.payload.size());
    const bool v6 = ip.src.v6;
    // The whole packet's length field: IPv4's counts its header, IPv6's not.
    const size_t header_len = v6 ? wire::kIpv6HeaderLen : wire::kIpv4HeaderLen;
    if (end > (v6 ? 65535 : 65535 - wire::kIpv4HeaderLen)) return std::nullopt;
    if (idx == entries_.size()) {
        // The oldest goes; dropping it shrinks the table, so the new entry's
        // index is taken after the drop.
        if (entries_.size() >= limits_.max_datagrams) drop(0);
        idx = entries_.size();
        Entry e;
        e.src = ip.src;
        e.dst = ip.dst;
        e.ident = ip.ident;
        e.protocol = ip.protocol;
        e.start = now;
        entries_.push_back(std::move(e));
    }
    auto& e = entries_[idx];
    if (!ip.more_fragments) {
        if (e.total >= 0 && e.total != end) {
            drop(idx);
            return std::nullopt;
        }
        e.total = end;
    }
    if (e.data.size() < end) {
        size_t grow = end - e.data.size();
        while (bytes_ + grow > limits_.max_bytes && entries_.size() > 1) {
            size_t victim = idx == 0 ? 1 : 0;
            drop(victim);
            if (victim < idx) --idx;
        }
        auto& en = entries_[idx];
        if (bytes_ + grow > limits_.max_bytes) {
            drop(idx);
            return std::nullopt;
        }
        en.data.resize(end);
        bytes_ += grow;
    }
    auto& en = entries_[idx];
    // An empty fragment has no bytes to copy (and may have no buffer either).
    if (!ip.payload.empty()) std::memcpy(en.data.data() + start, ip.payload.data(), ip.payload.size());
    // IPv6: the fixed header only (extension headers before the fragment
    // header are of no use past here).
    if (start == 0) en.header.assign(raw.begin(), raw.begin() + static_cast<long>(header_len));
    // Merge the range in.
    en.have.push_back({start, end});
    std::sort(en.have.begin(), en.have.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (auto& r : en.have) {
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    en.have.swap(merged);
    if (en.total < 0 || en.header.empty() || en.have.size() != 1 || en.have[0].first != 0 ||
        en.have[0].second < en.total)
        return std::nullopt;
    std::vector<uint8_t> whole(header_len + static_cast<size_t>(en.total));
    std::memcpy(whole.data(), en.header.data(), header_len);
    std::memcpy(whole.data() + header_len, en.data.data(), static_cast<size_t>(en.total));
    if (v6) {
        wire::store16(&whole[4], static_cast<uint16_t>(en.total));
        whole[6] = en.protocol;  // no extension headers left
        drop(idx);
        return whole;
    }
    whole[0] = 0x45;
    wire::store16(&whole[2], static_cast<uint16_t>(whole.size()));
    wire::store16(&whole[6], 0);
    wire::store16(&whole[10], 0);
    wire::store16(&whole[10], wire::finish(wire::sum_bytes(whole.data(), wire::kIpv4HeaderLen)));
    drop(idx);
    return whole;
}

}  // namespace corvane::netstack
