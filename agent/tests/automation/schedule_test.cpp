/*
 * Checks the path from schedule JSON to the next run time. Parsing comes first, with normalised
 * lists, exact refusal messages and cron fields held as bit masks. Matching then compares a
 * schedule with a local wall-clock minute, and the search for the next run turns such minutes back
 * into UTC seconds through a zone. Small helpers build minutes, instants, zones and cron schedules
 * from calendar values, so expectations stay readable. A randomised test at the end checks the
 * search against the matcher.
 */
#include "automation/model/schedule.h"

#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace telvoro {
namespace schedule_test {

Json json(std::string_view text) { return parse_json(text).value(); }

// Success gives an empty string, so a schedule that is accepted by mistake fails against its
// non-empty expected message.
std::string parse_error(std::string_view schedule) {
    auto parsed = parse_schedule(json(schedule));
    return parsed ? "" : parsed.error().message;
}

TEST(ParseSchedule, ListsAreNormalisedAndDefaultsApply) {
    auto never = parse_schedule(Json(nullptr));
    ASSERT_TRUE(never);
    EXPECT_EQ(never->mode, ScheduleMode::Never);
    // A mode that is not a string, or is empty, counts as never; an unknown non-empty string such
    // as "Daily" is refused in the next test.
    EXPECT_EQ(parse_schedule(json(R"({"mode": 5})"))->mode, ScheduleMode::Never);
    EXPECT_EQ(parse_schedule(json(R"({"mode": ""})"))->mode, ScheduleMode::Never);

    // The first four days all mean Sunday and fold to 0; " MON " and "mond" both give 1. Lists
    // come out sorted and without duplicates, and numbers may arrive as strings with spaces around
    // them.
    auto s = parse_schedule(json(R"({"mode": "weekly", "days": [7, "7", "sunday", "Sun", " MON ", "mond", 3],
        "hours": ["23", 23, " 8 "], "minute": "59", "timezone": "  Europe/Berlin  "})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mode, ScheduleMode::Weekly);
    EXPECT_EQ(s->days, (std::vector<std::uint32_t>{0, 1, 3}));
    EXPECT_EQ(s->hours, (std::vector<std::uint32_t>{8, 23}));
    EXPECT_EQ(s->minute, 59u);
    EXPECT_EQ(s->timezone, "Europe/Berlin");
    EXPECT_FALSE(s->cron);  // "cron" is read only in mode cron
    // The non-string cron value causes no refusal outside mode cron, and a timezone of blanks
    // counts as unset.
    EXPECT_FALSE(parse_schedule(json(R"({"mode": "daily", "cron": 5, "timezone": " "})"))->timezone);
}

// Messages are compared whole, including the offending value as JSON text: 1.0 is refused although
// it equals a whole number. In cron text, a bad range or step is quoted as the complete item, and
// a doubled or trailing comma reports an empty one. @WEEKLY is not recognised as a shortcut
// because of its case, so it counts as a single field.
TEST(ParseSchedule, RefusalsCarryTheirExactMessages) {
    struct Case {
        const char* schedule;
        const char* message;
    };
    for (const Case& c : {
             Case{R"([])", "schedule must be an object"},
             Case{R"({"mode": "Daily"})", R"(schedule.mode "Daily" is not never, hourly, daily, weekly or cron)"},
             Case{R"({"days": ["su"]})", R"(schedule.days: "su" is not valid)"},
             Case{R"({"days": [1.0]})", "schedule.days: 1.0 is not valid"},
             Case{R"({"days": [8]})", "schedule.days: 8 is not valid"},
             Case{R"({"days": [-1]})", "schedule.days: -1 is not valid"},
             Case{R"({"days": [true]})", "schedule.days: true is not valid"},
             Case{R"({"days": "mon"})", "schedule.days must be a list"},
             Case{R"({"hours": [24]})", "schedule.hours: 24 is not valid"},
             Case{R"({"hours": "8"})", "schedule.hours must be a list"},
             Case{R"({"hours": [{"a": 1}]})", R"(schedule.hours: {"a":1} is not valid)"},
             Case{R"({"minute": 60})", "schedule.minute must be 0-59"},
             Case{R"({"minute": -1})", "schedule.minute must be 0-59"},
             Case{R"({"minute": "x"})", "schedule.minute must be 0-59"},
             Case{R"({"mode": "cron"})", "schedule.cron is required for mode cron"},
             Case{R"({"mode": "cron", "cron": "@WEEKLY"})", "a cron expression has 5 fields: minute hour day month weekday"},
             Case{R"({"mode": "cron", "cron": "* * * *"})", "a cron expression has 5 fields: minute hour day month weekday"},
             Case{R"({"mode": "cron", "cron": "* * * * * *"})", "a cron expression has 5 fields: minute hour day month weekday"},
             Case{R"({"mode": "cron", "cron": "60 * * * *"})", R"("60" is outside 0-59)"},
             Case{R"({"mode": "cron", "cron": "0-60 * * * *"})", R"("0-60" is outside 0-59)"},
             Case{R"({"mode": "cron", "cron": "5-1 * * * *"})", R"("5-1" is outside 0-59)"},
             Case{R"({"mode": "cron", "cron": "0 0 0 * *"})", R"("0" is outside 1-31)"},
             Case{R"({"mode": "cron", "cron": "*/0 * * * *"})", R"(bad step in "*/0")"},
             Case{R"({"mode": "cron", "cron": "1/x * * * *"})", R"(bad step in "1/x")"},
             Case{R"({"mode": "cron", "cron": "x * * * *"})", R"("x" is not a value)"},
             Case{R"({"mode": "cron", "cron": "1,,2 * * * *"})", R"("" is not a value)"},
             Case{R"({"mode": "cron", "cron": "1, * * * *"})", R"("" is not a value)"},
             // The weekday field is read first.
             Case{R"({"mode": "cron", "cron": "99 * * * 8"})", R"("8" is outside 0-7)"},
             Case{R"({"timezone": 5})", "schedule.timezone must be a string"},
         }) {
        EXPECT_EQ(parse_error(c.schedule), c.message) << c.schedule;
    }
}

TEST(ParseCron, ShortcutsNamesStepsAndSundaySeven) {
    // Comparing whole parsed values covers every field the equality looks at, not just the masks
    // named below.
    EXPECT_EQ(parse_cron_expression("@weekly").value(), parse_cron_expression("0 0 * * 0").value());
    EXPECT_EQ(parse_cron_expression(" @yearly ").value(), parse_cron_expression("0 0 1 1 *").value());
    // Weekday 7 is folded onto bit 0, the same Sunday bit that 0 sets.
    EXPECT_EQ(parse_cron_expression("0 0 * * 7").value().weekdays, 1u);
    EXPECT_EQ(parse_cron_expression("0 0 * * SUN-sat").value().weekdays, 0x7Fu);
    // Bits are indexed by the month number itself, so January is bit 1 and December bit 12.
    EXPECT_EQ(parse_cron_expression("0 0 * JAN,dec *").value().months, (1u << 1) | (1u << 12));
    // A single value with step 1 stays a single value; it does not run on to 59 as larger steps
    // do.
    EXPECT_EQ(parse_cron_expression("5/1 * * * *").value().minutes, 1ull << 5);
    // With a larger step the lone start opens a range up to 59: 5, 25 and 45 are set, and 65 would
    // be past the end.
    EXPECT_EQ(parse_cron_expression("5/20 * * * *").value().minutes, (1ull << 5) | (1ull << 25) | (1ull << 45));
    EXPECT_EQ(parse_cron_expression("10-20/5 * * * *").value().minutes, (1ull << 10) | (1ull << 15) | (1ull << 20));
    // This step does not fit in 64 bits. It must still be accepted and leave just the start value.
    EXPECT_EQ(parse_cron_expression("1/99999999999999999999 * * * *").value().minutes, 1ull << 1);
}

// Counts minutes from the epoch on the local clock, with no zone involved. Going through the day
// number means the weekday follows from the date and cannot contradict it.
LocalMinute at(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi) {
    return local_minute_of(days_from_civil(y, mo, d) * 1440 + h * 60 + mi);
}

// The expression is pasted into JSON unescaped, so it must hold no quotes or backslashes, and it
// must be valid because the result is unwrapped at once.
Schedule cron(const char* expression) {
    return parse_schedule(json(fmt::format(R"({{"mode": "cron", "cron": "{}"}})", expression))).value();
}

TEST(ScheduleMatches, CronTable) {
    // 2026-03-13 is a Friday, 2026-03-16 a Monday, 2026-03-15 a Sunday.
    struct Case {
        const char* expression;
        LocalMinute t;
        bool fires;
    };
    for (const Case& c : {
             // The hour range includes its end, so 17:00 fires and 18:00 does not.
             Case{"*/15 9-17 * * mon-fri", at(2026, 3, 16, 9, 45), true},
             Case{"*/15 9-17 * * mon-fri", at(2026, 3, 16, 17, 0), true},
             Case{"*/15 9-17 * * mon-fri", at(2026, 3, 16, 18, 0), false},
             Case{"*/15 9-17 * * mon-fri", at(2026, 3, 16, 9, 10), false},
             Case{"*/15 9-17 * * mon-fri", at(2026, 3, 15, 9, 0), false},
             Case{"0 0 13 * 5", at(2026, 3, 13, 0, 0), true},   // the 13th and a Friday
             Case{"0 0 13 * 5", at(2026, 4, 13, 0, 0), true},   // the 13th, a Monday
             Case{"0 0 13 * 5", at(2026, 3, 20, 0, 0), true},   // a Friday
             Case{"0 0 13 * 5", at(2026, 3, 19, 0, 0), false},
             Case{"0 0 * * 7", at(2026, 3, 15, 0, 0), true},
             Case{"0 0 */2 * *", at(2026, 3, 16, 0, 0), true},  // a star with a step is unrestricted
             Case{"0 0 */2 * 1", at(2026, 3, 17, 0, 0), false},
             Case{"0 0 */2 * 1", at(2026, 3, 16, 0, 0), true},
             Case{"0 0 1-7 * 1", at(2026, 3, 3, 0, 0), true},
             Case{"0 0 1-7 * 1", at(2026, 3, 23, 0, 0), true},
             Case{"0 0 1-7 * 1", at(2026, 3, 24, 0, 0), false},
             Case{"0 0 1 2 *", at(2026, 2, 1, 0, 0), true},
             Case{"0 0 1 2 *", at(2026, 3, 1, 0, 0), false},
             Case{"5/1 * * * *", at(2026, 3, 1, 4, 6), false},
             Case{"5/20 * * * *", at(2026, 3, 1, 4, 45), true},
         }) {
        EXPECT_EQ(schedule_matches_minute(cron(c.expression), c.t), c.fires)
            << c.expression << " at " << c.t.month << "-" << c.t.day << " " << c.t.hour << ":" << c.t.minute;
    }
}

TEST(ScheduleMatches, PlainModes) {
    // An empty hour list means no hour for mode daily, not every hour; likewise weekly without
    // days never fires.
    const auto daily_without_hours = parse_schedule(json(R"({"mode": "daily", "minute": 0})")).value();
    const auto weekly_without_days = parse_schedule(json(R"({"mode": "weekly", "hours": [0]})")).value();
    const auto hourly = parse_schedule(json(R"({"mode": "hourly", "minute": 30, "hours": [5], "days": [1]})")).value();
    const auto daily = parse_schedule(json(R"({"mode": "daily", "minute": 30, "hours": [5]})")).value();
    for (unsigned h = 0; h < 24; ++h) {
        EXPECT_FALSE(schedule_matches_minute(daily_without_hours, at(2026, 3, 16, h, 0)));
        // h % 7 walks the days from the 16th to the 22nd, so each weekday is tried at midnight,
        // the one listed hour.
        EXPECT_FALSE(schedule_matches_minute(weekly_without_days, at(2026, 3, 16 + h % 7, 0, 0)));
        EXPECT_EQ(schedule_matches_minute(hourly, at(2026, 3, 16, h, 30)), true) << h;  // hours ignored
    }
    // Hourly ignores its hours but still honours days: weekday 1 let the 16th through and stops
    // the 17th.
    EXPECT_FALSE(schedule_matches_minute(hourly, at(2026, 3, 17, 5, 30)));  // a Tuesday
    EXPECT_TRUE(schedule_matches_minute(daily, at(2026, 3, 17, 5, 30)));
    EXPECT_FALSE(schedule_matches_minute(daily, at(2026, 3, 17, 6, 30)));
}

// The offset is in seconds, positive east of UTC: 19800 is +05:30 and -34200 is -09:30.
ZoneSpec fixed(std::int64_t offset) {
    ZoneSpec zone;
    zone.kind = ZoneSpec::Kind::Fixed;
    zone.fixed_offset = offset;
    return zone;
}

// Gives epoch seconds for a UTC date and time, the unit in which next_run_time takes and returns
// instants.
std::int64_t utc(std::int64_t y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

TEST(NextRunTime, StrictlyAfterNowInTheZone) {
    const auto daily = parse_schedule(json(R"({"mode": "daily", "minute": 7, "hours": [9]})")).value();
    EXPECT_EQ(next_run_time(daily, fixed(0), utc(2026, 3, 15, 9, 6, 59)), utc(2026, 3, 15, 9, 7));
    // A start exactly on the firing minute moves to the next day, so passing the last run time
    // back in cannot return the same run again.
    EXPECT_EQ(next_run_time(daily, fixed(0), utc(2026, 3, 15, 9, 7)), utc(2026, 3, 16, 9, 7));
    // Thirty seconds into the minute is also too late: a minute that has begun is not returned.
    EXPECT_EQ(next_run_time(daily, fixed(0), utc(2026, 3, 15, 9, 7, 30)), utc(2026, 3, 16, 9, 7));
    // 09:07 at +05:30 is 03:37 UTC.
    EXPECT_EQ(next_run_time(daily, fixed(19800), utc(2026, 3, 15, 0, 0)), utc(2026, 3, 15, 3, 37));
    // A default Schedule, and modes lacking the hours or days they need, give an empty result
    // instead of a far-off time.
    EXPECT_FALSE(next_run_time(Schedule{}, fixed(0), 0));
    EXPECT_FALSE(next_run_time(parse_schedule(json(R"({"mode": "daily"})")).value(), fixed(0), 0));
    EXPECT_FALSE(next_run_time(parse_schedule(json(R"({"mode": "weekly", "hours": [1]})")).value(), fixed(0), 0));
    // No 30 February within 1500 days.
    EXPECT_FALSE(next_run_time(cron("0 0 30 2 *"), fixed(0), utc(2026, 1, 1, 0, 0)));
    // 29 February 2028 lies 789 days after the start, so the search has to reach past two years
    // without a leap day.
    EXPECT_EQ(next_run_time(cron("0 0 29 2 *"), fixed(0), utc(2026, 1, 1, 0, 0)), utc(2028, 2, 29, 0, 0));
}

TEST(NextRunTime, AcrossDaylightSavingChanges) {
    const ZoneSpec berlin = resolve_time_zone("Europe/Berlin", {"/usr/share/zoneinfo"});
    // Stops the test here if the zone data did not load; the expectations below hold only with
    // Berlin's own rules.
    ASSERT_EQ(berlin.kind, ZoneSpec::Kind::Tz);
    const auto at_0230 = parse_schedule(json(R"({"mode": "daily", "minute": 30, "hours": [2]})")).value();
    // 2026-03-29 02:30 does not exist in Berlin: the run comes at 03:30 CEST (01:30 UTC).
    EXPECT_EQ(next_run_time(at_0230, berlin, utc(2026, 3, 28, 12, 0)), utc(2026, 3, 29, 1, 30));
    // 2026-10-25 02:30 happens twice: the run takes the second one (CET, 01:30 UTC).
    EXPECT_EQ(next_run_time(at_0230, berlin, utc(2026, 10, 24, 12, 0)), utc(2026, 10, 25, 1, 30));
    const auto at_0900 = parse_schedule(json(R"({"mode": "daily", "minute": 0, "hours": [9]})")).value();
    // The offset in force at the run counts, not the one at the start: 09:00 is 07:00 UTC once
    // summer time has begun, though the search starts in winter time. The October case is the
    // reverse, giving 08:00 UTC.
    EXPECT_EQ(next_run_time(at_0900, berlin, utc(2026, 3, 28, 12, 0)), utc(2026, 3, 29, 7, 0));
    EXPECT_EQ(next_run_time(at_0900, berlin, utc(2026, 10, 24, 12, 0)), utc(2026, 10, 25, 8, 0));
}

TEST(NextRunTime, PropertyAlwaysInTheFutureAndFiring) {
    // A fixed seed keeps the generator's sequence the same from run to run, so a failure can be
    // repeated.
    std::mt19937_64 random(20260315);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    // The fixed offsets are -09:30 and +14:00. Lord Howe shifts its clock by half an hour, which a
    // search assuming whole-hour changes would get wrong.
    const std::vector<ZoneSpec> zones{fixed(0), fixed(-34200), fixed(50400),
                                      resolve_time_zone("Europe/Berlin", {"/usr/share/zoneinfo"}),
                                      resolve_time_zone("Australia/Lord_Howe", {"/usr/share/zoneinfo"})};
    for (int i = 0; i < 400; ++i) {
        // Each expression can fire: days stop at 28, which every month has, and the hour and month
        // ranges reach their last value. The order in which the pick calls are evaluated is
        // unspecified, so another compiler may build other expressions from the same seed; the
        // checks must hold for them too.
        const std::string expression =
            fmt::format("{}/{} {}-23 {} {} {}", pick(0, 59), pick(1, 30), pick(0, 23), pick(0, 3) ? "*" : "1-28",
                        pick(0, 3) ? "*" : fmt::format("{}-12", pick(1, 12)), pick(0, 2) ? "*" : "1,3,5");
        const Schedule s = cron(expression.c_str());
        const ZoneSpec& zone = zones[static_cast<std::size_t>(i) % zones.size()];
        // The upper bound lies in 2096 and exceeds a signed 32-bit integer, hence the 64-bit
        // distribution.
        const std::int64_t now = std::uniform_int_distribution<std::int64_t>(0, 4'000'000'000)(random);
        const auto next = next_run_time(s, zone, now);
        ASSERT_TRUE(next) << expression;
        ASSERT_GT(*next, now) << expression;
        ASSERT_EQ(*next % 60, 0);
        const std::int64_t u = *next / 60;
        // The result is turned back into a wall-clock minute in the zone and given to the matcher,
        // which works without knowing how the search found it.
        const bool fires = schedule_matches_minute(s, local_minute_of(local_minute(zone, u)));
        if (zone.kind == ZoneSpec::Kind::Fixed) {
            ASSERT_TRUE(fires) << expression << " now " << now;
            // Nothing fires in between (checked over the first three days).
            for (std::int64_t v = now / 60 + 1; v < std::min(u, now / 60 + 4320); ++v) {
                ASSERT_FALSE(schedule_matches_minute(s, local_minute_of(local_minute(zone, v)))) << expression;
            }
        } else if (!fires) {
            // Only a wall-clock minute skipped by a change of offset may land elsewhere.
            ASSERT_NE(utc_offset_at(zone, *next), utc_offset_at(zone, *next - 7200)) << expression << " now " << now;
        }
    }
}

}  // namespace schedule_test
}  // namespace telvoro
