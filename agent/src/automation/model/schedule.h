#pragma once
// When an automation runs by itself: the "schedule" object of its definition,
// with the five-field cron language of mode "cron". All times are whole
// minutes; a local minute number counts minutes of the zone's wall clock as if
// that wall clock were UTC.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/model/time_zone.h"
#include "base/error.h"

namespace telvoro {

// One cron expression as bit sets: bit n set means value n is allowed.
struct CronSpec {
    std::uint64_t minutes = 0;       // bits 0..59
    std::uint32_t hours = 0;         // bits 0..23
    std::uint32_t days_of_month = 0; // bits 1..31
    std::uint16_t months = 0;        // bits 1..12
    std::uint8_t weekdays = 0;       // bits 0..6, 0 = Sunday
    bool day_of_month_star = false;  // the field's text begins with "*"
    bool weekday_star = false;
    bool operator==(const CronSpec&) const = default;
};

enum class ScheduleMode : std::uint8_t { Never = 0, Hourly = 1, Daily = 2, Weekly = 3, Cron = 4 };

struct Schedule {
    std::vector<std::uint32_t> days;   // weekdays 0..6, ascending, no duplicates
    std::vector<std::uint32_t> hours;  // 0..23, ascending, no duplicates
    std::optional<std::string> timezone;
    std::optional<CronSpec> cron;
    std::uint32_t minute = 0;
    ScheduleMode mode = ScheduleMode::Never;
};

// The schedule object as stored (null: never); the error is the message for the caller.
Result<Schedule> parse_schedule(const nlohmann::json& value);
// A cron expression or @-shortcut alone, as mode "cron" reads it.
Result<CronSpec> parse_cron_expression(std::string_view text);

bool schedule_matches_minute(const Schedule& schedule, const LocalMinute& t);
bool cron_day_matches(const CronSpec& cron, const LocalMinute& t);

// The next UTC instant (whole seconds, a minute start) at which the schedule
// fires after `now`; none for mode never or no match within 1500 days.
std::optional<std::int64_t> next_run_time(const Schedule& schedule, const ZoneSpec& zone, std::int64_t now);

}  // namespace telvoro
