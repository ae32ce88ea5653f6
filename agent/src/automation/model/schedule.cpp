/*
 * Turns an automation's schedule object into a checked `Schedule` and works out when it next
 * fires. `parse_schedule` reads the fields through small readers that return a value or the
 * message of the first problem; for mode cron it hands the text to `parse_cron_expression`, which
 * packs each field into a bit set. `next_run_time` then walks the zone's wall clock forward, with
 * `day_may_match` ruling out whole days and `schedule_matches_minute` deciding single minutes, and
 * converts the hit to UTC. Nothing is kept between calls.
 */
#include "automation/model/schedule.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace telvoro {

namespace {

// The index is the weekday's value, with Sunday 0, in both the "days" list and the cron field, so
// the order must stay.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// Longer than a four-year leap cycle of 1461 days, so a schedule for 29 February is normally
// found, while one that can never match, such as 30 February, still ends the search.
constexpr std::int64_t kSearchDays = 1500;

std::optional<std::uint64_t> decimal(std::string_view text) { return parse_u64_saturating(text); }

// A JSON number that is a non-negative integer (1.0 is not).
std::optional<std::uint64_t> whole_number(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Takes 0 to 7 as a number or as text, with 7 folded onto Sunday: 7 % 7 is 0. Other text is
// matched on its first three letters in any case, so "Mon" and "Monday" both give 1.
std::optional<std::uint32_t> weekday_element(const Json& v) {
    if (const auto n = whole_number(v)) {
        if (*n < 8) return static_cast<std::uint32_t>(*n % 7);
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    const std::string text = to_lower_ascii(trim(v.get_ref<const std::string&>()));
    if (const auto n = decimal(text)) {
        if (*n < 8) return static_cast<std::uint32_t>(*n % 7);
        return std::nullopt;
    }
    if (text.size() < 3) return std::nullopt;
    for (std::size_t i = 0; i < kWeekdayNames.size(); ++i) {
        if (text.starts_with(kWeekdayNames[i])) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> hour_element(const Json& v) {
    std::optional<std::uint64_t> n = whole_number(v);
    if (!n && v.is_string()) n = decimal(trim(v.get_ref<const std::string&>()));
    if (n && *n < 24) return static_cast<std::uint32_t>(*n);
    return std::nullopt;
}

// A missing or null list is an empty one, which the modes read in their own way. One bad element
// refuses the whole list, and the message quotes it.
Result<std::vector<std::uint32_t>> number_list(const Json& schedule, const char* key,
                                               std::optional<std::uint32_t> (*element)(const Json&)) {
    std::vector<std::uint32_t> values;
    const auto it = schedule.find(key);
    if (it == schedule.end() || it->is_null()) return values;
    if (!it->is_array()) return fail(fmt::format("schedule.{} must be a list", key));
    for (const Json& item : *it) {
        const auto value = element(item);
        if (!value) return fail(fmt::format("schedule.{}: {} is not valid", key, to_wire_json(item)));
        values.push_back(*value);
    }
    // `unique` drops only neighbours that are equal, so the sort has to come first. Days [7,
    // "sun", 1] are read as 0, 0, 1 and stored as 0, 1.
    std::ranges::sort(values);
    values.erase(std::ranges::unique(values).begin(), values.end());
    return values;
}

Result<std::uint32_t> schedule_minute(const Json& schedule) {
    const auto it = schedule.find("minute");
    if (it == schedule.end() || it->is_null()) return 0u;
    std::optional<std::uint64_t> n = whole_number(*it);
    if (!n && it->is_string()) n = decimal(trim(it->get_ref<const std::string&>()));
    if (!n || *n >= 60) return fail("schedule.minute must be 0-59");
    return static_cast<std::uint32_t>(*n);
}

// A missing mode, or one that is not text, means never; only text that names no known mode is an
// error.
Result<ScheduleMode> schedule_mode(const Json& schedule) {
    const auto it = schedule.find("mode");
    if (it == schedule.end() || !it->is_string()) return ScheduleMode::Never;
    const std::string& mode = it->get_ref<const std::string&>();
    if (mode.empty() || mode == "never") return ScheduleMode::Never;
    if (mode == "hourly") return ScheduleMode::Hourly;
    if (mode == "daily") return ScheduleMode::Daily;
    if (mode == "weekly") return ScheduleMode::Weekly;
    if (mode == "cron") return ScheduleMode::Cron;
    return fail(fmt::format("schedule.mode {} is not never, hourly, daily, weekly or cron", to_wire_json(Json(mode))));
}

Result<std::optional<std::string>> schedule_timezone(const Json& schedule) {
    const auto it = schedule.find("timezone");
    if (it == schedule.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fail("schedule.timezone must be a string");
    // The name is only trimmed here, not looked up; a blank one counts as no zone.
    const std::string_view name = trim(it->get_ref<const std::string&>());
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

// --- cron fields ---

struct FieldRange {
    std::uint64_t min;
    std::uint64_t max;
    std::span<const std::string_view> names;  // names[i] stands for the value first_name_value + i
    std::uint64_t first_name_value;
};

// A name must match in full, apart from case: "jan" is 1 + 0 for months. The number is not checked
// against the range here; `cron_field` does that.
Result<std::uint64_t> cron_value(std::string_view text, const FieldRange& range) {
    const std::string lower = to_lower_ascii(text);
    for (std::size_t i = 0; i < range.names.size(); ++i) {
        if (lower == range.names[i]) return range.first_name_value + i;
    }
    if (const auto n = decimal(text)) return *n;
    return fail(fmt::format("\"{}\" is not a value", text));
}

// Builds the union of the comma-separated items, each a "*", a value or a range, with an optional
// step. In the minute field "1-10/4,30" sets bits 1, 5, 9 and 30.
Result<std::uint64_t> cron_field(std::string_view text, const FieldRange& range) {
    std::uint64_t bits = 0;
    for (const std::string_view item : split(text, ',')) {
        std::string_view base = item;
        std::uint64_t step = 1;
        if (const auto slash = item.find('/'); slash != std::string_view::npos) {
            base = item.substr(0, slash);
            const auto parsed = decimal(item.substr(slash + 1));
            if (!parsed || *parsed < 1) return fail(fmt::format("bad step in \"{}\"", item));
            step = std::min<std::uint64_t>(*parsed, 64);  // any step past the range acts alike
        }
        std::uint64_t first = range.min;
        std::uint64_t last = range.max;
        if (base != "*") {
            if (const auto dash = base.find('-'); dash != std::string_view::npos) {
                auto a = cron_value(base.substr(0, dash), range);
                if (!a) return std::unexpected(a.error());
                auto b = cron_value(base.substr(dash + 1), range);
                if (!b) return std::unexpected(b.error());
                first = *a;
                last = *b;
            } else {
                auto v = cron_value(base, range);
                if (!v) return std::unexpected(v.error());
                first = *v;
                // A lone value with a step runs on to the end of the range: minute "10/15" gives
                // 10, 25, 40 and 55, while "10" or "10/1" gives just 10.
                last = step >= 2 ? range.max : *v;
            }
        }
        // Besides refusing bad input, this keeps the shift below defined, as no range ends above
        // 59. A range cannot wrap round: "sat-sun" is 6 to 0 and is refused.
        if (last < first || first < range.min || last > range.max) {
            return fail(fmt::format("\"{}\" is outside {}-{}", item, range.min, range.max));
        }
        for (std::uint64_t v = first; v <= last; v += step) bits |= std::uint64_t{1} << v;
    }
    return bits;
}

// Matches in exact lower case. Any other "@" word comes back unchanged and, being a single field,
// fails the count of five.
std::string_view expand_shortcut(std::string_view text) {
    if (text == "@hourly") return "0 * * * *";
    if (text == "@daily" || text == "@midnight") return "0 0 * * *";
    if (text == "@weekly") return "0 0 * * 0";
    if (text == "@monthly") return "0 0 1 * *";
    if (text == "@yearly" || text == "@annually") return "0 0 1 1 *";
    return text;
}

// Shifting a 64-bit value by 64 or more is undefined, hence the bound on `n`.
bool has_bit(std::uint64_t bits, std::uint64_t n) { return n < 64 && ((bits >> n) & 1U) != 0; }

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
    return std::ranges::find(list, value) != list.end();
}

// Whether a whole day can hold a firing minute, before its minutes are tried.
bool day_may_match(const Schedule& s, const LocalMinute& day) {
    // This may let through a day that has no firing minute, but must never reject one that
    // `schedule_matches_minute` would accept, because `next_run_time` skips rejected days unseen.
    // A change to the day rules there belongs here too.
    switch (s.mode) {
        case ScheduleMode::Hourly:
            return s.days.empty() || contains(s.days, day.weekday);
        case ScheduleMode::Daily:  // without hours no minute of any day fires
            return !s.hours.empty() && (s.days.empty() || contains(s.days, day.weekday));
        case ScheduleMode::Weekly:
            return !s.hours.empty() && contains(s.days, day.weekday);
        case ScheduleMode::Cron:
            return s.cron && cron_day_matches(*s.cron, day);
        case ScheduleMode::Never:
            break;
    }
    return false;
}

}  // namespace

Result<CronSpec> parse_cron_expression(std::string_view text) {
    const std::vector<std::string_view> fields = split_ascii_white_space(expand_shortcut(trim(text)));
    if (fields.size() != 5) return fail("a cron expression has 5 fields: minute hour day month weekday");
    // The weekday field is read first, so its message wins when several fields are bad.
    auto weekdays = cron_field(fields[4], {0, 7, kWeekdayNames, 0});
    if (!weekdays) return std::unexpected(weekdays.error());
    auto minutes = cron_field(fields[0], {0, 59, {}, 0});
    if (!minutes) return std::unexpected(minutes.error());
    auto hours = cron_field(fields[1], {0, 23, {}, 0});
    if (!hours) return std::unexpected(hours.error());
    auto days = cron_field(fields[2], {1, 31, {}, 0});
    if (!days) return std::unexpected(days.error());
    auto months = cron_field(fields[3], {1, 12, kMonthNames, 1});
    if (!months) return std::unexpected(months.error());
    std::uint64_t week = *weekdays;
    // "5-7" sets bits 5, 6 and 7; bit 7 is cleared and bit 0 set, which leaves Friday, Saturday
    // and Sunday.
    if (has_bit(week, 7)) week = (week & 0x7F) | 1U;  // 7 is Sunday too
    // The narrowing casts lose nothing: `cron_field` has already held the hours to bit 23, the
    // days to bit 31 and the months to bit 12.
    return CronSpec{.minutes = *minutes,
                    .hours = static_cast<std::uint32_t>(*hours),
                    .days_of_month = static_cast<std::uint32_t>(*days),
                    .months = static_cast<std::uint16_t>(*months),
                    .weekdays = static_cast<std::uint8_t>(week & 0x7F),
                    .day_of_month_star = fields[2].starts_with('*'),
                    .weekday_star = fields[4].starts_with('*')};
}

// Days, hours and minute are checked in every mode, so a bad hour is refused even for mode never.
// The cron text is read for mode cron alone, and there it is required.
Result<Schedule> parse_schedule(const Json& value) {
    Schedule schedule;
    if (value.is_null()) return schedule;
    if (!value.is_object()) return fail("schedule must be an object");
    auto mode = schedule_mode(value);
    if (!mode) return std::unexpected(mode.error());
    schedule.mode = *mode;
    auto days = number_list(value, "days", weekday_element);
    if (!days) return std::unexpected(days.error());
    schedule.days = std::move(*days);
    auto hours = number_list(value, "hours", hour_element);
    if (!hours) return std::unexpected(hours.error());
    schedule.hours = std::move(*hours);
    auto minute = schedule_minute(value);
    if (!minute) return std::unexpected(minute.error());
    schedule.minute = *minute;
    if (schedule.mode == ScheduleMode::Cron) {
        const auto it = value.find("cron");
        if (it == value.end() || !it->is_string()) return fail("schedule.cron is required for mode cron");
        auto cron = parse_cron_expression(it->get_ref<const std::string&>());
        if (!cron) return std::unexpected(cron.error());
        schedule.cron = *cron;
    }
    auto zone = schedule_timezone(value);
    if (!zone) return std::unexpected(zone.error());
    schedule.timezone = std::move(*zone);
    return schedule;
}

bool cron_day_matches(const CronSpec& c, const LocalMinute& t) {
    if (!has_bit(c.months, t.month)) return false;
    const bool dom = has_bit(c.days_of_month, t.day);
    const bool dow = has_bit(c.weekdays, t.weekday);
    if (c.day_of_month_star && c.weekday_star) return true;
    if (c.day_of_month_star) return dow;
    if (c.weekday_star) return dom;
    // With both fields restricted, either one is enough: "0 0 13 * 5" fires on the 13th and also
    // on each Friday.
    return dom || dow;
}

bool schedule_matches_minute(const Schedule& s, const LocalMinute& t) {
    const bool day_ok = s.days.empty() || contains(s.days, t.weekday);
    switch (s.mode) {
        case ScheduleMode::Never:
            return false;
        case ScheduleMode::Hourly:
            return t.minute == s.minute && day_ok;
        case ScheduleMode::Daily:
            return t.minute == s.minute && contains(s.hours, t.hour) && day_ok;
        // An empty `days` means every day for hourly and daily, but no day at all for weekly.
        case ScheduleMode::Weekly:
            return t.minute == s.minute && contains(s.hours, t.hour) && contains(s.days, t.weekday);
        case ScheduleMode::Cron:
            return s.cron && has_bit(s.cron->minutes, t.minute) && has_bit(s.cron->hours, t.hour) &&
                   cron_day_matches(*s.cron, t);
    }
    return false;
}

std::optional<std::int64_t> next_run_time(const Schedule& s, const ZoneSpec& zone, std::int64_t now) {
    if (s.mode == ScheduleMode::Never) return std::nullopt;
    const std::int64_t now_min = floor_div(now, 60);
    const std::int64_t local = local_minute(zone, now_min);
    const std::int64_t first_day = floor_div(local, 1440);
    std::optional<std::int64_t> found;
    for (std::int64_t d = first_day; d < first_day + kSearchDays && !found; ++d) {
        // Day, month and weekday hold for the whole day, so they are worked out once at midnight
        // and only hour and minute change in the inner loop.
        LocalMinute t = local_minute_of(d * 1440);
        if (!day_may_match(s, t)) continue;
        for (std::int64_t in_day = 0; in_day < 1440; ++in_day) {
            const std::int64_t m = d * 1440 + in_day;
            // The current minute is skipped too, so a schedule that fires now is not returned
            // again for the same minute.
            if (m <= local) continue;
            t.hour = static_cast<unsigned>(in_day / 60);
            t.minute = static_cast<unsigned>(in_day % 60);
            if (schedule_matches_minute(s, t)) {
                found = m;
                break;
            }
        }
    }
    if (!found) return std::nullopt;
    const std::int64_t m = *found;
    // The offset depends on the UTC instant being sought, so it is looked up twice: first with the
    // local minute read as if it were UTC, then at the instant that guess gives. With an offset of
    // 7200 seconds, local 09:00 becomes 07:00 UTC.
    const std::int64_t off1 = utc_offset_at(zone, m * 60);
    const std::int64_t u0 = m - floor_div(off1, 60);
    const std::int64_t off2 = utc_offset_at(zone, u0 * 60);
    const std::int64_t u = m - floor_div(off2, 60);
    // Near a change of offset the converted minute can land at or before the present one; the
    // inner `max` keeps the answer at least one minute ahead.
    return std::max<std::int64_t>(std::max(u, now_min + 1) * 60, 0);
}

}  // namespace telvoro
