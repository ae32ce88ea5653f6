/*
 * Pins the results of the text helpers on chosen input: trimming, splitting, control characters,
 * cutting and repairing UTF-8, number parsing, saturating casts and percent encoding. The concepts
 * and static_asserts are settled while compiling, so a view helper that starts to take a temporary
 * string breaks the build instead of failing a test. The remaining checks are separate gtest cases
 * that share no state, many of them a table of input and expected output walked by a loop. Text
 * outside ASCII is written as byte escapes, so the results do not hang on the encoding of the
 * source.
 */
#include "base/text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/unicode_text.h"

#include <gtest/gtest.h>

namespace telvoro {
namespace {

TEST(Text, TrimAndLowerTouchOnlyAscii) {
    EXPECT_EQ(trim(" \t\r\n\v\fab c\n "), "ab c");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xC2\xA0x"), "\xC2\xA0x");  // a no-break space is not ASCII white space
    // The two bytes of U+00C9 pass through untouched while the ASCII letters on both sides are
    // lowered.
    EXPECT_EQ(to_lower_ascii("AbC-\xC3\x89Z"), "abc-\xC3\x89z");
}

// Whether each helper that returns views into its text takes an argument of
// type T (a plain T is a temporary, T& an lvalue).
template <class T>
concept EveryViewHelperTakes = requires(T&& text) {
    // The calls in one requires body are joined by "and": a single one that does not compile makes
    // the whole concept false.
    trim(std::forward<T>(text));
    first_line(std::forward<T>(text));
    split(std::forward<T>(text), ',');
    split_words(std::forward<T>(text), is_ascii_space);
    split_ascii_white_space(std::forward<T>(text));
    truncate_utf8(std::forward<T>(text), 3);
    first_utf8_chars(std::forward<T>(text), 3);
    unicode_words(std::forward<T>(text));
    unicode_token_pieces(std::forward<T>(text), "-");
};
// The same calls joined by "or", true as soon as one compiles. The refusals below need this form,
// because !EveryViewHelperTakes would already hold if one helper refused the temporary and the
// rest took it.
template <class T>
concept AnyViewHelperTakes = requires(T&& text) { trim(std::forward<T>(text)); } ||
                             requires(T&& text) { first_line(std::forward<T>(text)); } ||
                             requires(T&& text) { split(std::forward<T>(text), ','); } ||
                             requires(T&& text) { split_words(std::forward<T>(text), is_ascii_space); } ||
                             requires(T&& text) { split_ascii_white_space(std::forward<T>(text)); } ||
                             requires(T&& text) { truncate_utf8(std::forward<T>(text), 3); } ||
                             requires(T&& text) { first_utf8_chars(std::forward<T>(text), 3); } ||
                             requires(T&& text) { unicode_words(std::forward<T>(text)); } ||
                             requires(T&& text) { unicode_token_pieces(std::forward<T>(text), "-"); };

// A view into a temporary string dangles once the statement ends: the
// compiler refuses it, and takes everything that outlives the call.
static_assert(!AnyViewHelperTakes<std::string>);
// A const temporary does not bind to std::string&&, so an overload deleted for that type alone
// would let it through; it needs its own check.
static_assert(!AnyViewHelperTakes<const std::string>);
static_assert(EveryViewHelperTakes<std::string&>);
static_assert(EveryViewHelperTakes<const std::string&>);
// A temporary view is fine: only the view object goes away, not the characters it points at.
static_assert(EveryViewHelperTakes<std::string_view>);
static_assert(EveryViewHelperTakes<const char*>);
// The type of a three-letter literal, whose closing null is the fourth char.
static_assert(EveryViewHelperTakes<const char (&)[4]>);

TEST(Text, SplitKeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split("a,,b", ','), (V{"a", "", "b"}));
    // n separators give n + 1 pieces, so empty text yields one empty piece and not an empty list.
    EXPECT_EQ(split("", ','), (V{""}));
    EXPECT_EQ(split(",x,", ','), (V{"", "x", ""}));
}

TEST(Text, SplitOnWhiteSpaceDropsEveryRunOfIt) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_ascii_white_space(" \tS 12\n\v 0x1f\r\f"), (V{"S", "12", "0x1f"}));
    // Unlike split, which gives one empty piece for empty text, this yields no piece at all when
    // there is no word.
    EXPECT_EQ(split_ascii_white_space(" \t\n"), V{});
    EXPECT_EQ(split_ascii_white_space("one"), (V{"one"}));
    // The literal is broken before b because a hex escape swallows every hex digit that follows:
    // unbroken, A0b would be read as one escape.
    EXPECT_EQ(split_ascii_white_space("a\xC2\xA0" "b"), (V{"a\xC2\xA0" "b"}));  // a no-break space is not ASCII white space
}

TEST(Text, ControlCharactersCannotForgeLines) {
    struct Case {
        std::string in;
        std::string replaced;
        std::string removed;
    };
    // The length 3 keeps the null inside the text, where building from the bare literal would stop
    // at it. U+0085 takes two bytes but becomes one space. U+2028 separates lines yet is not a
    // control character, so it stays.
    const Case cases[] = {
        {"a\nb\rc", "a b c", "abc"},
        {std::string("x\0y", 3), "x y", "xy"},
        {"tab\there\x7F", "tab here ", "tabhere"},
        {"nel\xC2\x85" "end", "nel end", "nelend"},                          // U+0085 next line
        {"\xC2\xA0\xC3\xA9\xE2\x80\xA8", "\xC2\xA0\xC3\xA9\xE2\x80\xA8", "\xC2\xA0\xC3\xA9\xE2\x80\xA8"},
        {"\xC2", "\xC2", "\xC2"},  // a cut-off lead byte is left alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replaced);
        EXPECT_EQ(replace_control_chars(c.in), c.replaced);
        EXPECT_EQ(remove_control_chars(c.in), c.removed);
    }
    EXPECT_EQ(replace_control_chars("a\nb", '?'), "a?b");
}

TEST(Text, TruncateUtf8CutsOnCharacterBoundaries) {
    const std::string e_acute = "\xC3\xA9";      // 2 bytes
    const std::string euro = "\xE2\x82\xAC";     // 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit counts bytes, not characters. Two euro signs take 6 bytes, so a limit of 5 falls
    // inside the second and the cut moves back to 3. With a limit of 3 the 4-byte emoji does not
    // fit and nothing is left.
    const Case cases[] = {
        {"hello", 10, "hello"},
        {"hello", 3, "hel"},
        {"a" + e_acute, 2, "a"},
        {"a" + e_acute, 3, "a" + e_acute},
        {euro + euro, 5, euro},
        {emoji, 3, ""},
        {"ab" + emoji, 5, "ab"},
        {"ab" + emoji + "c", 6, "ab" + emoji},
        {"ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80"},  // stray continuation bytes: cut at the limit
        {"x", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        EXPECT_EQ(truncate_utf8(c.text, c.max), c.expected);
    }
}

TEST(Text, Utf8LossyReplacesEachInvalidSubpart) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    // E2 82 is a good start that was cut short and counts as one subpart. ED cannot be followed by
    // A0, so in ED A0 80 each byte is invalid by itself and three replacements come out.
    const Case cases[] = {
        {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xFF", r},
        {"a\xC3", "a" + r},                  // cut-off sequence at the end
        {"\xE2\x82" "b", r + "b"},           // one U+FFFD for the whole truncated sequence
        {"\xC0\xAF", r + r},                 // overlong form
        {"\xED\xA0\x80", r + r + r},         // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\x80\x80", r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        // Valid text is exactly what the lossy reading leaves unchanged.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
    EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Text, AppendUtf8WritesOneToFourBytes) {
    struct Case {
        char32_t cp;
        std::string bytes;
    };
    // The rows sit on the edges where the length changes: 7F and 80, 7FF and 800, then 10000 as
    // the first code point of four bytes and 10FFFF as the last of all.
    const Case cases[] = {
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // The leading x shows that the bytes are added behind what the string already holds.
        std::string out = "x";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes) << static_cast<std::uint32_t>(c.cp);
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

TEST(Text, ParseU64Saturating) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // Overflow is not an error: 2^64 - 1 fits exactly and 2^64 gives the same value, so a caller
    // cannot tell the two apart. Signs, blanks, trailing letters and empty text give no value.
    const Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", kMax},
        {"18446744073709551616", kMax},
        {"99999999999999999999999999", kMax},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_u64_saturating(c.text), c.value);
    }
}

TEST(Text, SaturatingCastClampsInsteadOfWrapping) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturating_cast<std::uint64_t>(-1.5), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(-0.5), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(3.99), 3u);
    // As a double this is exactly 2^64, one past the largest value, where a plain cast would be
    // undefined.
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint64_t>(kInf), std::numeric_limits<std::uint64_t>::max());
    // NaN compares false with either bound, so limits alone do not catch it; it has to come out as
    // 0.
    EXPECT_EQ(saturating_cast<std::uint64_t>(std::nan("")), 0u);
    EXPECT_EQ(saturating_cast<std::int64_t>(-kInf), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::int64_t>(-2.7), -2);
    EXPECT_EQ(saturating_cast<std::int32_t>(-2147483648.9), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturating_cast<std::uint8_t>(300), 255);
    EXPECT_EQ(saturating_cast<std::uint32_t>(std::int64_t{-7}), 0u);
    EXPECT_EQ(saturating_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::int16_t>(std::int64_t{-40000}), -32768);
    // A finite value that is too large becomes the largest finite float, whereas an infinity stays
    // infinite.
    EXPECT_EQ(saturating_cast<float>(1e300), std::numeric_limits<float>::max());
    EXPECT_EQ(saturating_cast<float>(-kInf), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(saturating_cast<double>(std::uint64_t{5}), 5.0);
}

TEST(Text, PercentEncodeKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    // A space becomes %20 and a plus sign %2B, so the form style of writing a space as + cannot be
    // confused with a real plus.
    EXPECT_EQ(percent_encode("a b/c?d=e&f+%"), "a%20b%2Fc%3Fd%3De%26f%2B%25");
    // Encoding goes byte by byte and does not ask for valid UTF-8: a lone FF becomes %FF.
    EXPECT_EQ(percent_encode("\xC3\xA9\xFF"), "%C3%A9%FF");
    EXPECT_EQ(percent_encode(std::string("\0\n", 2)), "%00%0A");
}

}  // namespace
}  // namespace telvoro
