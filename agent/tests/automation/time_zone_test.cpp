/*
 * Checks conversion between day counts and civil dates, then how a zone name becomes a ZoneSpec,
 * then the UTC offset that spec gives at an instant. Offsets are compared first with the system's
 * zone data, as printed by zdump, and then with TZif bytes and POSIX rule strings built in the
 * tests. Resolution tests plant files in temporary folders, often Tokyo's data under another name,
 * so that an offset of 32400 tells which file was read. The zone files in /usr/share/zoneinfo and
 * the zdump program must be installed.
 */
#include "automation/model/time_zone.h"

#include <stdlib.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "platform/process.h"

namespace telvoro {
namespace {

using testing::TempDir;

// --- calendar ---

TEST(Calendar, CivilDatesAroundEpochsAndLeapDays) {
    struct Case {
        std::int64_t days;
        CivilDate date;
    };
    // Day 59 is 1 March because 1970 had 31 + 28 days before it. 2000 is a century year that does
    // have a leap day, and the negative counts reach back to year 0, so the Gregorian rules are
    // applied to dates before 1582 too.
    for (const Case& c : {Case{0, {1970, 1, 1}}, Case{-1, {1969, 12, 31}}, Case{59, {1970, 3, 1}},
                          Case{11016, {2000, 2, 29}}, Case{-719468, {0, 3, 1}}, Case{19797, {2024, 3, 15}},
                          Case{-141427, {1582, 10, 15}}}) {
        EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
        EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
    }
    // The range runs from before year 0 to beyond year 4100. The step of 997 is no multiple of 7
    // or of a month's length, so the samples drift over weekdays and dates.
    for (std::int64_t d = -800000; d < 800000; d += 997) {
        const CivilDate date = civil_from_days(d);
        ASSERT_EQ(days_from_civil(date.year, date.month, date.day), d);
    }
}

TEST(Calendar, LocalMinuteBreakdownWithNegativeNumbers) {
    // The last field is the weekday with Sunday as 0, so the Thursday of 1 January 1970 gives 4.
    EXPECT_EQ(local_minute_of(0), (LocalMinute{1970, 1, 1, 0, 0, 4}));
    // Needs division that rounds down: plain C++ division turns -1 / 1440 into 0 and would leave
    // the minute on 1 January instead of 23:59 the day before.
    EXPECT_EQ(local_minute_of(-1), (LocalMinute{1969, 12, 31, 23, 59, 3}));
    // 2026-03-15 09:07 was a Sunday.
    EXPECT_EQ(local_minute_of(days_from_civil(2026, 3, 15) * 1440 + 9 * 60 + 7), (LocalMinute{2026, 3, 15, 9, 7, 0}));
}

// --- resolution ---

std::int64_t fixed_offset_of(std::string_view name) {
    // With no folders to search, the name has to be understood by itself and no file can answer
    // for it.
    const ZoneSpec zone = resolve_time_zone(name, {});
    EXPECT_EQ(zone.kind, ZoneSpec::Kind::Fixed) << name;
    EXPECT_TRUE(zone.found) << name;
    return zone.fixed_offset;
}

TEST(ResolveTimeZone, LocalAndFixedOffsets) {
    // Case and surrounding blanks are ignored, and an empty name means the same as "local". All of
    // these count as found, unlike the fallback for a bad name.
    for (const char* local : {"", "local", "LOCAL", "  Local  "}) {
        const ZoneSpec zone = resolve_time_zone(local, {});
        EXPECT_EQ(zone.kind, ZoneSpec::Kind::Local) << local;
        EXPECT_TRUE(zone.found) << local;
    }
    EXPECT_EQ(resolve_time_zone(std::nullopt, {}).kind, ZoneSpec::Kind::Local);
    struct Case {
        const char* name;
        std::int64_t offset;
    };
    // Here a plus sign means east of UTC, the reverse of the POSIX strings further down. "+0530"
    // is 5 * 3600 + 30 * 60 = 19800, and " UTC+14:59 " is 50400 + 3540 = 53940.
    for (const Case& c : {Case{"UTC", 0}, Case{"GMT", 0}, Case{"Z", 0}, Case{"UTC+5", 18000}, Case{"UTC-5", -18000},
                          Case{"GMT+05:30", 19800}, Case{"GMT-03:30", -12600}, Case{"+0530", 19800},
                          Case{"-3", -10800}, Case{"Z+14", 50400}, Case{" UTC+14:59 ", 53940}}) {
        EXPECT_EQ(fixed_offset_of(c.name), c.offset) << c.name;
    }
}

TEST(ResolveTimeZone, BadOffsetsAndUnsafeNamesAreNotFound) {
    TempDir dir("tz-names");
    // A file that would parse is planted where an escaping name would reach it.
    const std::string tokyo = testing::slurp("/usr/share/zoneinfo/Asia/Tokyo");
    ASSERT_FALSE(tokyo.empty());
    testing::put(dir / "zones" / "x", "");
    // "../passwd" seen from the zones folder lands on this valid zone data, so a not-found result
    // means the name was refused, not that the file was missing or unreadable.
    testing::put(dir / "passwd", tokyo);
    testing::put(dir / "zones" / "utc", tokyo);
    const std::vector<std::filesystem::path> folders{dir / "zones"};
    for (const char* name : {"UTC+15", "UTC+5:60", "+123", "../passwd", "/etc/localtime", "Europe//Berlin", "a/./b",
                             "Europe/Ber lin", "Nowhere/Zone"}) {
        const ZoneSpec zone = resolve_time_zone(name, folders);
        // A refused name still yields a usable spec of kind Local. Only `found` tells it apart
        // from a real request for local time.
        EXPECT_EQ(zone.kind, ZoneSpec::Kind::Local) << name;
        EXPECT_FALSE(zone.found) << name;
    }
    EXPECT_FALSE(resolve_time_zone(std::string(65, 'a'), folders).found);
    // "utc" is no prefix (case matters): it is a file name.
    const ZoneSpec utc = resolve_time_zone("utc", folders);
    EXPECT_EQ(utc.kind, ZoneSpec::Kind::Tz);
    // Japan keeps +9 h all year, so 32400 proves that the planted file was read and that "utc" was
    // not taken as offset 0.
    EXPECT_EQ(utc_offset_at(utc, 1'700'000'000), 32400);
}

TEST(ResolveTimeZone, BadFilesArePassedOverForTheNextFolder) {
    TempDir dir("tz-files");
    const std::string tokyo = testing::slurp("/usr/share/zoneinfo/Asia/Tokyo");
    // Folders a to d each hold a different defect under the same name, and only e holds good data.
    // The search has to go on after each failure instead of stopping at the first path that
    // exists.
    std::filesystem::create_directories(dir / "a" / "Test" / "Zone");  // a folder in place of the file
    // One byte more than 1 MiB (1048576).
    testing::put(dir / "b" / "Test" / "Zone", std::string(1048577, 'x'));
    testing::put(dir / "c" / "Test" / "Zone", "TZjf" + tokyo.substr(4));
    std::string no_types = tokyo;
    // The offset follows from the header layout: 4 magic bytes, 1 version byte and 15 reserved
    // bytes, then four 4-byte counts before this one, so 20 + 16 = 36. Without types there is no
    // offset to return.
    std::memset(no_types.data() + 36, 0, 4);  // typecnt of the first header
    testing::put(dir / "d" / "Test" / "Zone", no_types);
    testing::put(dir / "e" / "Test" / "Zone", tokyo);
    const ZoneSpec zone = resolve_time_zone("Test/Zone", {dir / "a", dir / "b", dir / "c", dir / "d", dir / "e"});
    ASSERT_EQ(zone.kind, ZoneSpec::Kind::Tz);
    EXPECT_EQ(utc_offset_at(zone, 1'700'000'000), 32400);
    // The same search without folder e finds nothing, so the offset above did come from e.
    EXPECT_FALSE(resolve_time_zone("Test/Zone", {dir / "a", dir / "b", dir / "c", dir / "d"}).found);
}

TEST(ResolveTimeZone, TzdirComesFirst) {
    TempDir dir("tzdir");
    // Tokyo's data under Berlin's name makes the source visible: the system's own Berlin file
    // could not give +9 h.
    testing::put(dir / "Europe" / "Berlin", testing::slurp("/usr/share/zoneinfo/Asia/Tokyo"));
    ::setenv("TZDIR", dir.path().c_str(), 1);
    // Leaves out the folder list so that the default one is used. The variable has to be set
    // before this call, which looks the file up.
    const ZoneSpec zone = resolve_time_zone("Europe/Berlin");
    ::setenv("TZDIR", "", 1);
    // An empty TZDIR counts as unset and adds no folder of its own.
    EXPECT_EQ(time_zone_folders().front(), "/usr/share/zoneinfo");
    ::unsetenv("TZDIR");
    ASSERT_EQ(time_zone_folders().front(), "/usr/share/zoneinfo");
    // The spec keeps the data it loaded, so changing TZDIR afterwards does not alter its offsets.
    EXPECT_EQ(utc_offset_at(zone, 1'700'000'000), 32400);
}

// --- offsets against the system's own zone data ---

// "Sun Mar 31 00:59:59 2024" as Unix seconds.
std::int64_t parse_zdump_time(std::istream& in) {
    std::string weekday, month_name;
    int day = 0, hour = 0, minute = 0, second = 0;
    long long year = 0;
    char colon = 0;
    in >> weekday >> month_name >> day >> hour >> colon >> minute >> colon >> second >> year;
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (month_name == kMonths[i]) month = i + 1;
    }
    // For the example above, days_from_civil gives 19813, and 19813 * 86400 + 59 * 60 + 59 =
    // 1711846799, the last second before Berlin's clocks changed.
    return days_from_civil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second;
}

// One line of zdump output: the UTC instant in Unix seconds, and the seconds east of UTC that
// apply at it.
struct ZdumpRow {
    std::int64_t instant;
    std::int64_t offset;
};

std::vector<ZdumpRow> zdump_rows(const std::string& zone, const char* years) {
    SpawnOptions options;
    options.program = "zdump";
    options.args = {"-v", "-c", years, zone};
    auto run = run_piped(options, {},
                           std::chrono::milliseconds(10000));
    // An ASSERT macro cannot be used in a function that returns a value. A failed run therefore
    // returns no rows, which the caller asserts against.
    EXPECT_TRUE(run && run->status.success()) << "zdump " << zone;
    std::vector<ZdumpRow> rows;
    if (!run) return rows;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
        const auto gmtoff = line.find("gmtoff=");
        // Lines that carry no offset cannot be compared and are skipped.
        if (gmtoff == std::string::npos) continue;
        // Each line starts with the zone name. Cutting it off leaves the weekday as the first
        // word, and the parser then reads just the UTC time on the left of the equals sign.
        std::istringstream fields(line.substr(zone.size()));
        rows.push_back({parse_zdump_time(fields), std::stoll(line.substr(gmtoff + 7))});
    }
    return rows;
}

TEST(UtcOffsetAt, MatchesZdumpAroundEveryTransition) {
    // Northern and southern daylight time, half- and quarter-hour offsets, a
    // negative daylight saving footer and zones that changed their rules; the
    // years run past the files' listed transitions so the footer rule is used.
    for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Australia/Lord_Howe",
                             "America/St_Johns", "Pacific/Chatham", "Europe/Dublin", "America/Sao_Paulo",
                             "Asia/Kolkata", "Africa/Casablanca", "Pacific/Apia", "America/Santiago"}) {
        const ZoneSpec zone = resolve_time_zone(name, {"/usr/share/zoneinfo"});
        ASSERT_EQ(zone.kind, ZoneSpec::Kind::Tz) << name;
        const auto rows = zdump_rows(name, "1940,2060");
        ASSERT_FALSE(rows.empty()) << name;
        for (const ZdumpRow& row : rows) {
            // zdump lists the second before a change as well as the second of the change, so a
            // transition applied one second early or late fails here.
            ASSERT_EQ(utc_offset_at(zone, row.instant), row.offset) << name << " at " << row.instant;
            // Instants before 1970 are negative, so the minute must be rounded down, not towards
            // zero, to be the one that contains the instant.
            const std::int64_t minute = floor_div(row.instant, 60);
            ASSERT_EQ(local_minute(zone, minute), minute + floor_div(utc_offset_at(zone, minute * 60), 60));
        }
    }
}

TEST(UtcOffsetAt, LocalUsesTheCLibraryAndClampsBefore1970) {
    const ZoneSpec local = resolve_time_zone("local", {});
    EXPECT_EQ(utc_offset_at(local, 1'700'000'000), local_utc_offset(1'700'000'000));
    // An instant a year before the epoch gets the offset that holds at second 0.
    EXPECT_EQ(utc_offset_at(local, -86400 * 365), local_utc_offset(0));
}

// --- TZif files and POSIX rules built by hand ---

void append_be(std::string& out, std::uint64_t value, int width) {
    // Writes the highest byte first, as TZif stores numbers: 1000 in 4 bytes becomes 00 00 03 E8.
    // Negative values arrive cast to unsigned, so the low bytes kept are their two's complement.
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string tzif_header(char version, std::uint32_t timecnt, std::uint32_t typecnt) {
    std::string out = "TZif";
    out.push_back(version);
    out.append(15, '\0');
    // The six counts bring the header to 4 + 1 + 15 + 24 = 44 bytes. The first three stay 0, so
    // the block needs no leap seconds or indicator bytes, and the last is 4 for "ABC" with its end
    // byte.
    for (const std::uint32_t count : {0u, 0u, 0u, timecnt, typecnt, 4u}) append_be(out, count, 4);
    return out;
}

// One transition at `at` from type 0 (offset0) to type 1 (offset1).
std::string tzif_block(int width, std::int64_t at, std::int32_t offset0, std::int32_t offset1) {
    std::string out;
    append_be(out, static_cast<std::uint64_t>(at), width);
    // The index of the type that applies from the transition on.
    out.push_back('\x01');
    for (const std::int32_t offset : {offset0, offset1}) {
        append_be(out, static_cast<std::uint32_t>(offset), 4);
        // A type record is 6 bytes: the offset, a daylight flag and an index into the
        // abbreviations. The explicit length is needed because a plain C string would end at the
        // first zero byte.
        out.append("\0\0", 2);
    }
    // Length 4 takes in the closing zero byte and so matches the count in the header.
    out.append("ABC", 4);
    return out;
}

TEST(ParseTzif, VersionOneKeepsTheLastOffsetAndVersionTwoUsesItsFooter) {
    const std::string v1 = tzif_header('\0', 1, 2) + tzif_block(4, 1000, 3600, 7200);
    const auto one = parse_tzif(v1);
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->rule);
    ZoneSpec zone;
    zone.kind = ZoneSpec::Kind::Tz;
    zone.tz = *one;
    // Before the first transition type 0 applies, however far back the instant lies.
    EXPECT_EQ(utc_offset_at(zone, -5), 3600);
    EXPECT_EQ(utc_offset_at(zone, 999), 3600);
    EXPECT_EQ(utc_offset_at(zone, 1000), 7200);
    // Without a rule the last transition's type holds for good, even past the range of the 4-byte
    // times in the file.
    EXPECT_EQ(utc_offset_at(zone, 4'000'000'000), 7200);

    // A version 2 file repeats header and block with 8-byte times after the 4-byte ones, then adds
    // a POSIX rule between two newlines.
    const std::string v2 = tzif_header('2', 1, 2) + tzif_block(4, 1000, 3600, 7200) + tzif_header('2', 1, 2) +
                           tzif_block(8, 1000, 3600, 7200) + "\nEST5EDT,M3.2.0,M11.1.0\n";
    const auto two = parse_tzif(v2);
    ASSERT_TRUE(two);
    ASSERT_TRUE(two->rule);
    zone.tz = *two;
    // The footer rule covers only the time after the last listed transition. Applied here it would
    // give -18000.
    EXPECT_EQ(utc_offset_at(zone, 999), 3600);
    const std::int64_t jan = days_from_civil(2030, 1, 15) * 86400;
    // Mid-January lies after the transition, so the rule's standard time, 5 h west, replaces the
    // 7200 of type 1.
    EXPECT_EQ(utc_offset_at(zone, jan), -18000);

    // A broken footer leaves the zone usable without a rule.
    zone.tz = *parse_tzif(v2.substr(0, v2.size() - 5) + "\xFF\n");
    // Cutting 5 bytes leaves the rule ending in "M11" followed by the stray byte, which does not
    // parse.
    EXPECT_FALSE(zone.tz.rule);
    EXPECT_EQ(utc_offset_at(zone, jan), 7200);
}

TEST(ParseTzif, RefusesTruncatedAndInconsistentFiles) {
    const std::string good = tzif_header('\0', 1, 2) + tzif_block(4, 1000, 3600, 7200);
    EXPECT_FALSE(parse_tzif("TZif"));
    // One byte short of the 44-byte header.
    EXPECT_FALSE(parse_tzif(good.substr(0, 43)));
    // The good file has 44 + 4 + 1 + 12 + 4 = 65 bytes. The 51 kept end 2 bytes into the type
    // records.
    EXPECT_FALSE(parse_tzif(good.substr(0, good.size() - 14)));  // types cut off
    std::string bad_index = good;
    // Past the 44-byte header and one 4-byte time lies the type index. With two types just 0 and 1
    // are valid.
    bad_index[44 + 4] = '\x02';
    EXPECT_FALSE(parse_tzif(bad_index));
    // Counts that claim more than the file holds.
    std::string huge = tzif_header('\0', 0xFFFFFFFFu, 2) + tzif_block(4, 1000, 3600, 7200);
    // The size check must not wrap. At 5 bytes a transition plus 60 for header, types and text,
    // 32-bit arithmetic would come to 55, less than the 65 bytes present, and the count would
    // pass.
    EXPECT_FALSE(parse_tzif(huge));
    EXPECT_FALSE(parse_tzif(tzif_header('2', 1, 2) + tzif_block(4, 1000, 3600, 7200)));  // second header missing
}

std::int64_t at_utc(std::int64_t y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

TEST(PosixRule, NorthernSouthernAndFixedRules) {
    const auto est = parse_posix_tz("EST5EDT,M3.2.0,M11.1.0");
    ASSERT_TRUE(est);
    // 2031: second Sunday of March is the 9th, first Sunday of November the 2nd.
    EXPECT_EQ(rule_offset_at(*est, at_utc(2031, 3, 9, 6, 59, 59)), -18000);
    // The change is at 02:00 on the clock in force before it: 02:00 at UTC-5 is 07:00 UTC.
    EXPECT_EQ(rule_offset_at(*est, at_utc(2031, 3, 9, 7, 0)), -14400);
    EXPECT_EQ(rule_offset_at(*est, at_utc(2031, 11, 2, 5, 59, 59)), -14400);
    // Daylight time ends at 02:00 on the daylight clock, so UTC-4 applies and the change falls at
    // 06:00 UTC, not 07:00.
    EXPECT_EQ(rule_offset_at(*est, at_utc(2031, 11, 2, 6, 0)), -18000);
    const auto defaulted = parse_posix_tz("EST5EDT");
    ASSERT_TRUE(defaulted);
    // A daylight name without dates gets the same March and November changes as the explicit rule.
    for (const std::int64_t t : {at_utc(2031, 3, 9, 7, 0), at_utc(2031, 7, 1, 0, 0), at_utc(2031, 12, 1, 0, 0)}) {
        EXPECT_EQ(rule_offset_at(*defaulted, t), rule_offset_at(*est, t));
    }
    // POSIX counts offsets west of UTC as positive, so "-9" means 9 h east and the sign is flipped
    // on parsing.
    EXPECT_EQ(rule_offset_at(*parse_posix_tz("JST-9"), at_utc(2031, 7, 1, 0, 0)), 32400);
    EXPECT_EQ(rule_offset_at(*parse_posix_tz("<+0330>-3:30"), 0), 12600);
    const auto sydney = parse_posix_tz("AEST-10AEDT,M10.1.0,M4.1.0/3");
    ASSERT_TRUE(sydney);
    // Daylight time starts in October and ends in April, so its start comes after its end within a
    // year. January and late December must both fall inside it.
    EXPECT_EQ(rule_offset_at(*sydney, at_utc(2031, 1, 1, 0, 0)), 39600);
    EXPECT_EQ(rule_offset_at(*sydney, at_utc(2031, 7, 1, 0, 0)), 36000);
    EXPECT_EQ(rule_offset_at(*sydney, at_utc(2031, 12, 31, 12, 0)), 39600);
    // Julian days and times past midnight or before it.
    const auto julian = parse_posix_tz("XXX0YYY,J60/-1,300/26");
    ASSERT_TRUE(julian);
    EXPECT_EQ(rule_offset_at(*julian, at_utc(2032, 2, 29, 22, 59, 59)), 0);  // leap year: J60 is 1 March, -1 h
    EXPECT_EQ(rule_offset_at(*julian, at_utc(2032, 2, 29, 23, 0)), 3600);
}

TEST(PosixRule, RefusesAnythingNotConsumedWhole) {
    // Among the causes are a name under three letters, a missing offset, one date without its
    // partner, month 13, week 6, weekday 7, J0 where J days start at 1, and day 366 where plain
    // days end at 365. The rest have an unclosed bracket or text left over.
    for (const char* text : {"", "E5", "EST", "EST5EDT,M3.2.0", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0",
                             "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,J0,J365", "EST5EDT,0,366", "EST5 ", "<ABC5",
                             "EST5EDT,M3.2.0,M11.1.0x"}) {
        EXPECT_FALSE(parse_posix_tz(text)) << text;
    }
}

}  // namespace
}  // namespace telvoro
