#include "core/log.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/file.hpp"

namespace corvane::log {

namespace detail {
std::atomic<int> threshold{static_cast<int>(Level::off)};
}

namespace {
std::atomic<bool> installed{false};
bool colour_on = false;  // plain until init_logging decides
bool journal_on = false;  // standard error is the journal's stream
std::mutex write_mutex;
std::mutex early_mutex;
std::vector<std::tuple<Level, std::string, std::string>> early_events;  // until init_logging

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_word(Level l) {
    switch (l) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
        default: return "  OFF";
    }
}

std::string_view level_colour(Level l) {
    switch (l) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
        default: return "";
    }
}
// Colour only where it is wanted and shown: never when NO_COLOR is set to
// something; never when standard error goes to the journal (JOURNAL_STREAM
// is set by systemd for a service whose output it collects, and the journal
// would keep the escape sequences as they are); and for the client only on
// a terminal.
bool colour_wanted(ColourWhen when) {
    const char* nc = std::getenv("NO_COLOR");
    if (nc && *nc) return false;
    if (std::getenv("JOURNAL_STREAM")) return false;
    return when == ColourWhen::not_disabled || ::isatty(STDERR_FILENO) == 1;
}
// systemd names the stream it connects to a service's standard error in
// JOURNAL_STREAM ("device:inode"); a descriptor redirected since is not it.
bool stderr_is_journal() {
    const char* js = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!js || ::fstat(STDERR_FILENO, &st) != 0) return false;
    return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)) ==
           js;
}

// The syslog priority that the journal reads from a "<N>" line prefix.
int syslog_priority(Level l) {
    switch (l) {
        case Level::error: return 3;
        case Level::warn: return 4;
        case Level::info: return 6;
        default: return 7;
    }
}
}  // namespace

bool parse_level(std::string_view text, Level& out) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
        {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
    for (auto& [n, l] : names)
        if (lower == n) {
            out = l;
            return true;
        }
    return false;
}

void init_logging(std::string_view text, ColourWhen when) {
    Level level = Level::info;
    if (!parse_level(text, level)) {
        std::string lower(text);
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::string msg = fmt::format("unknown CORVANE_LOG={}, using info\n", lower);
        (void)write_all(STDERR_FILENO, msg);
        level = Level::info;
    }
    bool expected = false;
    if (!installed.compare_exchange_strong(expected, true)) return;
    colour_on = colour_wanted(when);
    // A helper's standard error reaches the journal through ssh and the
    // client, which says so in CORVANE_LOG_JOURNAL.
    const char* relayed = std::getenv(kJournalRelayVariable);
    journal_on = stderr_is_journal() ||
                 (when == ColourWhen::not_disabled && relayed && std::string_view(relayed) == "1");
    detail::threshold.store(static_cast<int>(level), std::memory_order_relaxed);
    std::vector<std::tuple<Level, std::string, std::string>> held;
    {
        std::lock_guard lock(early_mutex);
        held.swap(early_events);
    }
    for (auto& [l, target, message] : held)
        if (enabled(l)) detail::write(l, target, message);
}

void early(Level level, std::string_view target, std::string message) {
    {
        std::lock_guard lock(early_mutex);
        if (!installed.load()) {
            early_events.emplace_back(level, std::string(target), std::move(message));
            return;
        }
    }
    if (enabled(level)) detail::write(level, target, message);
}

bool colour_enabled() { return colour_on; }

std::string for_stderr(std::string text, Level level) {
    // (Asked afresh: the report of a failure before init_logging, such as
    // an unknown profile, goes there too.)
    if (!stderr_is_journal()) return text;
    const std::string prefix = fmt::format("<{}>", syslog_priority(level));
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out += prefix;
        out.append(text, start, end - start);
        start = end;
    }
    return out;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        long long unix_micros, bool colour) {
    std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
    long long micros = unix_micros % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    if (!colour) return fmt::format("{} {} {}: {}\n", stamp, level_word(level), target, message);
    return fmt::format("{}{}{} {}{}{} {}{}:{} {}\n", kDim, stamp, kReset, level_colour(level),
                       level_word(level), kReset, kDim, target, kReset, message);
}

std::string format_journal_line(Level level, std::string_view target, std::string_view message) {
    return fmt::format("<{}>{}: {}\n", syslog_priority(level), target, message);
}

bool journal_enabled() { return journal_on; }

namespace detail {
void write(Level level, std::string_view target, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // The journal stamps each line with its own time, host and pid; the
    // level becomes the line's priority (journalctl -p).
    std::string line = journal_on ? format_journal_line(level, target, message)
                                  : format_line(level, target, message, us, colour_on);
    std::lock_guard lock(write_mutex);
    // A failure means standard error is gone: the line is dropped.
    (void)write_all(STDERR_FILENO, line);
}
}  // namespace detail

}  // namespace corvane::log
