// IPv4 reassembly fed fragments of a few datagrams in any order, overlap and
// size, with time advancing: whatever comes out is a whole, valid packet whose
// bytes are those the fragments carried, and the table stays within its limits.
#include <algorithm>

#include "fuzz_input.hpp"
#include "netstack/reassembly.hpp"
#include "netstack/wire/checksum.hpp"

using namespace corvane;
using namespace corvane::netstack;

namespace {

// Every fragment of a datagram carries the same byte at the same offset, so
// any reassembly of them must give this pattern.
uint8_t pattern(uint16_t ident, size_t offset) { return static_cast<uint8_t>(ident * 31 + offset * 7 + offset / 251); }

wire::Addr v4(uint8_t last) {
    wire::Addr a;
    a.bytes[0] = 10;
    a.bytes[3] = last;
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Reassembler::Limits limits;
    if (in.flag()) limits = {.max_datagrams = 4, .max_bytes = 8192, .timeout = std::chrono::seconds(2)};
    Reassembler r(limits);
    Reassembler::Time now{};
    std::vector<uint8_t> pkt;
    while (!in.empty()) {
        switch (in.u8() % 3) {
        case 0: {  // one fragment
            uint16_t ident = in.u8() % 8;
            uint8_t proto = in.flag() ? wire::kProtoUdp : wire::kProtoTcp;
            uint16_t offset = static_cast<uint16_t>((in.u16() % 8192) * 8);
            bool more = in.flag();
            size_t len = in.u16() % 4096;
            constexpr size_t kMaxPayload = 65535 - wire::kIpv4HeaderLen;  // the length field's limit
            len = offset >= kMaxPayload ? 0 : std::min(len, kMaxPayload - offset);
            pkt.assign(wire::kIpv4HeaderLen + len, 0);
            wire::write_ipv4_header(pkt.data(), v4(1), v4(static_cast<uint8_t>(2 + ident % 2)), proto,
                                    static_cast<uint16_t>(pkt.size()), ident, offset, more);
            for (size_t i = 0; i < len; ++i) pkt[wire::kIpv4HeaderLen + i] = pattern(ident, offset + i);
            auto ip = wire::parse_ip(pkt);
            FUZZ_CHECK(ip);
            if (!ip->is_fragment()) break;
            auto whole = r.add(*ip, pkt, now);
            if (!whole) break;
            auto w = wire::parse_ip(*whole);
            FUZZ_CHECK(w && !w->is_fragment());
            FUZZ_CHECK(w->ident == ident && w->protocol == proto);
            for (size_t i = 0; i < w->payload.size(); ++i) FUZZ_CHECK(w->payload[i] == pattern(ident, i));
            break;
        }
        case 1:  // time passes
            now += std::chrono::milliseconds(in.u16());
            if (in.flag()) r.expire(now);
            break;
        case 2: {  // a raw packet taken as a fragment if it parses as one
            auto b = in.bytes(in.u16() % 2048);
            std::vector<uint8_t> raw(b.begin(), b.end());
            auto ip = wire::parse_ip(raw);
            // (never from the address the patterned fragments use)
            if (ip && !ip->src.v6 && ip->is_fragment() && !(ip->src == v4(1))) r.add(*ip, raw, now);
            break;
        }
        }
        FUZZ_CHECK(r.datagrams() <= limits.max_datagrams);
        FUZZ_CHECK(r.bytes() <= limits.max_bytes);
    }
    return 0;
}
