// Reading compiled zone files (the TZif layout of RFC 8536) and their POSIX
// TZ footer, and evaluating that rule.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "automation/model/time_zone.h"
#include "base/text.h"

namespace telvoro {

namespace {

// 4 bytes of magic, 1 of version, 15 reserved and six 4-byte counts: 20 + 24 = 44.
constexpr std::size_t kHeaderSize = 44;

// Held in the order of the header, which read_counts relies on when it fills them by position.
// They are 4-byte values kept in 64 bits, so the size products in parse_tzif cannot overflow.
struct Counts {
    std::uint64_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

// Reads big-endian without a bounds check; the caller must know that at + width lies within the
// bytes. The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended.
std::uint64_t be_unsigned(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::int64_t be_signed(std::string_view bytes, std::size_t at, std::size_t width) {
    const std::uint64_t raw = be_unsigned(bytes, at, width);
    // Four bytes must pass through a 32-bit signed type to keep their sign: FF FF FF FF becomes
    // -1, not 4294967295.
    if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    return static_cast<std::int64_t>(raw);
}

Counts read_counts(std::string_view bytes, std::size_t header) {
    const auto at = [&](int i) { return be_unsigned(bytes, header + 20 + 4 * static_cast<std::size_t>(i), 4); };
    return {at(0), at(1), at(2), at(3), at(4), at(5)};
}

// A cursor over the data block that refuses to read past the end.
class Reader {
public:
    Reader(std::string_view bytes, std::uint64_t at) : bytes_(bytes), at_(at) {}
    // Compares with the remaining length instead of adding n to the position, so a huge n cannot
    // wrap around and seem to fit.
    bool fits(std::uint64_t n) const { return at_ <= bytes_.size() && n <= bytes_.size() - at_; }
    std::optional<std::int64_t> take_signed(std::size_t width) {
        if (!fits(width)) return std::nullopt;
        const auto value = be_signed(bytes_, static_cast<std::size_t>(at_), width);
        at_ += width;
        return value;
    }
    std::optional<std::uint8_t> take_byte() {
        if (!fits(1)) return std::nullopt;
        return static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(at_++)]);
    }
    bool skip(std::uint64_t n) {
        if (!fits(n)) return false;
        at_ += n;
        return true;
    }
    std::string_view rest() const { return at_ <= bytes_.size() ? bytes_.substr(static_cast<std::size_t>(at_)) : ""; }

private:
    std::string_view bytes_;
    std::uint64_t at_;
};

// Expects the reader just after the type records and steps over the remaining blocks in file
// order: abbreviations, leap seconds of 12 bytes each, and the two indicator lists. What follows
// is the footer, a line break and the TZ text. Without a usable footer there is no rule, but
// parse_tzif still keeps the transitions.
std::optional<PosixRule> footer_rule(Reader& reader, const Counts& c) {
    if (!reader.skip(c.charcnt) || !reader.skip(c.leapcnt * 12) || !reader.skip(c.isstdcnt) || !reader.skip(c.isutcnt)) {
        return std::nullopt;
    }
    const std::string_view rest = reader.rest();
    if (rest.empty() || rest.front() != '\n' || !is_valid_utf8(rest)) return std::nullopt;
    std::string_view line = rest.substr(1);
    line = line.substr(0, line.find('\n'));
    return parse_posix_tz(line);
}

// --- POSIX TZ strings ---

class TzText {
public:
    explicit TzText(std::string_view text) : text_(text) {}
    bool at_end() const { return pos_ == text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    bool eat(char c) {
        // peek gives a zero character at the end, so the at_end test is what stops a match there.
        if (peek() != c || at_end()) return false;
        ++pos_;
        return true;
    }
    // Steps over a zone abbreviation without keeping it. In angle brackets it may hold other
    // characters than letters, as in <+03>; otherwise it needs at least three letters.
    bool name() {
        if (eat('<')) {
            const auto close = text_.find('>', pos_);
            if (close == std::string_view::npos) return false;
            pos_ = close + 1;
            return true;
        }
        std::size_t n = 0;
        while (pos_ + n < text_.size() && is_ascii_letter(text_[pos_ + n])) ++n;
        if (n < 3) return false;
        pos_ += n;
        return true;
    }
    // 1 to `max_digits` decimal digits.
    std::optional<std::int64_t> number(std::size_t max_digits) {
        std::size_t n = 0;
        std::int64_t value = 0;
        while (n < max_digits && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++n;
        }
        if (n == 0) return std::nullopt;
        return value;
    }
    // [+-]hh[:mm[:ss]], each part 1 to 3 digits; the value as written (west positive).
    std::optional<std::int64_t> offset() {
        std::int64_t sign = 1;
        if (eat('-')) {
            sign = -1;
        } else {
            eat('+');
        }
        const auto hours = number(3);
        if (!hours) return std::nullopt;
        std::int64_t value = *hours * 3600;
        if (eat(':')) {
            const auto minutes = number(3);
            if (!minutes) return std::nullopt;
            value += *minutes * 60;
            if (eat(':')) {
                const auto seconds = number(3);
                if (!seconds) return std::nullopt;
                value += *seconds;
            }
        }
        // The sign covers all parts: "-3:30" is -(10800 + 1800) = -12600, which parse_posix_tz
        // turns into 12600 east.
        return sign * value;
    }
    // The ranges are checked here because rule_day uses the numbers unchecked, for instance as an
    // index into the month lengths.
    std::optional<DateRule> date() {
        if (eat('J')) {
            const auto n = number(4);
            if (!n || *n < 1 || *n > 365) return std::nullopt;
            return JulianNoLeap{static_cast<int>(*n)};
        }
        if (eat('M')) {
            const auto m = number(4);
            if (!m || !eat('.')) return std::nullopt;
            const auto w = number(4);
            if (!w || !eat('.')) return std::nullopt;
            const auto d = number(4);
            if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
            return MonthWeekDay{static_cast<int>(*m), static_cast<int>(*w), static_cast<int>(*d)};
        }
        const auto n = number(4);
        if (!n || *n > 365) return std::nullopt;
        return JulianZero{static_cast<int>(*n)};
    }
    // A change date with its optional "/time" (default 02:00).
    bool change(DateRule& date_out, std::int64_t& time_out) {
        auto d = date();
        if (!d) return false;
        date_out = *d;
        time_out = 7200;
        if (eat('/')) {
            // The time has the same form as an offset, so "/-1" gives -3600 and "/26" gives 93600,
            // which falls on the following day.
            const auto t = offset();
            if (!t) return false;
            time_out = *t;
        }
        return true;
    }

private:
    static bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned month_length(std::int64_t year, int month) {
    static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kLengths[month - 1];
}

std::int64_t rule_day(const DateRule& rule, std::int64_t year) {
    const std::int64_t jan1 = days_from_civil(year, 1, 1);
    if (const auto* mwd = std::get_if<MonthWeekDay>(&rule)) {
        const std::int64_t first = days_from_civil(year, static_cast<unsigned>(mwd->month), 1);
        // 1970-01-01 was a Thursday, hence first + 4 for the weekday of the 1st. f is the number
        // of days from the 1st to the first wanted weekday, and g the day of the month of the
        // week-th one.
        const std::int64_t f = floor_mod(mwd->weekday - floor_mod(first + 4, 7) + 7, 7);
        const std::int64_t g = f + (mwd->week - 1) * 7 + 1;
        const std::int64_t length = month_length(year, mwd->month);
        if (g <= length) return first + g - 1;
        // Week 5 can run past the month, and then the last such weekday is taken. For M10.5.0 in
        // 2024 the 1st is a Tuesday: f = 5, g = 34 > 31, 25 mod 7 = 4, so the 27th.
        return first + length - 1 - floor_mod(length - 1 - f, 7);
    }
    if (const auto* julian = std::get_if<JulianNoLeap>(&rule)) {
        // From day 60 on, a leap year shifts the date by one, so J60 is 1 March in either kind of
        // year.
        return jan1 + julian->day - 1 + (is_leap_year(year) && julian->day >= 60 ? 1 : 0);
    }
    return jan1 + std::min(std::get<JulianZero>(rule).day, 365);
}

}  // namespace

// From version 2 on, the file holds a block with 4-byte times and then a second one with its own
// header and 8-byte times. The first is skipped by its computed size and the second is read in its
// place.
std::optional<TzData> parse_tzif(std::string_view bytes) {
    if (bytes.size() <= 4 || bytes.substr(0, 4) != "TZif") return std::nullopt;
    if (bytes.size() < kHeaderSize) return std::nullopt;
    const bool v2 = static_cast<unsigned char>(bytes[4]) > '1';
    Counts c = read_counts(bytes, 0);
    std::uint64_t data = kHeaderSize;
    std::size_t time_width = 4;
    if (v2) {
        const std::uint64_t v1_size =
            c.timecnt * 5 + c.typecnt * 6 + c.charcnt + c.leapcnt * 8 + c.isstdcnt + c.isutcnt;
        const std::uint64_t second = kHeaderSize + v1_size;
        if (second > bytes.size() || bytes.size() - second < kHeaderSize) return std::nullopt;
        c = read_counts(bytes, static_cast<std::size_t>(second));
        data = second + kHeaderSize;
        time_width = 8;
    }
    if (c.typecnt == 0) return std::nullopt;

    Reader reader(bytes, data);
    // Every count is checked against what is left before anything is reserved.
    if (!reader.fits(c.timecnt * (time_width + 1) + c.typecnt * 6)) return std::nullopt;
    TzData tz;
    tz.transitions.reserve(static_cast<std::size_t>(c.timecnt));
    // The size check above covers all of these reads, which is why their results are used without
    // a test.
    for (std::uint64_t i = 0; i < c.timecnt; ++i) tz.transitions.push_back(*reader.take_signed(time_width));
    tz.transition_types.reserve(static_cast<std::size_t>(c.timecnt));
    for (std::uint64_t i = 0; i < c.timecnt; ++i) {
        const std::uint8_t type = *reader.take_byte();
        // An index outside the type records rejects the file, so transition_types can index
        // type_offsets without a check.
        if (type >= c.typecnt) return std::nullopt;
        tz.transition_types.push_back(type);
    }
    for (std::uint64_t i = 0; i < c.typecnt; ++i) {
        tz.type_offsets.push_back(static_cast<std::int32_t>(*reader.take_signed(4)));
        reader.skip(2);  // DST flag and abbreviation index
    }
    if (v2) tz.rule = footer_rule(reader, c);
    return tz;
}

// For "CET-1CEST,M3.5.0,M10.5.0/3" the standard offset is 3600, daylight defaults to 7200, and the
// changes come 7200 and 10800 seconds after local midnight.
std::optional<PosixRule> parse_posix_tz(std::string_view text) {
    TzText in(text);
    if (!in.name()) return std::nullopt;
    const auto std_value = in.offset();
    if (!std_value) return std::nullopt;
    PosixRule rule{.std_offset = -*std_value, .daylight = std::nullopt};
    if (in.at_end()) return rule;
    if (!in.name()) return std::nullopt;
    // Used when the text names a daylight zone but leaves parts out: one hour ahead of standard
    // time, from the second Sunday of March to the first Sunday of November.
    DaylightRule daylight{.dst_offset = rule.std_offset + 3600,
                          .start = MonthWeekDay{3, 2, 0},
                          .end = MonthWeekDay{11, 1, 0}};
    if (!in.at_end() && in.peek() != ',') {
        const auto dst_value = in.offset();
        if (!dst_value) return std::nullopt;
        daylight.dst_offset = -*dst_value;
    }
    if (!in.at_end()) {
        if (!in.eat(',') || !in.change(daylight.start, daylight.start_time)) return std::nullopt;
        if (!in.eat(',') || !in.change(daylight.end, daylight.end_time)) return std::nullopt;
        if (!in.at_end()) return std::nullopt;
    }
    rule.daylight = daylight;
    return rule;
}

std::int64_t rule_offset_at(const PosixRule& rule, std::int64_t t) {
    if (!rule.daylight) return rule.std_offset;
    const DaylightRule& d = *rule.daylight;
    const std::int64_t year = civil_from_days(floor_div(t + rule.std_offset, 86400)).year;
    // The start is given on the standard clock and the end on the daylight clock, so a different
    // offset is subtracted from each. With the CET rule in 2024 both changes fall at 01:00 UTC:
    // 02:00 less 1 hour and 03:00 less 2 hours.
    const std::int64_t start = rule_day(d.start, year) * 86400 + d.start_time - rule.std_offset;
    const std::int64_t end = rule_day(d.end, year) * 86400 + d.end_time - d.dst_offset;
    // A start after the end means the daylight period spans New Year, as in the southern
    // hemisphere, so t may lie on either side of the gap. The start instant belongs to daylight
    // time, the end instant does not.
    const bool daylight = start < end ? (start <= t && t < end) : (t >= start || t < end);
    return daylight ? d.dst_offset : rule.std_offset;
}

}  // namespace telvoro
