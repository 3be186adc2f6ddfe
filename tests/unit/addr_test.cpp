// The strict text forms of addresses.
#include <gtest/gtest.h>

#include <string>

#include "core/addr.hpp"

using namespace corvane;
using namespace std::string_literals;

namespace {

TEST(ParseIpAddr, Table) {
    struct Case {
        std::string text;
        const char* parsed;  // null: refused
    } cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"2001:db8::1", "2001:db8::1"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"", nullptr},
        {"10.1.2", nullptr},
        {"010.1.2.3", nullptr},
        {"10.1.2.3 ", nullptr},
        {"example.com", nullptr},
        // A NUL ends a C string: the text after it must not be ignored.
        {"1.2.3.4\0x"s, nullptr},
        {"1.2.3.4\0"s, nullptr},
        {"::1\0:2"s, nullptr},
    };
    for (auto& k : cases) {
        auto a = parse_ip_addr(k.text);
        if (!k.parsed) {
            EXPECT_FALSE(a) << "'" << k.text << "' (" << k.text.size() << " bytes)";
            continue;
        }
        ASSERT_TRUE(a) << k.text;
        EXPECT_EQ(ip_to_string(*a), k.parsed);
    }
    EXPECT_FALSE(parse_socket_addr("1.2.3.4\0:80"s));
    EXPECT_FALSE(parse_socket_addr("1.2.3.4:80\0"s));
}

}  // namespace
