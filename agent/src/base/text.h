#pragma once
// Small text helpers shared by every subsystem.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace telvoro {

// A string that ends with the statement that made it. The helpers below that
// return views into their text refuse one (each has a deleted overload for
// it): the view would outlive the text it points into. Keep the string in a
// variable first.
template <class T>
concept TemporaryString = std::same_as<std::remove_cvref_t<T>, std::string> && !std::is_lvalue_reference_v<T>;

// ASCII white space: blank, \t, \n, \v, \f, \r.
bool is_ascii_space(char c);
// The words between runs of separators; none when there are only separators.
std::vector<std::string_view> split_words(std::string_view text, bool (*is_separator)(char));
template <TemporaryString T>
std::vector<std::string_view> split_words(T&&, bool (*)(char)) = delete;
// The words between runs of ASCII white space.
std::vector<std::string_view> split_ascii_white_space(std::string_view text);
template <TemporaryString T>
std::vector<std::string_view> split_ascii_white_space(T&&) = delete;

// Without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view text);
template <TemporaryString T>
std::string_view trim(T&&) = delete;

std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
// A to z, A to Z and 0 to 9.
bool is_ascii_alnum(char c);

// Up to the first line feed, or all of it.
std::string_view first_line(std::string_view text);
template <TemporaryString T>
std::string_view first_line(T&&) = delete;

// Every piece between separators, empty ones included ("a,,b" gives three).
std::vector<std::string_view> split(std::string_view text, char separator);
template <TemporaryString T>
std::vector<std::string_view> split(T&&, char) = delete;

// Control characters (code points below 32 and 127 to 159, line breaks
// included) each become `replacement`, so text from outside cannot forge
// log lines or terminal output.
std::string replace_control_chars(std::string_view text, char replacement = ' ');
// The same characters dropped instead.
std::string remove_control_chars(std::string_view text);

// At most `max_bytes` bytes, cut before a UTF-8 character that would not fit whole.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);
template <TemporaryString T>
std::string_view truncate_utf8(T&&, std::size_t) = delete;
// The first `count` characters of UTF-8 text; `cut` (optional) learns whether
// anything was left off.
std::string_view first_utf8_chars(std::string_view text, std::size_t count, bool* cut = nullptr);
template <TemporaryString T>
std::string_view first_utf8_chars(T&&, std::size_t, bool* = nullptr) = delete;

// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8 throughout (no overlong forms, no
// surrogates, nothing above U+10FFFF): what utf8_lossy leaves unchanged.
bool is_valid_utf8(std::string_view bytes);

// Appends the code point's UTF-8 bytes (one to four); the caller passes a
// Unicode scalar value (no surrogate, nothing above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Decimal digits only (no sign, no blanks, not empty); a value beyond the
// range gives the largest value instead of wrapping.
std::optional<std::uint64_t> parse_u64_saturating(std::string_view text);

// URL percent-encoding of every byte but ASCII letters, digits and "-", ".",
// "_", "~", with upper-case hex digits.
std::string percent_encode(std::string_view bytes);

// Converts to an integer type, clamping to its range instead of overflowing;
// a floating value is truncated toward zero and NaN gives 0.
template <std::integral To, class From>
    requires std::is_arithmetic_v<From>
constexpr To saturating_cast(From value) {
    using Limits = std::numeric_limits<To>;
    if constexpr (std::is_floating_point_v<From>) {
        if (value != value) {
            return 0;
        }
        // 2^digits is one past the largest value and exact in any float type.
        const From above_max = From(2) * static_cast<From>(Limits::max() / 2 + 1);
        if (value >= above_max) {
            return Limits::max();
        }
        if constexpr (std::is_signed_v<To>) {
            if (value < -above_max) {
                return Limits::min();
            }
        } else if (value <= From(-1)) {
            return 0;
        }
        return static_cast<To>(value);
    } else if constexpr (std::same_as<From, bool>) {
        return value ? 1 : 0;
    } else {
        if (std::cmp_greater(value, Limits::max())) {
            return Limits::max();
        }
        if (std::cmp_less(value, Limits::min())) {
            return Limits::min();
        }
        return static_cast<To>(value);
    }
}

// A sum and a product that stop at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return a > kMax - b ? kMax : a + b;
}
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return a != 0 && b > kMax / a ? kMax : a * b;
}

// To a floating type: rounded to the nearest representable value; a finite
// value beyond the range clamps to the largest finite one (infinities and NaN
// stay what they are).
template <std::floating_point To, class From>
    requires std::is_arithmetic_v<From>
constexpr To saturating_cast(From value) {
    if constexpr (std::is_floating_point_v<From> && (sizeof(From) > sizeof(To))) {
        using Limits = std::numeric_limits<To>;
        const bool infinite = value == std::numeric_limits<From>::infinity() ||
                              value == -std::numeric_limits<From>::infinity();
        if (!infinite && value > static_cast<From>(Limits::max())) {
            return Limits::max();
        }
        if (!infinite && value < static_cast<From>(Limits::lowest())) {
            return Limits::lowest();
        }
    }
    return static_cast<To>(value);
}

}  // namespace telvoro
