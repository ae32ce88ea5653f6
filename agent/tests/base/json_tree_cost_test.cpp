#include "base/json_tree_cost.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace telvoro {
namespace {

constexpr std::size_t kNoLimit = SIZE_MAX;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The count takes a text for JSON exactly when the reader does.
TEST(JsonTreeCost, FindsJsonWhereTheReaderDoes) {
    const std::vector<std::string> texts = {
        "", " ", "[]", " \t\n\r[ ] \n", "\xEF\xBB\xBF[]", "\xEF\xBB[]", "\xEF[]", "\xEF\xBB\xBF", "[] x", "[]]",
        "[{},x]", "[1,]", "[,1]", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{1:2}", "{\"a\":}", "[\"a\"\"b\"]", "1 2",
        std::string("[\0]", 3), "tru", "truex", "nul", "[true,false,null]", "{\"a\":{\"b\":[1,2,{\"c\":\"d\"}]}}",
        // Numbers, and those too large for a double.
        "0", "-0", "01", "-01", "-", "+1", "1.", ".5", "1e", "1e+", "1E-2", "1.5e-3", "-2.25E+10", "1e400",
        "-1e400", "1e-400", "0e999999999999", "18446744073709551615", "18446744073709551616",
        "-9223372036854775809", "1" + std::string(400, '0'), "0." + std::string(400, '0') + "1",
        "1" + std::string(300, '0') + "e-300", "0." + std::string(300, '0') + "1e700", "1.7976931348623157e308",
        "1.7976931348623159e308",
        // Strings: escapes, pairs of surrogates, UTF-8 as the reader takes it.
        "\"\\u00e9\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"",
        "\"\\u12\"", "\"\\uZZZZ\"", "\"\\x\"", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\x01\"", "\"\x7f\"", "\"abc",
        "\"\xc3\xa9\"", "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xed\x9f\xbf\"", "\"\xf4\x8f\xbf\xbf\"",
        "\"\xf4\x90\x80\x80\"", "\"\xe0\x80\xaf\"", "\"\xe0\xa0\x80\"", "\"\xf0\x8f\xbf\xbf\"", "\"\xf0\x90\x80\x80\"",
        "\"\xf5\x80\x80\x80\"", "\"\x80\"",
        // The reader's depth rule.
        nested(JsonReadOptions{}.max_depth), nested(JsonReadOptions{}.max_depth + 1)};
    for (const std::string& text : texts) {
        EXPECT_EQ(json_tree_cost(text, kNoLimit).valid, parse_json(text).has_value()) << "text: " << text;
    }
}

// Texts a byte or two away from JSON, as a peer's mistakes or crafts are.
TEST(JsonTreeCost, FindsJsonWhereTheReaderDoesInTextsChangedAtRandom) {
    const std::string seed =
        R"({"id":"a1","n":-12.5e3,"list":[1,2,{"k":"\u00e9\ud83d\ude00"},[],{}],"ok":true,"none":null,"t":"x\"y"})";
    const std::string bytes = "{}[]\",:0123456789.eE+-tfnul\\ \x80\xc3\xed\xf0";
    std::mt19937 random(1177);
    int valid = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seed;
        for (int change = 1 + static_cast<int>(random() % 3); change > 0; --change) {
            const std::size_t at = random() % (text.size() + 1);
            const char byte = bytes[random() % bytes.size()];
            switch (random() % 3) {
                case 0: text.insert(at, 1, byte); break;
                case 1: if (at < text.size()) text.erase(at, 1); break;
                default: if (at < text.size()) text[at] = byte; break;
            }
        }
        const bool read = parse_json(text).has_value();
        valid += read ? 1 : 0;
        ASSERT_EQ(json_tree_cost(text, kNoLimit).valid, read) << "text: " << text;
    }
    EXPECT_GT(valid, 100);  // the changes left some texts JSON
}

TEST(JsonTreeCost, CountsWhatEachValueBecomesAndStopsPastTheMost) {
    struct Case {
        const char* text;
        std::size_t bytes;
    };
    // A value 32, a text 32 more and its bytes once read, an object or array
    // 48 more, a member 80 and its name's bytes.
    for (const Case& c : {Case{"[{},{}]", 240}, Case{R"({"ab":"c"})", 227}, Case{R"("\u00e9")", 66},
                          Case{"[1,true,null,-2.5]", 208}, Case{R"({"\ud83d\ude00":1})", 196}}) {
        const JsonTreeCost cost = json_tree_cost(c.text, kNoLimit);
        EXPECT_TRUE(cost.valid) << c.text;
        EXPECT_FALSE(cost.over) << c.text;
        EXPECT_EQ(cost.bytes, c.bytes) << c.text;
    }
    const JsonTreeCost stopped = json_tree_cost("[{},{},{}]", 100);
    EXPECT_FALSE(stopped.valid);
    EXPECT_TRUE(stopped.over);
    EXPECT_EQ(stopped.bytes, 160u);
}

}  // namespace
}  // namespace telvoro
