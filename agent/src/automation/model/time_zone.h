#pragma once
// Time zones of schedules: the device's local time, a fixed offset, or a zone
// read from the system's compiled zone files (TZif) with its POSIX rule for
// instants after the last listed transition. No time-zone library is used.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace telvoro {

// The w-th weekday d (0 = Sunday) of month m; w = 5 means the last one.
struct MonthWeekDay {
    int month = 1;
    int week = 1;
    int weekday = 0;
    bool operator==(const MonthWeekDay&) const = default;
};
// Day n of the year, 1..365, 29 February never counted.
struct JulianNoLeap {
    int day = 1;
    bool operator==(const JulianNoLeap&) const = default;
};
// Day n of the year, 0..365, 29 February counted.
struct JulianZero {
    int day = 0;
    bool operator==(const JulianZero&) const = default;
};
using DateRule = std::variant<MonthWeekDay, JulianNoLeap, JulianZero>;

struct DaylightRule {
    std::int64_t dst_offset = 0;  // seconds east of UTC
    DateRule start;
    DateRule end;
    std::int64_t start_time = 7200;  // seconds after local midnight; may be negative or past a day
    std::int64_t end_time = 7200;
};

struct PosixRule {
    std::int64_t std_offset = 0;  // seconds east of UTC (the POSIX value negated)
    std::optional<DaylightRule> daylight;
};

struct TzData {
    std::vector<std::int64_t> transitions;       // Unix seconds, ascending
    std::vector<std::uint8_t> transition_types;  // index into type_offsets, one per transition
    std::vector<std::int32_t> type_offsets;      // at least one
    std::optional<PosixRule> rule;
};

struct ZoneSpec {
    enum class Kind { Local, Fixed, Tz };
    Kind kind = Kind::Local;
    std::int64_t fixed_offset = 0;  // Kind::Fixed
    TzData tz;                      // Kind::Tz
    bool found = true;              // false: the name resolved to nothing (kind Local)
};

// A local minute broken down into its civil date and time.
struct LocalMinute {
    std::int64_t year = 1970;
    unsigned month = 1;    // 1..12
    unsigned day = 1;      // 1..31
    unsigned hour = 0;     // 0..23
    unsigned minute = 0;   // 0..59
    unsigned weekday = 4;  // 0 = Sunday
    bool operator==(const LocalMinute&) const = default;
};

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
    bool operator==(const CivilDate&) const = default;
};

// The proleptic Gregorian date of a day number counted from 1970-01-01.
CivilDate civil_from_days(std::int64_t days);
// The day number of a civil date (the inverse of civil_from_days).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// The breakdown of a local minute number (minutes since 1970-01-01 00:00 of the wall clock).
LocalMinute local_minute_of(std::int64_t local_minute_number);

// Floor division and its non-negative remainder.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// The folders searched for zone files, in order: $TZDIR when set, then the usual ones.
std::vector<std::filesystem::path> time_zone_folders();

// Never fails: a name that resolves to nothing gives Local with found false.
ZoneSpec resolve_time_zone(std::optional<std::string_view> name);
// The same with the zone folders given.
ZoneSpec resolve_time_zone(std::optional<std::string_view> name, const std::vector<std::filesystem::path>& folders);

// Seconds east of UTC at the Unix instant t.
std::int64_t utc_offset_at(const ZoneSpec& zone, std::int64_t t);
// The local minute number of UTC minute number u.
std::int64_t local_minute(const ZoneSpec& zone, std::int64_t utc_minute);
// The C library's offset (tm_gmtoff) for the instant; 0 when localtime_r fails.
std::int64_t local_utc_offset(std::int64_t t);

// A compiled zone file; none when it is not one.
std::optional<TzData> parse_tzif(std::string_view bytes);
// A POSIX TZ string such as "CET-1CEST,M3.5.0,M10.5.0/3"; none unless the whole text parses.
std::optional<PosixRule> parse_posix_tz(std::string_view text);
// The offset the rule gives at the Unix instant t.
std::int64_t rule_offset_at(const PosixRule& rule, std::int64_t t);

}  // namespace telvoro
