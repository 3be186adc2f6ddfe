// The relay buffer over a socket pair: storage is kept while the source has
// data (no free and malloc around each short read of a busy connection) and
// given back before every wait (an idle connection holds none).
#include <gtest/gtest.h>

#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/relay_buffer.hpp"

using namespace corvane;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

TEST(RelayBuffer, KeepsStorageWhileDataWaitsAndHoldsNoneWhileWaiting) {
    asio::io_context io;
    Socket from(io), peer(io);
    asio::local::connect_pair(from, peer);
    auto put = [&](std::string_view s) { asio::write(peer, asio::buffer(s.data(), s.size())); };

    RelayBuffer buf;
    bool held_while_waiting = true, finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            put("first");
            auto [ec1, n1] = co_await buf.read_now(from);
            EXPECT_FALSE(ec1);
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), n1), "first");
            buf.consumed(n1);
            EXPECT_TRUE(buf.holds_memory()) << "a short read gave its storage back";

            // More came meanwhile: read into the same storage, no wait.
            put("second");
            auto [ec2, n2] = co_await buf.read_now(from);
            EXPECT_FALSE(ec2);
            EXPECT_EQ(n2, 6u);
            buf.consumed(n2);

            // Nothing waits: the next read waits, holding nothing meanwhile;
            // the peer writes once the wait has begun, then closes.
            asio::post(io, [&] {
                held_while_waiting = buf.holds_memory();
                put("third");
                peer.shutdown(Socket::shutdown_send);
            });
            auto [ec3, n3] = co_await buf.read_now(from);
            EXPECT_FALSE(ec3);
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), n3), "third");
            buf.consumed(n3);
            auto [ec4, n4] = co_await buf.read_now(from);
            EXPECT_EQ(ec4, asio::error::eof);
            EXPECT_EQ(n4, 0u);
            finished = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(held_while_waiting) << "an idle source kept the relay's storage";
}

}  // namespace
