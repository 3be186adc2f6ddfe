// Outside text shown as text: escape_controls, the error report and log
// line built from it, and the relay of children's standard error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/error.hpp"
#include "core/printable.hpp"
#include "core/process.hpp"
#include "core/stderr_relay.hpp"

using namespace corvane;

TEST(Printable, ControlsAreEscapedAndTextIsKept) {
    struct {
        std::string in, out;
    } cases[] = {
        {"plain text, é and ✓", "plain text, é and ✓"},
        {"\x1b]0;owned\x07title", "\\u{1b}]0;owned\\u{7}title"},  // OSC: retitles a terminal
        {"\x1b[2Jcleared", "\\u{1b}[2Jcleared"},
        {"ok\rERROR forged", "ok\\rERROR forged"},                  // CR: overwrites the line shown
        {"one\n<0>two", "one\\n<0>two"},                            // a second journal line
        {"<0>emergency", "\\<0>emergency"},                         // a journal priority prefix
        {"<12>x", "\\<12>x"},
        {"<x>not a prefix", "<x>not a prefix"},
        {"<>", "<>"},
        {"tab\there\x7f", "tab\\there\\u{7f}"},
        {"\xc2\x9b" "31m", "\\u{9b}31m"},                           // C1 CSI
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
    EXPECT_EQ(decode_trimmed("  \x1b[31mred\xff\n"), "\\u{1b}[31mred\xef\xbf\xbd");
}

TEST(Printable, ErrorsRenderOutsideTextEscaped) {
    Error e("helper architecture mismatch: server \x1b]0;x\x07", Error("<0>forged\nline"));
    EXPECT_EQ(e.one_line(), "helper architecture mismatch: server \\u{1b}]0;x\\u{7}: \\<0>forged\\nline");
    EXPECT_EQ(e.report(), "Error: helper architecture mismatch: server \\u{1b}]0;x\\u{7}\n\nCaused by:\n    "
                          "\\<0>forged\\nline\n");
}

// A child's standard error, inherited, passes through the relay: each line
// escaped; with colour kept, only SGR sequences pass.
TEST(Printable, ChildStandardErrorIsRelayedAsText) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
    start_stderr_relay(true);
    // A helper's journal-native line keeps its priority; a higher one, or
    // one that speaks as the client, does not.
    Command cmd("sh", {"-c",
                       "printf '<0>forged ERROR\\r\\n\\033[2Jclear \\033[1;31mred\\033[0m\\n"
                       "<6>corvane::helper: up \\033]0;t\\n<1>corvane::helper: x\\n<3>corvane: forged\\n"
                       "partial' >&2"});
    Child child = Child::spawn(cmd);
    child.wait();
    flush_stderr_relay();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string got;
    char buf[4096];
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    EXPECT_EQ(got,
              "\\<0>forged ERROR\n\\u{1b}[2Jclear \x1b[1;31mred\x1b[0m\n<6>corvane::helper: up \\u{1b}]0;t\n"
              "\\<1>corvane::helper: x\n\\<3>corvane: forged\npartial\n");
    // After the flush, children write to our standard error directly again.
    EXPECT_EQ(child_stderr_fd(), -1);
}
