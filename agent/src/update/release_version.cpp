/*
 * Parses release versions and puts them in semantic version order. Parsing cuts the text into
 * three numbers and a list of pre-release identifiers, dropping build metadata; comparison goes
 * through the numbers first and the identifiers only when those are equal.
 */
#include "update/release_version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "base/text.h"

namespace telvoro {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// One or more ASCII digits fitting in 64 bits unsigned; leading zeros allowed.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    // The digit test leaves only overflow for from_chars to report: 18446744073709551615 passes,
    // one more is refused.
    if (text.empty() || !std::ranges::all_of(text, is_ascii_digit)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Numbers compare by value, so 2 comes before 10 and 01 equals 1, and a number ranks below text.
// Digits too long for 64 bits count as text.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const auto na = parse_number(a);
    const auto nb = parse_number(b);
    if (na && nb) return *na <=> *nb;
    if (na) return std::strong_ordering::less;
    if (nb) return std::strong_ordering::greater;
    // Byte order, a proper prefix first (string_view compares as unsigned bytes).
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    text = trim(text);
    // Cut before the search for a dash, since metadata may contain one: 1.2.3+a-b is a plain
    // release. Without a plus sign the text stays whole.
    text = text.substr(0, text.find('+'));
    std::string_view core = text;
    std::optional<std::string_view> pre;
    // Only the first dash separates; later ones belong to the identifiers. 1.2.3-rc-x.1 gives the
    // core 1.2.3 and the identifiers rc-x and 1.
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre = text.substr(dash + 1);
    }
    const auto numbers = split(core, '.');
    if (numbers.size() != 3) return std::nullopt;
    ReleaseVersion version;
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = parse_number(numbers[i]);
        if (!value) return std::nullopt;
        *fields[i] = *value;
    }
    if (pre) {
        for (const auto identifier : split(*pre, '.')) {
            // One bad identifier refuses the whole version, as in 1.2.3-a..b, where the middle one
            // is empty.
            if (identifier.empty() || !std::ranges::all_of(identifier, is_identifier_char)) return std::nullopt;
            version.pre.emplace_back(identifier);
        }
    }
    return version;
}

std::strong_ordering compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    // A release ranks above its own pre-releases: 1.0.0 is newer than 1.0.0-rc.1.
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    const std::size_t common = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
    }
    // When all shared identifiers are equal, the longer list is newer: 1.0.0-rc comes before
    // 1.0.0-rc.1.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace telvoro
