// The UDP gateway's reader task (udpgw/gateway.cpp) over the helper's
// output: the input is that byte stream, length-prefixed frames, read from
// a pipe with flows 1 to 4 in the flow table. Checked against a model of
// the stream read here frame by frame with decode_frame_body: the reader
// hands on exactly the DATA and ECHO frames of known flows, in order, with
// their address, payload and kind, up to the first frame that does not
// decode or ends early, then its end marker; every frame that decodes
// encodes back to the same frame.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "fuzz_input.hpp"
#include "udpgw/frame.hpp"
#include "udpgw/gateway.hpp"

using namespace corvane;
namespace asio = boost::asio;

namespace {

constexpr uint16_t kFlows = 4;

SocketAddr local_of(uint16_t id) { return SocketAddr(asio::ip::make_address("10.7.0.1"), static_cast<uint16_t>(5000 + id)); }

// Decoded frames encode back to themselves.
void check_round_trip(const udpgw::UdpFrame& f) {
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
}

std::vector<udpgw::UdpReply> model(const uint8_t* data, size_t size) {
    std::vector<udpgw::UdpReply> out;
    size_t pos = 0;
    while (size - pos >= 2) {
        size_t len = size_t{data[pos]} << 8 | data[pos + 1];
        pos += 2;
        if (size - pos < len) break;  // ends inside the body
        udpgw::UdpFrame f;
        try {
            f = udpgw::decode_frame_body({data + pos, data + pos + len});
        } catch (const Error&) {
            break;
        }
        pos += len;
        check_round_trip(f);
        if (!f.addr || f.flow_id < 1 || f.flow_id > kFlows) continue;
        out.push_back({local_of(f.flow_id), *f.addr, f.payload, f.is_echo() ? udpgw::ReplyKind::echo : udpgw::ReplyKind::udp});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto want = model(data, size);

    int from_helper[2], to_helper[2];
    if (::pipe2(from_helper, O_CLOEXEC) != 0 || ::pipe2(to_helper, O_CLOEXEC) != 0) std::abort();
    // The whole stream waits in the pipe (the input is smaller than its 64 KiB).
    ::fcntl(from_helper[1], F_SETPIPE_SZ, 1 << 20);
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::write(from_helper[1], data + off, size - off);
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
    ::close(from_helper[1]);

    asio::io_context io;
    std::vector<udpgw::UdpReply> got;
    bool ended = false;
    {
        udpgw::UdpGateway gw;
        gw.flows = std::make_shared<udpgw::FlowTable>();
        start_gateway_tasks(gw, io.get_executor(), to_helper[1], from_helper[0]);
        for (uint16_t id = 1; id <= kFlows; ++id) {
            auto assigned = gw.flows->flow_id_for(local_of(id), SocketAddr(asio::ip::make_address("10.9.9.9"), 53));
            FUZZ_CHECK(assigned && *assigned == id);
        }
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto r = co_await gw.replies->async_receive(asio::use_awaitable);
                    if (!r) break;
                    got.push_back(std::move(*r));
                }
                ended = true;
                io.stop();
            },
            asio::detached);
        io.run_for(std::chrono::seconds(5));
    }
    ::close(to_helper[0]);
    FUZZ_CHECK(ended && "the reader ends with the stream");
    FUZZ_CHECK(got.size() == want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(got[i].local == want[i].local && got[i].remote == want[i].remote);
        FUZZ_CHECK(got[i].payload == want[i].payload && got[i].kind == want[i].kind);
    }
    return 0;
}
