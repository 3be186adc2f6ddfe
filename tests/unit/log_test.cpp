// Log line layout, level parsing, NO_COLOR and the threshold, the last ones
// in forked children because the logger is installed once per process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/log.hpp"

using namespace corvane;

TEST(Log, LineLayout) {
    // 2026-12-20T23:13:11.000042Z
    long long t = 1797808391LL * 1000000 + 42;
    EXPECT_EQ(log::format_line(log::Level::info, log::kMain, "tunnel is up", t, false),
              "2026-12-20T23:13:11.000042Z  INFO corvane: tunnel is up\n");
    EXPECT_EQ(log::format_line(log::Level::warn, log::kDns, "m", 0, false), "1970-01-01T00:00:00.000000Z  WARN corvane::dns: m\n");
    EXPECT_EQ(log::format_line(log::Level::trace, log::kSsh, "m", 999999, false),
              "1970-01-01T00:00:00.999999Z TRACE corvane::ssh: m\n");
    EXPECT_EQ(log::format_line(log::Level::error, log::kRoutes, "", 0, false).substr(27), " ERROR corvane::routes: \n");
    EXPECT_EQ(log::format_line(log::Level::debug, log::kHelper, "x", 0, false).substr(27), " DEBUG corvane::helper: x\n");
    // Colour: dimmed timestamp and target, coloured level word, plain message.
    std::string c = log::format_line(log::Level::info, log::kMain, "tunnel is up", t, true);
    EXPECT_NE(c.find("\x1b["), std::string::npos);
    EXPECT_TRUE(c.ends_with("\x1b[0m tunnel is up\n")) << c;
    EXPECT_NE(c.find("2026-12-20T23:13:11.000042Z"), std::string::npos);
}

TEST(Log, ParseLevel) {
    log::Level l{};
    EXPECT_TRUE(log::parse_level("DEBUG", l));
    EXPECT_EQ(l, log::Level::debug);
    EXPECT_TRUE(log::parse_level("Off", l));
    EXPECT_EQ(l, log::Level::off);
    EXPECT_FALSE(log::parse_level(" info", l));
    EXPECT_FALSE(log::parse_level("", l));
    EXPECT_FALSE(log::parse_level("verbose", l));
}

namespace {

// What a child that sets NO_COLOR (when given), installs the logger at
// `level` and emits one event at each level writes to standard error.
// Standard error is a pipe, or a terminal (a pseudo-terminal) when asked.
enum class Stderr { pipe, terminal, journal };  // journal: a pipe named by JOURNAL_STREAM

std::string child_output(const char* no_color, const char* level,
                         log::ColourWhen when = log::ColourWhen::not_disabled, Stderr err = Stderr::pipe) {
    int p[2];
    if (err == Stderr::terminal) {
        p[0] = posix_openpt(O_RDWR | O_NOCTTY);
        if (p[0] < 0 || grantpt(p[0]) != 0 || unlockpt(p[0]) != 0) return "no pseudo-terminal";
        p[1] = open(ptsname(p[0]), O_RDWR | O_NOCTTY);
        if (p[1] < 0) return "no pseudo-terminal";
    } else if (pipe(p) != 0) {
        return "pipe failed";
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        close(p[0]);
        if (err == Stderr::journal) {
            struct stat st {};
            fstat(2, &st);
            setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        }
        if (no_color) setenv("NO_COLOR", no_color, 1);
        else unsetenv("NO_COLOR");
        log::init_logging(level, when);
        log::init_logging("trace");  // a second logger is dropped silently
        log::trace(log::kMain, "t");
        log::debug(log::kMain, "d");
        log::info(log::kMain, "i{}", 1);
        log::warn(log::kMain, "w");
        log::error(log::kMain, "e");
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // A terminal ends with EIO once the child has closed its side.
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    if (err == Stderr::terminal) out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    return out;
}

// The messages of the lines, one letter each.
std::string messages(const std::string& out) {
    std::string m;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        std::string line = out.substr(start, nl - start);
        if (line.starts_with("unknown ")) m += "?";
        else m += line.substr(line.rfind(' ') + 1, 1);
        start = nl + 1;
    }
    return m;
}

}  // namespace

TEST(Log, ThresholdAndColour) {
    std::string out = child_output("1", "info");
    EXPECT_EQ(messages(out), "iwe");
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_NE(out.find(" INFO corvane: i1\n"), std::string::npos);

    // Colour: the client's only on a terminal, the helpers' unless the
    // client passed NO_COLOR; an empty NO_COLOR is no request.
    using log::ColourWhen;
    struct Case {
        const char* no_color;
        ColourWhen when;
        Stderr err;
        bool coloured;
    } cases[] = {
        {nullptr, ColourWhen::terminal, Stderr::terminal, true},
        {"", ColourWhen::terminal, Stderr::terminal, true},
        {"1", ColourWhen::terminal, Stderr::terminal, false},
        {nullptr, ColourWhen::terminal, Stderr::pipe, false},
        {nullptr, ColourWhen::not_disabled, Stderr::pipe, true},
        {"", ColourWhen::not_disabled, Stderr::pipe, true},
        {"1", ColourWhen::not_disabled, Stderr::pipe, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.no_color ? c.no_color : "(unset)") << " " << static_cast<int>(c.when)
                                          << " " << static_cast<int>(c.err));
        std::string o = child_output(c.no_color, "info", c.when, c.err);
        EXPECT_EQ(messages(o), "iwe") << o;
        EXPECT_EQ(o.find('\x1b') != std::string::npos, c.coloured) << o;
    }
    // Under journald (JOURNAL_STREAM set by systemd) no colour, even where
    // it would be used otherwise.
    setenv("JOURNAL_STREAM", "8:12345", 1);
    EXPECT_EQ(child_output(nullptr, "info", ColourWhen::terminal, Stderr::terminal).find('\x1b'), std::string::npos);
    EXPECT_EQ(child_output(nullptr, "info", ColourWhen::not_disabled).find('\x1b'), std::string::npos);
    unsetenv("JOURNAL_STREAM");
    // On the journal's own stream each line carries its priority, which
    // journald takes off the line (journalctl -p warning shows warn and
    // error); a stream redirected elsewhere (the JOURNAL_STREAM above) has
    // none.
    EXPECT_EQ(child_output("1", "debug", ColourWhen::not_disabled, Stderr::journal).substr(0, 3), "<7>");
    // journald stamps the lines itself: no time and no level word of ours,
    // which would push the message out of `systemctl status`.
    std::string journal = child_output(nullptr, "info", ColourWhen::not_disabled, Stderr::journal);
    EXPECT_EQ(journal, "<6>corvane: i1\n<4>corvane: w\n<3>corvane: e\n");
    // A helper learns from the client that its lines end in the journal.
    setenv(log::kJournalRelayVariable, "1", 1);
    EXPECT_EQ(child_output("1", "warn", ColourWhen::not_disabled), "<4>corvane: w\n<3>corvane: e\n");
    // (The client's own lines look at its own standard error only.)
    EXPECT_EQ(child_output("1", "warn", ColourWhen::terminal).substr(0, 2), "20");
    unsetenv(log::kJournalRelayVariable);
    // Text outside the log lines (the final error report), line by line.
    const std::string report = "Error: a\n\nCaused by:\n    b\n";
    EXPECT_EQ(log::for_stderr(report, log::Level::error), report);
    struct stat own {};
    ASSERT_EQ(fstat(2, &own), 0);
    setenv("JOURNAL_STREAM", (std::to_string(own.st_dev) + ":" + std::to_string(own.st_ino)).c_str(), 1);
    EXPECT_EQ(log::for_stderr(report, log::Level::error), "<3>Error: a\n<3>\n<3>Caused by:\n<3>    b\n");
    unsetenv("JOURNAL_STREAM");

    EXPECT_EQ(messages(child_output("1", "DEBUG")), "diwe");
    EXPECT_EQ(messages(child_output("1", "trace")), "tdiwe");
    EXPECT_EQ(messages(child_output("1", "Error")), "e");
    EXPECT_EQ(child_output("1", "off"), "");

    out = child_output("1", "VerBose");
    EXPECT_TRUE(out.starts_with("unknown CORVANE_LOG=verbose, using info\n")) << out;
    EXPECT_EQ(messages(out), "?iwe");
    EXPECT_TRUE(child_output("1", "").starts_with("unknown CORVANE_LOG=, using info\n"));
}
