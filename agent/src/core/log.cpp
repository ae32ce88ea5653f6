/*
 * Turns each message into one line and appends it to the log file, or sends it to standard error
 * when no file is set or the file cannot be opened or written. One process-wide LogState holds the
 * settings, the descriptor and the byte count; log_line and the two settings functions lock its
 * mutex, and the helpers that take a LogState rely on that. Settings are read from the environment
 * on the first line, and the file is opened on the first write, then again after a rotation or a
 * failed write.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/files.h"

namespace telvoro {
namespace {

struct LogState {
    std::mutex mu;
    std::optional<LogSettings> settings;
    int fd = -1;
    // Size of the open file: what it held when opened plus what was appended since.
    std::uint64_t written = 0;
};

LogState& state() {
    // Built on first use, so logging also works from another static object's constructor.
    static LogState s;
    return s;
}

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
    }
    return "INFO";
}

// Syslog severities (error, warning, informational), which the systemd journal reads from a "<3>"
// style prefix.
int journal_priority(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return 3;
        case LogLevel::Warn: return 4;
        case LogLevel::Info: return 6;
    }
    return 6;
}

std::int64_t system_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Text from outside must not be able to start a line of its own.
std::string sanitize(std::string_view message) {
    std::string out(message);
    for (char& c : out) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would be blanked without
        // this cast.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    return out;
}

void write_stderr(std::string_view line) { (void)write_all(STDERR_FILENO, line); }

void close_file(LogState& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

bool open_file(LogState& s, const std::string& path) {
    // No following of a planted link: the log may be written by root.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return false;
    struct stat st {};
    // Counting from the existing size makes the limit hold across restarts.
    s.written = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    s.fd = fd;
    return true;
}

// Goes from the oldest copy down, since each rename overwrites its target. The descriptor is left
// closed, so the caller must open the path anew.
void rotate(LogState& s, const std::string& path) {
    close_file(s);
    ::unlink((path + ".3").c_str());
    ::rename((path + ".2").c_str(), (path + ".3").c_str());
    ::rename((path + ".1").c_str(), (path + ".2").c_str());
    ::rename(path.c_str(), (path + ".1").c_str());
}

// Writes one finished line (line end included) to the file; false when it must
// go to standard error instead. Called under the log mutex.
bool write_to_file(LogState& s, const std::string& path, std::string_view line) {
    if (s.fd < 0 && !open_file(s, path)) return false;
    std::uint64_t limit = s.settings->size_limit;
    // With a limit of 100 and 90 written, a 10-byte line still fits and an 11-byte one rotates. An
    // empty file takes a line of any length, so an oversized line does not rotate empty files.
    if (s.written != 0 && s.written + line.size() > limit) {
        rotate(s, path);
        if (!open_file(s, path)) return false;
    }
    if (!write_all(s.fd, line)) {
        // Closed so that the next line tries a fresh open.
        close_file(s);
        return false;
    }
    s.written += line.size();
    return true;
}

}  // namespace

std::string format_utc_time(std::int64_t seconds) {
    // Floor division so times before 1970 still give a valid calendar date.
    std::int64_t days = seconds / 86400;
    std::int64_t secs = seconds % 86400;
    // For -1 the division gives day 0 and -1 s, which becomes day -1 and 86399 s:
    // 1969-12-31T23:59:59Z.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    // Civil date from a day count (proleptic Gregorian, eras of 400 years
    // starting on 1 March of year 0).
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    // Day of the era, 0 to 146096. For 1970-01-01, z is 719468, era 4, doe 135080, yoe 369, doy
    // 306, mp 10, so d is 1 and m is 1.
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts the leap day at the very end of the year.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next calendar year: 1969 becomes 1970 in the example
    // above.
    if (m <= 2) y += 1;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, secs / 3600, secs / 60 % 60,
                       secs % 60);
}

std::string format_log_line(LogLevel level, std::string_view message, bool journal,
                            std::int64_t now_seconds) {
    std::string clean = sanitize(message);
    // No time here, as the journal stamps its entries itself.
    if (journal) return fmt::format("<{}>{}", journal_priority(level), clean);
    return fmt::format("{} {:<5} {}", format_utc_time(now_seconds), level_name(level), clean);
}

LogSettings log_settings_from_env() {
    LogSettings settings;
    settings.journal = std::getenv("JOURNAL_STREAM") != nullptr;
    // An empty variable counts as unset.
    if (const char* file = std::getenv("TELVORO_AGENT_LOG_FILE"); file != nullptr && *file != '\0')
        settings.file = file;
    return settings;
}

void set_log_settings(LogSettings settings) {
    LogState& s = state();
    std::lock_guard lock(s.mu);
    close_file(s);
    s.written = 0;
    s.settings = std::move(settings);
}

void reset_log_settings() {
    LogState& s = state();
    std::lock_guard lock(s.mu);
    close_file(s);
    s.written = 0;
    s.settings.reset();
}

void log_line(LogLevel level, std::string_view message) {
    LogState& s = state();
    std::unique_lock lock(s.mu);
    if (!s.settings) s.settings = log_settings_from_env();
    const LogSettings& settings = *s.settings;
    // The clock runs with the mutex held, so it must not log.
    std::int64_t now = settings.clock ? settings.clock() : system_seconds();
    std::string line = format_log_line(level, message, settings.journal, now);
    // Added after formatting, which would have turned it into a blank.
    line.push_back('\n');
    if (settings.file && write_to_file(s, *settings.file, line)) return;
    // A slow standard error must not hold up other threads; settings must not be used from here
    // on.
    lock.unlock();
    write_stderr(line);
}

void log_error(std::string_view message) { log_line(LogLevel::Error, message); }
void log_warn(std::string_view message) { log_line(LogLevel::Warn, message); }
void log_info(std::string_view message) { log_line(LogLevel::Info, message); }

}  // namespace telvoro
