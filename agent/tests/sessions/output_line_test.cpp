// A holder's output frame read narrowly: the shape it matches, and its text
// taken exactly as a full JSON parser takes it, or refused where that parser
// may be asked instead.

#include "sessions/output_line.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace telvoro {
namespace {

TEST(OutputLine, OnlyTheUsualShapeMatches) {
    struct Case {
        std::string line;
        std::optional<std::uint64_t> seq;
        std::string data;
    };
    const std::vector<Case> cases = {
        {R"({"data":"ab\"c","seq":7,"type":"output"})", 7, R"(ab\"c)"},
        {R"({"data":"","seq":0,"type":"output"})", 0, ""},
        {R"({"data":"x","seq":9223372036854775807,"type":"output"})", 9223372036854775807u, "x"},
        // Anything else is parsed whole.
        {R"({"data":"x","seq":9223372036854775808,"type":"output"})", std::nullopt, ""},
        {R"({"data":"x","seq":01,"type":"output"})", std::nullopt, ""},
        {R"({"data":"x","seq":-1,"type":"output"})", std::nullopt, ""},
        {R"({"data":"x","seq":1.5,"type":"output"})", std::nullopt, ""},
        {R"({"data":"x","seq":"1","type":"output"})", std::nullopt, ""},
        {R"({"type":"output","seq":1,"data":"x"})", std::nullopt, ""},
        {R"({"data":"x","seq":1,"type":"size"})", std::nullopt, ""},
        {R"( {"data":"x","seq":1,"type":"output"})", std::nullopt, ""},
        {R"({"data":","seq":1,"type":"output"})", std::nullopt, ""},
        {R"({"data":"x","seq":,"type":"output"})", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto matched = match_output_line(c.line);
        ASSERT_EQ(matched.has_value(), c.seq.has_value());
        if (!matched) continue;
        EXPECT_EQ(matched->seq, *c.seq);
        EXPECT_EQ(matched->data, c.data);
    }
}

// What the full parser makes of "<body>" as a JSON string: its text, or none.
std::optional<std::string> parsed(const std::string& body) {
    const auto value = nlohmann::json::parse("\"" + body + "\"", nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value.get<std::string>();
}

// Taken: exactly the parser's text. Refused: the parser is asked instead, so
// a refusal is fine where the parser takes it too, as long as it is rare; it
// never happens for what the parser takes in these cases.
void expect_as_parsed(const std::string& body) {
    std::string text = "kept:";
    const bool taken = decode_json_text(body, &text);
    const auto expected = parsed(body);
    ASSERT_EQ(taken, expected.has_value()) << ::testing::PrintToString(body);
    if (taken) {
        EXPECT_EQ(text, "kept:" + *expected) << ::testing::PrintToString(body);
    }
    EXPECT_EQ(decode_json_text(body, nullptr), taken) << ::testing::PrintToString(body);
}

TEST(OutputLine, TextIsTakenAsTheFullParserTakesIt) {
    const std::vector<std::string> bodies = {
        "",
        "plain text",
        R"(\u001b[2J\u001b[H)",
        R"(\"\\\/\b\f\n\r\t)",
        R"(\u00e9\u20AC\ud83d\ude00)",
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
        R"(\u0000)",
        "\x7f",
        // Refused by both.
        "a\"b",
        "tab\there",
        "\\",
        R"(\x)",
        R"(\u12)",
        R"(\u12g4)",
        R"(\ud83d)",
        R"(\ud83dx)",
        R"(\ud83d\u0041)",
        R"(\ude00)",
        "\xc0\xaf",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xe2\x82",
        "\x80",
        "\xff",
    };
    for (const std::string& body : bodies) expect_as_parsed(body);
}

// Many bodies made of the pieces that matter, against the parser.
TEST(OutputLine, TextIsTakenAsTheFullParserTakesItForMixedPieces) {
    const std::vector<std::string> pieces = {
        "a", " ", "\"", "\\", "\\\\", "\\\"", "\\n", "\\u", "\\u00", "1b", "d83d", "\\ud83d", "\\ude00", "dc00",
        "\x01", "\x1f", "\x7f", "\xc3", "\xa9", "\xe2\x82", "\xac", "\xf0\x9f\x98", "\x80", "\xed\xa0\x80", "\xff",
    };
    std::mt19937 random(64);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 8);
    for (int n = 0; n < 20000; ++n) {
        std::string body;
        for (int k = length(random); k > 0; --k) body += pieces[pick(random)];
        expect_as_parsed(body);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace telvoro
