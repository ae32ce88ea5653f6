/*
 * Turns timestamps of a fixed layout into whole seconds since 1970 UTC. fixed_utc_seconds cuts the
 * digit fields out at set positions and days_from_civil makes the date a day count;
 * parse_gemini_time builds on that result, then passes over a fraction after position 19 and
 * applies a zone offset if one follows.
 */
#include <algorithm>
#include <charconv>
#include <system_error>

#include "sessions/discovered/discovery.h"

namespace telvoro {

namespace {

bool digits_to(std::string_view text, int& out) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc{};
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day falls at its very end. 1970-01-01 becomes
    // month index 10 of 1969, day 306 of that year, and the sum comes to 719468 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> fixed_utc_seconds(std::string_view text) {
    if (text.size() < 19) return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits_to(text.substr(0, 4), year) || !digits_to(text.substr(5, 2), month) ||
        !digits_to(text.substr(8, 2), day) || !digits_to(text.substr(11, 2), hour) ||
        !digits_to(text.substr(14, 2), minute) || !digits_to(text.substr(17, 2), second)) {
        return std::nullopt;
    }
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

std::optional<std::int64_t> parse_gemini_time(std::string_view text) {
    const auto fields = fixed_utc_seconds(text);
    if (!fields) return std::nullopt;
    std::int64_t seconds = *fields;
    std::size_t pos = 19;
    while (pos < text.size() && (text[pos] == '.' || (text[pos] >= '0' && text[pos] <= '9'))) ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const std::string_view rest = text.substr(pos + 1);
        int offset_hours = 0, offset_minutes = 0;
        if (!digits_to(rest.substr(0, std::min<std::size_t>(2, rest.size())), offset_hours) || rest.size() < 2) {
            return std::nullopt;
        }
        if (rest.size() < 5 || !digits_to(rest.substr(3, 2), offset_minutes)) offset_minutes = 0;
        const std::int64_t offset = offset_hours * 3600 + offset_minutes * 60;
        // A zone ahead of UTC shows a later clock, so its offset is taken off: 12:00+02:00 is
        // 10:00 UTC, 7200 seconds less.
        seconds += text[pos] == '+' ? -offset : offset;
    }
    // A moment before 1970 counts as unreadable.
    if (seconds < 0) return std::nullopt;
    return seconds;
}

}  // namespace telvoro
