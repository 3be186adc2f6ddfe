// The process-wide logger: one line per event on standard error.
//
//     log::info(log::kMain, "TUN {} is up (mtu {})", name, mtu);
//
// The level test comes before any formatting, so events below the threshold
// cost nothing. Nothing is written before init_logging().
#pragma once

#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Targets: the module that emits the event.
inline constexpr std::string_view kMain = "corvane";
inline constexpr std::string_view kSsh = "corvane::ssh";
inline constexpr std::string_view kHelper = "corvane::helper";
inline constexpr std::string_view kUdpgw = "corvane::udpgw";
inline constexpr std::string_view kRoutes = "corvane::routes";
inline constexpr std::string_view kDns = "corvane::dns";
inline constexpr std::string_view kNetstack = "corvane::netstack";

// When lines are coloured; NO_COLOR set to a non-empty value always turns
// colour off.
enum class ColourWhen {
    // The client: only when standard error is a terminal (journald and log
    // files get plain lines).
    terminal,
    // The helpers: their standard error is always ssh's pipe, so the client
    // decides for them and passes NO_COLOR when its own lines are plain.
    not_disabled,
};

// Parses `text` (ASCII case-insensitive; anything else falls back to info
// with a message on standard error) and installs the logger. A second call
// changes nothing.
void init_logging(std::string_view text, ColourWhen when = ColourWhen::terminal);

// Whether the installed logger colours its lines.
bool colour_enabled();

// The level `text` names, if any (lower-cased first; nothing trimmed).
bool parse_level(std::string_view text, Level& out);

// `text` (whole lines) as it is to be written to standard error outside a log
// line, such as the final error report: on the journal's own stream every
// line carries the level's priority, elsewhere it stays as it is.
std::string for_stderr(std::string text, Level level);

namespace detail {
extern std::atomic<int> threshold;  // Level::off until init_logging
void write(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<int>(level) >= detail::threshold.load(std::memory_order_relaxed);
}

template <typename... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (!enabled(level)) return;
    detail::write(level, target, fmt::format(f, std::forward<A>(a)...));
}

template <typename... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::trace, t, f, std::forward<A>(a)...); }
template <typename... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::debug, t, f, std::forward<A>(a)...); }
template <typename... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::info, t, f, std::forward<A>(a)...); }
template <typename... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::warn, t, f, std::forward<A>(a)...); }
template <typename... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::error, t, f, std::forward<A>(a)...); }

// An event raised before init_logging (while the configuration that sets
// the level is still being read): kept, and written by init_logging if its
// level is enabled then. After init_logging it is written at once.
void early(Level level, std::string_view target, std::string message);

// On the journal's stream (JOURNAL_STREAM names standard error) a line is
// "<PRIORITY>target: message": journald adds the time, host and pid.
std::string format_journal_line(Level level, std::string_view target, std::string_view message);
// Whether the installed logger writes journal lines.
bool journal_enabled();
// Set to 1 in a helper's environment when the client writes journal lines.
inline constexpr const char* kJournalRelayVariable = "CORVANE_LOG_JOURNAL";

// Formats one line as the logger writes it (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        long long unix_micros, bool colour);

}  // namespace corvane::log
