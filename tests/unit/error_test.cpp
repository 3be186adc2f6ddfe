// The error chain and its two renderings.
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "core/error.hpp"

using namespace corvane;

TEST(Error, Renderings) {
    struct {
        std::vector<std::string> chain;
        std::string one_line, report;
    } cases[] = {
        {{"CORVANE_HOST is required"}, "CORVANE_HOST is required", "Error: CORVANE_HOST is required\n"},
        {{"create TUN tun0", "Operation not permitted (os error 1)"},
         "create TUN tun0: Operation not permitted (os error 1)",
         "Error: create TUN tun0\n\nCaused by:\n    Operation not permitted (os error 1)\n"},
        {{"a", "b", "c"}, "a: b: c", "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
        {{"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11", "l12"},
         "l0: l1: l2: l3: l4: l5: l6: l7: l8: l9: l10: l11: l12",
         "Error: l0\n\nCaused by:\n    0: l1\n    1: l2\n    2: l3\n    3: l4\n    4: l5\n    5: l6\n"
         "    6: l7\n    7: l8\n    8: l9\n    9: l10\n   10: l11\n   11: l12\n"},
    };
    for (auto& c : cases) {
        Error e(c.chain.back());
        for (size_t i = c.chain.size() - 1; i-- > 0;) e = e.context(c.chain[i]);
        EXPECT_EQ(e.chain(), c.chain);
        EXPECT_EQ(e.one_line(), c.one_line);
        EXPECT_STREQ(e.what(), c.one_line.c_str());
        EXPECT_EQ(e.report(), c.report);
    }
}

// The one-line rendering of the Error that `f` throws; a test failure when
// it throws nothing or something else.
template <typename F>
std::string thrown_one_line(F f) {
    try {
        f();
    } catch (const Error& e) {
        return e.one_line();
    } catch (...) {
        ADD_FAILURE() << "threw something other than Error";
        return {};
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

TEST(Error, ContextKeepsTheCause) {
    EXPECT_EQ(thrown_one_line([] {
                  try {
                      try {
                          throw std::system_error(ENOENT, std::system_category());
                      } catch (...) {
                          rethrow_with_context("open {}", "/x");
                      }
                  } catch (...) {
                      rethrow_with_context("load");
                  }
              }),
              "load: open /x: No such file or directory (os error 2)");
    EXPECT_EQ(thrown_one_line([] { with_context("outer", [] { throw_errno("inner", EACCES); }); }),
              "outer: inner: Permission denied (os error 13)");
    EXPECT_EQ(Error::from_exception(std::make_exception_ptr(std::runtime_error("boom"))).one_line(), "boom");
}
