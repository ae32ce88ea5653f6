#include "base/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/text.h"

namespace telvoro {
namespace {

OrderedJson sample_record() {
    OrderedJson v = OrderedJson::object();
    v["zeta"] = 1;
    v["alpha"] = OrderedJson::array({1, "two", nullptr});
    v["empty_object"] = OrderedJson::object();
    v["empty_array"] = OrderedJson::array();
    v["nested"] = OrderedJson::object();
    v["nested"]["y"] = true;
    v["nested"]["b"] = 1.5;
    return v;
}

TEST(JsonWrite, ShapesOfTheThreeForms) {
    const OrderedJson v = sample_record();
    EXPECT_EQ(to_compact_json(v),
              R"({"zeta":1,"alpha":[1,"two",null],"empty_object":{},"empty_array":[],)"
              R"("nested":{"y":true,"b":1.5}})");
    EXPECT_EQ(to_wire_json(v),
              R"({"alpha":[1,"two",null],"empty_array":[],"empty_object":{},)"
              R"("nested":{"b":1.5,"y":true},"zeta":1})");
    EXPECT_EQ(to_pretty_json(v),
              "{\n"
              "  \"zeta\": 1,\n"
              "  \"alpha\": [\n"
              "    1,\n"
              "    \"two\",\n"
              "    null\n"
              "  ],\n"
              "  \"empty_object\": {},\n"
              "  \"empty_array\": [],\n"
              "  \"nested\": {\n"
              "    \"y\": true,\n"
              "    \"b\": 1.5\n"
              "  }\n"
              "}");
}

TEST(JsonWrite, EmptyContainersAtTheTop) {
    EXPECT_EQ(to_pretty_json(OrderedJson::object()), "{}");
    EXPECT_EQ(to_pretty_json(Json::array()), "[]");
    EXPECT_EQ(to_wire_json(Json::object()), "{}");
}

TEST(JsonWrite, WireKeysSortInByteOrderInsideArraysToo) {
    OrderedJson inner = OrderedJson::object();
    inner["\xC3\xA9"] = 1;  // é sorts after every ASCII key
    inner["z"] = 2;
    inner["B"] = 3;
    OrderedJson v = OrderedJson::object();
    v["list"] = OrderedJson::array({inner});
    EXPECT_EQ(to_wire_json(v), "{\"list\":[{\"B\":3,\"z\":2,\"\xC3\xA9\":1}]}");
}

TEST(JsonWrite, NumberKindsSurviveTheWireForm) {
    OrderedJson v = OrderedJson::object();
    v["neg"] = std::int64_t{-5};
    v["big"] = std::numeric_limits<std::uint64_t>::max();
    v["one"] = 1.0;
    v["tenth"] = 0.1;
    v["large"] = 1e20;
    EXPECT_EQ(to_wire_json(v),
              R"({"big":18446744073709551615,"large":1e+20,"neg":-5,"one":1.0,"tenth":0.1})");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
    const std::string bad = "a\xFF" "b\xC3";
    const std::string expected = "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"";
    EXPECT_EQ(to_wire_json(Json(bad)), expected);
    EXPECT_EQ(to_compact_json(OrderedJson(bad)), expected);
    EXPECT_EQ(to_pretty_json(OrderedJson(bad)), expected);
    // Keys too, and valid non-ASCII text stays as it is.
    Json keyed = Json::object();
    keyed[bad] = "\xC3\xA9";
    EXPECT_EQ(to_wire_json(keyed), "{" + expected + ":\"\xC3\xA9\"}");
}

TEST(JsonWrite, NonFiniteNumbersAreNull) {
    OrderedJson v = OrderedJson::array({std::nan(""), std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity()});
    EXPECT_EQ(to_compact_json(v), "[null,null,null]");
    EXPECT_EQ(to_wire_json(v), "[null,null,null]");
}

TEST(JsonWrite, SinglePrecisionReadings) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        const char* widened;
        const char* shortest;
    };
    const Case cases[] = {
        {0.1f, "0.10000000149011612", "0.1"},
        {12.3f, "12.300000190734863", "12.3"},
        {90.0f, "90.0", "90.0"},
        {-0.5f, "-0.5", "-0.5"},
        {1e20f, "1.0000000200408773e+20", "1e+20"},
        {std::nanf(""), "null", "null"},
        {kInf, "null", "null"},
        {-kInf, "null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortest);
        EXPECT_EQ(to_compact_json(json_f32(c.value)), c.widened);
        EXPECT_EQ(to_compact_json(json_f32_shortest(c.value)), c.shortest);
    }
}

// The member found would be freed with a temporary object at the statement's end.
template <class T>
concept MemberLookupTakes = requires(T&& object) { json_member(std::forward<T>(object), "key"); };
static_assert(!MemberLookupTakes<Json>);
static_assert(!MemberLookupTakes<const char*>);  // would go through a temporary Json
static_assert(MemberLookupTakes<const Json&>);
static_assert(MemberLookupTakes<Json&>);

TEST(JsonRead, AcceptsValuesAndKeepsOrderWhenAsked) {
    auto sorted = parse_json(R"( {"b":1,"a":[true,null,-2,3.5,"x"]} )");
    ASSERT_TRUE(sorted.has_value()) << sorted.error().message;
    EXPECT_EQ(to_wire_json(*sorted), R"({"a":[true,null,-2,3.5,"x"],"b":1})");

    auto ordered = parse_ordered_json(R"({"b":1,"a":{"z":1,"c":2}})");
    ASSERT_TRUE(ordered.has_value()) << ordered.error().message;
    EXPECT_EQ(to_compact_json(*ordered), R"({"b":1,"a":{"z":1,"c":2}})");

    auto scalar = parse_json("  42\n");
    ASSERT_TRUE(scalar.has_value());
    EXPECT_EQ(*scalar, Json(42));
}

TEST(JsonRead, MalformedTextGivesAnErrorWithItsPlace) {
    const char* cases[] = {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"a\xFF\"", "{\"a\":1}}", "nul"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().message.find("line 1, column"), std::string::npos)
            << parsed.error().message;
        // Short, and without the raw text it failed on.
        EXPECT_EQ(parsed.error().message.find("[json.exception"), std::string::npos);
        EXPECT_EQ(parsed.error().message.find("last read"), std::string::npos);
    }
}

TEST(JsonRead, DuplicateKeysRejectedOnlyWhenAsked) {
    const JsonReadOptions strict{.reject_duplicate_keys = true};
    struct Case {
        const char* text;
        bool duplicate;
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", true},
        {R"({"x":{"k":1,"k":[]}})", true},
        {R"([{"a":1},{"a":2}])", false},         // the same key in two objects
        {R"({"a":{"a":1},"b":{"a":2}})", false},  // nested objects have their own keys
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto lenient = parse_json(c.text);
        ASSERT_TRUE(lenient.has_value());
        auto checked = parse_json(c.text, strict);
        auto checked_ordered = parse_ordered_json(c.text, strict);
        EXPECT_EQ(checked.has_value(), !c.duplicate);
        EXPECT_EQ(checked_ordered.has_value(), !c.duplicate);
        if (c.duplicate) {
            EXPECT_EQ(checked.error().message.rfind("duplicate key \"", 0), 0u)
                << checked.error().message;
        }
    }
    // Without the check the last value wins.
    EXPECT_EQ(to_wire_json(*parse_json(R"({"a":1,"a":2})")), R"({"a":2})");
}

TEST(JsonRead, TrailingTextRejectedUnlessAllowed) {
    const JsonReadOptions allow{.allow_trailing_text = true};
    EXPECT_TRUE(parse_json("{} \n\t ").has_value());
    EXPECT_FALSE(parse_json("{} x").has_value());
    EXPECT_FALSE(parse_json("[1] [2]").has_value());
    auto first = parse_json("[1] [2]", allow);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(to_wire_json(*first), "[1]");
    EXPECT_TRUE(parse_ordered_json("{\"a\":1}garbage", allow).has_value());
}

TEST(JsonRead, NestingBeyondTheLimitIsRefused) {
    auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nest(128)).has_value());
    auto deep = parse_json(nest(129));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels");
    // Far deeper input must fail cleanly, not exhaust the stack.
    EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).has_value());
    EXPECT_TRUE(parse_json(nest(300), JsonReadOptions{.max_depth = 300}).has_value());
}

TEST(JsonWrite, StringsAppendedAsTextMatchTheWrittenTree) {
    std::string every_ascii;
    for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
    for (const std::string& text : {std::string(), every_ascii, std::string("a\0b", 3),
                                    std::string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \"q\" \\")}) {
        std::string out = "x";
        append_json_string(out, text);
        EXPECT_EQ(out, "x" + to_wire_json(Json(text))) << to_wire_json(Json(text));
    }
    std::string lossy;
    append_json_string(lossy, "a\xFF");
    EXPECT_EQ(lossy, to_wire_json(Json(utf8_lossy("a\xFF"))));
}

}  // namespace
}  // namespace telvoro
