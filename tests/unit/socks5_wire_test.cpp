// The SOCKS5 message parsers fed byte by byte: each says exactly how many
// bytes it still needs (so that a reader never takes bytes that follow the
// message), then yields the message with its length.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "socks5/end_notice.hpp"
#include "socks5/wire.hpp"

using namespace corvane;
using namespace corvane::socks5;

namespace {

// Feeds `bytes` one more byte at a time; every incomplete answer must name a
// length beyond what it was given and no further than the message's end.
// Returns the length of the complete message (0 if it never completes).
template <typename Parser>
size_t feed(Parser parse, const Bytes& bytes) {
    for (size_t have = 0; have <= bytes.size(); ++have) {
        auto r = parse(ByteView(bytes.data(), have));
        if (r.complete()) return r.bytes;
        EXPECT_GT(r.bytes, have);
        EXPECT_LE(r.bytes, bytes.size()) << "asks for bytes past the message";
    }
    return 0;
}

}  // namespace

TEST(Socks5Wire, EachParserStopsAtItsMessagesEnd) {
    const Bytes trailing{'D', 'A', 'T', 'A'};
    auto with_tail = [&](Bytes b) {
        b.insert(b.end(), trailing.begin(), trailing.end());
        return b;
    };
    struct Case {
        const char* name;
        size_t (*run)(const Bytes&);
        Bytes message;
    } cases[] = {
        {"greeting", [](const Bytes& b) { return feed(parse_greeting, b); }, {0x05, 0x02, 0x00, 0x02}},
        {"greeting without methods", [](const Bytes& b) { return feed(parse_greeting, b); }, {0x05, 0x00}},
        {"user/password", [](const Bytes& b) { return feed(parse_user_password, b); },
         encode_user_password("corvane", "secret")},
        {"empty user and password", [](const Bytes& b) { return feed(parse_user_password, b); }, {0x01, 0, 0}},
        {"request header", [](const Bytes& b) { return feed(parse_request_header, b); }, {0x05, 0x01, 0x00, 0x03}},
        {"IPv4 destination",
         [](const Bytes& b) { return feed([](ByteView v) { return parse_destination(kAtypIpv4, v); }, b); },
         {10, 1, 2, 3, 0x01, 0xBB}},
        {"name destination",
         [](const Bytes& b) { return feed([](ByteView v) { return parse_destination(kAtypName, v); }, b); },
         {3, 'a', 'b', 'c', 0, 80}},
        {"reply with IPv6 bound address", [](const Bytes& b) { return feed(parse_reply, b); },
         {0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
        {"reply with a 9-byte name", [](const Bytes& b) { return feed(parse_reply, b); },
         {0x05, 0x00, 0x00, 0x03, 9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0, 80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(c.message), c.message.size());
        // Bytes after the message (a flight's next message or first data)
        // do not change where it ends.
        EXPECT_EQ(c.run(with_tail(c.message)), c.message.size());
    }
}

TEST(Socks5Wire, FieldsAndRefusals) {
    auto up = parse_user_password(encode_user_password("corvane", "s3cr3t"));
    ASSERT_TRUE(up.complete());
    EXPECT_EQ(up.message->username, "corvane");
    EXPECT_EQ(up.message->password, "s3cr3t");

    auto d = parse_destination(kAtypName, Bytes{4, 'h', 0xff, 's', 't', 0x01, 0xBB});
    ASSERT_TRUE(d.complete());
    EXPECT_EQ(d.message->host, "h\xEF\xBF\xBDst");
    EXPECT_EQ(d.message->port, 443);
    EXPECT_FALSE(d.message->ip);

    struct Refusal {
        const char* name;
        std::function<void()> parse;
        const char* error;
    } refusals[] = {
        {"SOCKS4 greeting", [] { parse_greeting(Bytes{0x04, 0x01}); }, "bad SOCKS version 4"},
        {"auth version", [] { parse_user_password(Bytes{0x05, 0x00}); }, "bad authentication version 5"},
        {"request version", [] { parse_request_header(Bytes{0x04, 0x01, 0x00, 0x01}); }, "bad request version 4"},
        {"destination type", [] { parse_destination(0x02, Bytes{}); }, "bad ATYP 2"},
        {"reply type", [] { parse_reply(Bytes{0x05, 0x00, 0x00, 0x05}); }, "bad ATYP 5"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        try {
            r.parse();
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.one_line(), r.error);
        }
    }
}

TEST(Socks5Wire, EncodedBytes) {
    EXPECT_EQ(encode_greeting({kMethodUserPassword}), (Bytes{0x05, 0x01, 0x02}));
    EXPECT_EQ(encode_user_password("ab", "xyz"), (Bytes{0x01, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
    EXPECT_EQ(encode_connect(*parse_socket_addr("10.1.2.3:443")), (Bytes{0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 1, 0xBB}));
    auto v6 = encode_connect(*parse_socket_addr("[2001:db8::1]:80"));
    EXPECT_EQ(v6.size(), 22u);
    EXPECT_EQ(v6[3], 0x04);
    EXPECT_EQ(encode_reply(0x05), (Bytes{0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

// The helper's end notices and the numbered user names: what one end
// writes the other reads back, and anything else is no notice or name (a
// line of another kind on the helper's output, a user name that only
// resembles the session's).
TEST(Socks5Wire, EndNoticesAndNumberedUserNames) {
    for (uint64_t n : {uint64_t{0}, uint64_t{7} << 8 | 3, UINT64_MAX}) {
        auto user = parse_session_user(session_user_for(n));
        ASSERT_TRUE(user);
        EXPECT_EQ(user->connection, n);
        std::string line = format_end_notice({n, UINT64_MAX - n});
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_LT(line.size() + 1, kMaxEndNoticeLine);
        auto notice = parse_end_notice(line);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->connection, n);
        EXPECT_EQ(notice->bytes, UINT64_MAX - n);
    }
    auto plain = parse_session_user("corvane");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->connection);
    for (const char* name : {"", "corvane:", "corvane:-1", "corvane:01", "corvane:1 ", "corvane:18446744073709551616",
                             "corvane1", "corvanex:1", "root"})
        EXPECT_FALSE(parse_session_user(name)) << name;
    for (const char* line : {"", "END", "END 1", "END 1 ", "END 1 2 3", "END  1 2", "END 1 x", "end 1 2", "LISTEN 1 2",
                             "END 1 18446744073709551616"})
        EXPECT_FALSE(parse_end_notice(line)) << line;
}
