/*
 * Turns the text of a time zone into a ZoneSpec, then uses that spec to convert UTC minutes to
 * local calendar time. resolve_time_zone settles on the machine's own zone, a fixed offset or a
 * zone file's data, and utc_offset_at reads the spec to find the offset at an instant.
 * local_minute adds that offset to a UTC minute, and local_minute_of splits the sum into date,
 * time and weekday through the day-number arithmetic. Nothing is cached here: each look-up by name
 * reads the environment and the zone files anew.
 */
#include "automation/model/time_zone.h"

#include <ctime>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxZoneFileBytes = 1048576;
constexpr std::size_t kMaxZoneNameBytes = 64;

struct HoursMinutes {
    int hours;
    int minutes;
};

// One or two decimal characters.
std::optional<int> small_number(std::string_view text) {
    // The length bound also keeps the sum below from overflowing.
    if (text.empty() || text.size() > 2) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "+5", "-03:30", "+0530": a signed offset in seconds, hours below 15.
std::optional<std::int64_t> parse_offset(std::string_view rest) {
    if (rest.empty() || (rest.front() != '+' && rest.front() != '-')) return std::nullopt;
    const std::int64_t sign = rest.front() == '-' ? -1 : 1;
    rest.remove_prefix(1);
    std::string_view hours_text = rest;
    std::string_view minutes_text;
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        hours_text = rest.substr(0, colon);
        minutes_text = rest.substr(colon + 1);
    } else if (rest.size() == 4) {
        hours_text = rest.substr(0, 2);
        minutes_text = rest.substr(2);
    }
    const auto hours = small_number(hours_text);
    // Missing minutes count as zero only when no colon was written: "+5" is 18000 seconds, while
    // "+5:" is refused because small_number takes no empty text.
    const auto minutes = minutes_text.empty() && hours_text.size() == rest.size() ? std::optional<int>(0)
                                                                                  : small_number(minutes_text);
    if (!hours || !minutes || *hours >= 15 || *minutes >= 60) return std::nullopt;
    return sign * (*hours * 3600 + *minutes * 60);
}

bool is_zone_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '_';
}

// A relative name of plain parts, so it cannot leave the zone folder.
bool is_safe_zone_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxZoneNameBytes || name.front() == '/') return false;
    for (const std::string_view part : split(name, '/')) {
        if (part.empty() || part == "." || part == "..") return false;
        if (!std::ranges::all_of(part, is_zone_name_char)) return false;
    }
    return true;
}

ZoneSpec fixed(std::int64_t offset) {
    ZoneSpec zone;
    zone.kind = ZoneSpec::Kind::Fixed;
    zone.fixed_offset = offset;
    return zone;
}

// The kind keeps its default here, so only `found` tells this result from a usable zone.
ZoneSpec not_found() {
    ZoneSpec zone;
    zone.found = false;
    return zone;
}

}  // namespace

// Counts from 1 March of year 0, so a leap day falls at the end of its year and months follow one
// linear formula. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January
// 1970.
CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);              // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                   // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The inverse of civil_from_days, with the same March-based years. The date is not checked: 31
// April counts on to the number of 1 May.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Flooring keeps minutes before 1970 in the right day: -1 is day -1 at minute 1439, so 23:59 on 31
// December 1969. Weekdays run from Sunday as 0; the 4 is there because day 0 was a Thursday.
LocalMinute local_minute_of(std::int64_t m) {
    const std::int64_t day_number = floor_div(m, 1440);
    const std::int64_t in_day = floor_mod(m, 1440);
    const CivilDate date = civil_from_days(day_number);
    return {.year = date.year,
            .month = date.month,
            .day = date.day,
            .hour = static_cast<unsigned>(in_day / 60),
            .minute = static_cast<unsigned>(in_day % 60),
            .weekday = static_cast<unsigned>(floor_mod(day_number + 4, 7))};
}

// The order is the search order, so a zone in TZDIR wins over the system's copy.
std::vector<fs::path> time_zone_folders() {
    std::vector<fs::path> folders;
    // An empty TZDIR counts as unset, as the C library takes it: an empty folder
    // would make the lookup relative to the working folder.
    if (const char* tzdir = std::getenv("TZDIR"); tzdir != nullptr && *tzdir != '\0') folders.emplace_back(tzdir);
    for (const char* folder :
         {"/usr/share/zoneinfo", "/var/db/timezone/zoneinfo", "/usr/lib/zoneinfo", "/usr/share/lib/zoneinfo"}) {
        folders.emplace_back(folder);
    }
    return folders;
}

ZoneSpec resolve_time_zone(std::optional<std::string_view> name) { return resolve_time_zone(name, time_zone_folders()); }

ZoneSpec resolve_time_zone(std::optional<std::string_view> name, const std::vector<fs::path>& folders) {
    const std::string_view trimmed = name ? trim(*name) : std::string_view{};
    if (trimmed.empty() || to_lower_ascii(trimmed) == "local") return ZoneSpec{};

    std::string_view rest = trimmed;
    // The sign is taken as written, so "GMT+2" is 7200 seconds east of UTC, unlike the zone file
    // "Etc/GMT+2", which lies west.
    for (const std::string_view prefix : {"UTC", "GMT", "Z"}) {
        if (trimmed.starts_with(prefix)) {
            rest = trimmed.substr(prefix.size());
            if (rest.empty()) return fixed(0);
            break;
        }
    }
    if (const auto offset = parse_offset(rest)) return fixed(*offset);

    // The whole name is looked up, not `rest`, so a name that merely starts with a prefix, such as
    // "Zulu", still finds its file.
    if (!is_safe_zone_name(trimmed)) return not_found();
    for (const fs::path& folder : folders) {
        const auto bytes = read_file(folder / std::string(trimmed), {.max_bytes = kMaxZoneFileBytes});
        // A file that cannot be read or parsed does not end the search; the next folder is tried.
        if (!bytes) continue;
        if (auto tz = parse_tzif(*bytes)) {
            ZoneSpec zone;
            zone.kind = ZoneSpec::Kind::Tz;
            zone.tz = std::move(*tz);
            return zone;
        }
    }
    return not_found();
}

std::int64_t local_utc_offset(std::int64_t t) {
    const auto when = static_cast<std::time_t>(t);
    std::tm parts{};
    if (::localtime_r(&when, &parts) == nullptr) return 0;
    return parts.tm_gmtoff;
}

std::int64_t utc_offset_at(const ZoneSpec& zone, std::int64_t t) {
    switch (zone.kind) {
        case ZoneSpec::Kind::Local:
            // Instants before 1970 take the offset in force at 1970.
            return local_utc_offset(std::max<std::int64_t>(t, 0));
        case ZoneSpec::Kind::Fixed:
            return zone.fixed_offset;
        case ZoneSpec::Kind::Tz:
            break;
    }
    const TzData& tz = zone.tz;
    // From the last transition on, the rule decides if there is one; otherwise the last
    // transition's offset stays in force through the search below.
    if (tz.transitions.empty() || t >= tz.transitions.back()) {
        if (tz.rule) return rule_offset_at(*tz.rule, t);
        if (tz.transitions.empty()) return tz.type_offsets.front();
    }
    // Needs ascending transitions. The entry before the first later one is in force, so an instant
    // equal to a transition already has the new offset: with 100 and 200, t = 100 gives index 0.
    const auto after = std::ranges::upper_bound(tz.transitions, t);
    if (after == tz.transitions.begin()) return tz.type_offsets.front();
    const auto index = static_cast<std::size_t>(after - tz.transitions.begin() - 1);
    return tz.type_offsets[tz.transition_types[index]];
}

// Offsets with odd seconds are floored to whole minutes: -17762 seconds becomes -297 minutes.
std::int64_t local_minute(const ZoneSpec& zone, std::int64_t utc_minute) {
    return utc_minute + floor_div(utc_offset_at(zone, utc_minute * 60), 60);
}

}  // namespace telvoro
