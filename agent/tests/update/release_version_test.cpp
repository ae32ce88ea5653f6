/*
 * Pins down which texts count as a release version and how two versions compare. Parsing yields
 * three numbers and a list of pre-release parts, or nothing when the text is malformed. Comparison
 * works on those parsed values, so the order tests parse both texts first.
 */
#include "update/release_version.h"

#include <gtest/gtest.h>

namespace telvoro {
namespace {

TEST(ReleaseVersion, Parses) {
    struct Case {
        std::string_view text;
        std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> numbers;
        std::vector<std::string> pre;
    };
    // White space around the text is accepted, but not inside it. The number 18446744073709551615
    // is the largest that fits 64 bits; one more must be refused, not wrapped to 0.
    const Case cases[] = {
        {"1.2.3", {{1, 2, 3}}, {}},
        {" 1.2.54\n", {{1, 2, 54}}, {}},
        {"01.002.3", {{1, 2, 3}}, {}},
        {"1.2.3+build.7", {{1, 2, 3}}, {}},
        {"1.2.3+", {{1, 2, 3}}, {}},
        {"1.2.3-rc.1", {{1, 2, 3}}, {"rc", "1"}},
        {"1.2.3-rc-1.x", {{1, 2, 3}}, {"rc-1", "x"}},
        {"1.2.3-rc.1+b-1..", {{1, 2, 3}}, {"rc", "1"}},  // nothing after "+" is checked
        {"18446744073709551615.0.0", {{18446744073709551615u, 0, 0}}, {}},
        {"18446744073709551616.0.0", std::nullopt, {}},
        {"1.2", std::nullopt, {}},
        {"1.2.3.4", std::nullopt, {}},
        {"v1.2.3", std::nullopt, {}},
        {"1.2.3-", std::nullopt, {}},
        {"1.2.3-rc..1", std::nullopt, {}},
        {"1.2.3-rc_1", std::nullopt, {}},
        {"1..3", std::nullopt, {}},
        {"1.2.+3", std::nullopt, {}},
        {"1.2. 3", std::nullopt, {}},
        {"", std::nullopt, {}},
        {"latest", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto parsed = parse_release_version(c.text);
        // Must stop the test on a mismatch, since the lines below dereference the expected
        // numbers.
        ASSERT_EQ(parsed.has_value(), c.numbers.has_value());
        if (!parsed) continue;
        EXPECT_EQ(std::tie(parsed->major, parsed->minor, parsed->patch), *c.numbers);
        EXPECT_EQ(parsed->pre, c.pre);
    }
}

// A pre-release sorts below its release, and a list that runs out first sorts lower. Numeric parts
// compare by value (2 before 10) and come before text, which compares by bytes (B before a).
TEST(ReleaseVersion, Order) {
    // Each pair in ascending order.
    const std::pair<std::string_view, std::string_view> ascending[] = {
        {"1.2.3-rc.1", "1.2.3"},         {"1.2.3-alpha", "1.2.3-alpha.1"}, {"1.2.3-2", "1.2.3-10"},
        {"1.2.3-10", "1.2.3-a"},         {"1.2.3-B", "1.2.3-a"},           {"1.9.9", "1.10.0"},
        {"1.2.54", "2.0.0-rc.1"},        {"1.2.3-alpha", "1.2.3-alphabet"}, {"0.9.99", "1.0.0"},
        {"1.2.3-1a", "1.2.3-99999999999999999999"},  // beyond 64 bits: not numeric, so by bytes
    };
    for (const auto& [low, high] : ascending) {
        SCOPED_TRACE(std::string(low) + " < " + std::string(high));
        const auto a = parse_release_version(low);
        const auto b = parse_release_version(high);
        ASSERT_TRUE(a && b);
        // Checking both directions catches a comparison that is not symmetric.
        EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less);
        EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater);
    }
    // Build text after the plus has no weight, and leading zeros vanish in numeric parts, so 01
    // equals 1.
    const std::pair<std::string_view, std::string_view> equal[] = {
        {"1.2.3+build.7", "1.2.3"}, {"01.2.3", "1.2.3"}, {"1.2.3-rc.01", "1.2.3-rc.1"}};
    for (const auto& [a, b] : equal) {
        EXPECT_EQ(compare_versions(*parse_release_version(a), *parse_release_version(b)), std::strong_ordering::equal)
            << a << " = " << b;
    }
}

}  // namespace
}  // namespace telvoro
