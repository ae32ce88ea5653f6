#pragma once
// The agent's one log, shared by every thread: a finished message per line,
// to the log file named by TELVORO_AGENT_LOG_FILE or else to standard error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace telvoro {

enum class LogLevel { Error, Warn, Info };

void log_error(std::string_view message);
void log_warn(std::string_view message);
void log_info(std::string_view message);

template <class... Args>
    requires(sizeof...(Args) > 0)
void log_error(fmt::format_string<Args...> f, Args&&... args) {
    log_error(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
    requires(sizeof...(Args) > 0)
void log_warn(fmt::format_string<Args...> f, Args&&... args) {
    log_warn(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
    requires(sizeof...(Args) > 0)
void log_info(fmt::format_string<Args...> f, Args&&... args) {
    log_info(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}

void log_line(LogLevel level, std::string_view message);

inline constexpr std::uint64_t kLogSizeLimit = 5'242'880;

// Where and how lines are written. Normally decided once from the environment
// on the first line; tests set it directly.
struct LogSettings {
    std::optional<std::string> file;  // none: standard error
    bool journal = false;             // "<priority>message" lines
    std::uint64_t size_limit = kLogSizeLimit;
    std::function<std::int64_t()> clock;  // seconds since the epoch; empty: system clock
};

// The settings the environment gives (JOURNAL_STREAM, TELVORO_AGENT_LOG_FILE).
LogSettings log_settings_from_env();

// Replaces the settings and closes any open log file (tests).
void set_log_settings(LogSettings settings);
// Forgets the settings; the next line decides them from the environment again.
void reset_log_settings();

// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds since the epoch (UTC).
std::string format_utc_time(std::int64_t seconds);

// The full line without its line end.
std::string format_log_line(LogLevel level, std::string_view message, bool journal,
                            std::int64_t now_seconds);

}  // namespace telvoro
