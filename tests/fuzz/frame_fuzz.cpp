// The UDP gateway's frame decoder: arbitrary bodies either decode or are
// refused with Error; what decodes encodes back to the same frame.
#include "core/error.hpp"
#include "fuzz_input.hpp"
#include "udpgw/frame.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    udpgw::UdpFrame f;
    try {
        f = udpgw::decode_frame_body({data, data + size});
    } catch (const Error&) {
        return 0;
    }
    std::vector<uint8_t> again;
    try {
        again = udpgw::encode_frame(f.type, f.flow_id, f.addr, f.payload);
    } catch (const Error&) {
        FUZZ_CHECK(!"a decoded frame must encode");
    }
    FUZZ_CHECK(again.size() >= 2 && (size_t{again[0]} << 8 | again[1]) == again.size() - 2);
    auto g = udpgw::decode_frame_body({again.begin() + 2, again.end()});
    FUZZ_CHECK(g.type == f.type && g.flow_id == f.flow_id && g.payload == f.payload);
    FUZZ_CHECK(g.addr.has_value() == f.addr.has_value());
    if (g.addr) FUZZ_CHECK(*g.addr == *f.addr);
    return 0;
}
