// Taking a few members of a JSON document: what is kept is what a whole
// tree would have held at those paths, nothing else, from text or a file.

#include "base/json_pick.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

// One row of the table. No value in picked means the whole pick must fail, which is different from
// "{}", a good document that held nothing wanted.
struct PickCase {
    const char* name;
    std::string text;
    std::vector<JsonPath> paths;
    std::optional<std::string> picked;  // compact JSON, or none
};

TEST(JsonPick, KeepsOnlyTheWantedMembersAsAWholeTreeWouldHoldThem) {
    // A path made of names alone keeps only a scalar: an object or array found there is dropped.
    const std::vector<JsonPath> email = {{"tokens", "id_token"}, {"key"}};
    // The same two paths, but "key" may also be an object or array. It keeps one level, with null
    // standing for each container inside it, so that the positions of array items hold.
    const std::vector<JsonPath> items = {{"tokens", "id_token"}, JsonPath({"key"}, JsonKeep::Items)};
    // The rows fix these rules. The last of several equal names wins, even if it is then dropped,
    // so "one" followed by [""] leaves nothing. Bounds are inclusive: with a bound of 3, "fiv"
    // stays and "four" goes. A "*" matches the items of an array, never a member of an object.
    // Broken text fails the pick even inside a member nobody wants, yet 100000 nested arrays there
    // are skipped and "key" is still found. 1e400 is too large for a double and prints as null.
    const PickCase cases[] = {
        {"nested and top members", R"({"a":1,"tokens":{"x":[1,{}],"id_token":"t"},"key":"k","more":{"key":2}})", email,
         R"({"key":"k","tokens":{"id_token":"t"}})"},
        {"nothing wanted there", R"({"a":[{},{}],"b":{"c":{}}})", email, "{}"},
        {"a later member replaces an earlier one", R"({"key":"one","key":"two"})", email, R"({"key":"two"})"},
        {"a later member on the way replaces what it held", R"({"tokens":{"id_token":"t"},"tokens":"gone"})", email,
         R"({"tokens":{}})"},
        {"a wanted object or array keeps one level", R"({"key":[1,"2",[3],{"x":4},null]})", items,
         R"({"key":[1,"2",null,null,null]})"},
        {"a wanted object keeps its scalars", R"({"key":{"a":1,"b":{"c":2}}})", items, R"({"key":{"a":1,"b":null}})"},
        {"a container where a scalar is wanted is dropped", R"({"key":"one","key":[""],"tokens":{"id_token":{}}})",
         email, "{}"},
        {"a text past its bound is dropped", R"({"key":"four","key2":"fiv"})",
         {JsonPath({"key"}, JsonKeep::Scalar, 3), JsonPath({"key2"}, JsonKeep::Scalar, 3)}, R"({"key2":"fiv"})"},
        {"items past their bound are dropped", R"({"key":["a","b"],"key2":[1]})",
         {JsonPath({"key"}, JsonKeep::Items, 30), JsonPath({"key2"}, JsonKeep::Items, 30)}, R"({"key2":[1]})"},
        {"a member on the way that is no object", R"({"tokens":["id_token"]})", email, "{}"},
        {"each item of an array, those holding nothing wanted left out",
         R"({"m":{"c":[{"type":"text","text":"a"},{},"s",[1],{"x":1},{"type":"tool"}]}})",
         {{"m", "c", "*", "type"}, {"m", "c", "*", "text"}}, R"({"m":{"c":[{"text":"a","type":"text"},{"type":"tool"}]}})"},
        {"a text where items may stand", R"({"m":{"c":"hello"}})", {{"m", "c"}, {"m", "c", "*", "text"}},
         R"({"m":{"c":"hello"}})"},
        {"items where a text may stand", R"({"m":{"c":[{"text":"a"}]}})", {{"m", "c"}, {"m", "c", "*", "text"}},
         R"({"m":{"c":[{"text":"a"}]}})"},
        {"items within items", R"({"c":[{"content":[{"text":"x"},{"y":1}]},{"content":"t"}]})",
         {{"c", "*", "content", "*", "text"}}, R"({"c":[{"content":[{"text":"x"}]}]})"},
        {"a member named like every item", R"({"c":{"*":1}})", {{"c", "*"}}, "{}"},
        {"every item", R"({"hours":[7,"19",[8,[9]],{}]})", {JsonPath({"hours", "*"}, JsonKeep::Items)},
         R"({"hours":[7,"19",[8,null],{}]})"},
        {"every scalar item", R"({"hours":[7,"19",[8,[9]],{}]})", {{"hours", "*"}}, R"({"hours":[7,"19"]})"},
        {"a deep root array", std::string(100000, '[') + std::string(100000, ']'), email, std::nullopt},
        {"deep nesting inside a member", R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"key":1})",
         email, R"({"key":1})"},
        {"texts, escapes and numbers as the full parser reads them",
         R"( { "key" : ["a\u00e9\ud83d\ude00\n\"\/", -0, 18446744073709551615, -9223372036854775808,
                        1e400, -1.5E+3, true, false, null] } )",
         items, R"({"key":["aé😀\n\"/",0,18446744073709551615,-9223372036854775808,null,-1500.0,true,false,null]})"},
        {"a lone surrogate", R"({"key":"\udc00"})", email, std::nullopt},
        {"a control character in a text", "{\"key\":\"a\tb\"}", email, std::nullopt},
        {"a leading zero", R"({"key":01})", email, std::nullopt},
        {"a bare fraction", R"({"key":1.})", email, std::nullopt},
        {"a broken literal", R"({"key":tru})", email, std::nullopt},
        {"a trailing comma", R"({"key":1,})", email, std::nullopt},
        {"invalid UTF-8 where nothing is kept", "{\"x\":\"\xff\",\"key\":1}", email, std::nullopt},
        {"a root array", R"([{"key":1}])", email, std::nullopt},
        {"a root text", R"("key")", email, std::nullopt},
        {"not JSON", R"({"key":1)", email, std::nullopt},
        {"text after the document", R"({"key":1} x)", email, std::nullopt},
        {"empty", "", email, std::nullopt},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picked = pick_json_members(c.text, c.paths);
        // Must hold before the expected text is dereferenced below, so a mismatch ends the test
        // here.
        ASSERT_EQ(picked.has_value(), c.picked.has_value());
        if (picked) {
            // Compares printed text, in which members stand in name order, not in the order of the
            // document.
            EXPECT_EQ(picked->dump(), *c.picked);
        }
    }
}

TEST(JsonPick, CountsWhatItDrops) {
    // Starts at a value no case gives, so the pick has to set the count and not add to it or leave
    // it alone.
    std::size_t dropped = 99;
    const auto picked = pick_json_members(R"({"a":[1],"b":{"c":2},"d":"x","e":[[]]})", {{"a"}, {"b"}, {"d"}, {"z"}},
                                          {.dropped = &dropped});
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->dump(), R"({"d":"x"})");
    // "a" and "b" are wanted but hold containers. "e" is not wanted and "z" is not there, so
    // neither counts as dropped.
    EXPECT_EQ(dropped, 2u);
}

// The paths in wanted start at each item, not at the root, so the outer "type" is not given. Items
// holding nothing wanted are passed over without ending the loop. An array named twice gives the
// items of both, unlike a pick, where the later one replaces the earlier.
TEST(JsonPick, AnArraysItemsComeOneAtATimeInOrder) {
    const std::vector<JsonPath> wanted = {{"type"}, {"text"}};
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> items;  // compact JSON of each item given
        bool failed;
    };
    const Case cases[] = {
        {"items with and without what is wanted",
         R"({"type":"x","m":{"c":[{"type":"text","text":"a"},{},"s",[1],{"text":[2]},{"type":"t","more":{"text":1}}]}})",
         {R"({"text":"a","type":"text"})", R"({"type":"t"})"}, false},
        {"the array named twice", R"({"m":{"c":[{"text":"1"}]},"m":{"c":[{"text":"2"}]}})",
         {R"({"text":"1"})", R"({"text":"2"})"}, false},
        {"no array there", R"({"m":{"c":"text"}})", {}, false},
        {"items before the document breaks", R"({"m":{"c":[{"text":"1"},{"text":)", {R"({"text":"1"})"}, true},
        {"a root array", R"([{"text":"1"}])", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonItemPicker picker(c.text, {"m", "c"}, wanted);
        std::vector<std::string> got;
        while (const auto item = picker.next()) got.push_back(item->dump());
        EXPECT_EQ(got, c.items);
        // The end of the items and a broken document both make next() return nothing, and only
        // failed() tells them apart. Items given before the break have already been handed out, so
        // a caller has to ask once the loop is over.
        EXPECT_EQ(picker.failed(), c.failed);
        // Asking again after the end must give nothing, not start over.
        EXPECT_FALSE(picker.next());
    }
}

TEST(JsonPick, InvalidUtf8IsReplacedOnlyWhenAskedAndACharacterSplitBetweenStepsStaysWhole) {
    // E9 opens a three-byte UTF-8 sequence, but a quote follows it. Only the one byte may be
    // replaced: taking the quote along would leave the text without its end.
    const std::string bad = "{\"key\":\"caf\xe9\"}";
    EXPECT_FALSE(pick_json_members(bad, {{"key"}}));
    EXPECT_EQ(pick_json_members(bad, {{"key"}}, {.lossy_utf8 = true})->at("key"), "caf\xef\xbf\xbd");

    // "é" (two bytes) and "€" (three) standing across the 64 KiB step.
    for (const std::string ch : {"\xc3\xa9", "\xe2\x82\xac"}) {
        // The names and punctuation before the character take 8 and 9 bytes, hence the 17. One
        // more byte less puts its first byte at offset 65535, the last of the first step, and the
        // rest in the next.
        std::string text = R"({"pad":")" + std::string(65536 - 17 - 1, 'p') + R"(","key":")";
        text += ch + "\"}";
        // Guards the arithmetic above: if the character no longer crossed the step, the test would
        // pass without testing anything.
        ASSERT_LT(text.find(ch), 65536u);
        ASSERT_GT(text.find(ch) + ch.size(), 65536u);
        EXPECT_EQ(pick_json_members(text, {{"key"}}, {.lossy_utf8 = true})->at("key"), ch);
    }
}

TEST(JsonPick, ALoneSurrogateIsReplacedWhereInvalidTextIsAndALeadingByteOrderMarkIsSkipped) {
    struct Case {
        const char* text;
        std::optional<std::string> strict;  // the key's text without replacing, none when no JSON
        std::string lossy;
    };
    const Case cases[] = {
        {R"({"key":"a\ud83d"})", std::nullopt, "a\xef\xbf\xbd"},
        {R"({"key":"\ude00b"})", std::nullopt, "\xef\xbf\xbd" "b"},
        {R"({"key":"\ud83d\n"})", std::nullopt, "\xef\xbf\xbd\n"},
        {R"({"key":"\ud83d\u0041"})", std::nullopt, "\xef\xbf\xbd" "A"},
        {R"({"key":"\ud83d\ud83d\ude00"})", std::nullopt, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {R"({"key":"\ud83d\ude00"})", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xef\xbb\xbf{\"key\":\"v\"}", "v", "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto strict = pick_json_members(c.text, {{"key"}});
        // Folds a failed pick and the text of a good one into one optional, so a single comparison
        // covers both outcomes.
        EXPECT_EQ(strict ? std::optional(strict->at("key").get<std::string>()) : std::nullopt, c.strict);
        const auto lossy = pick_json_members(c.text, {{"key"}}, {.lossy_utf8 = true});
        ASSERT_TRUE(lossy);
        EXPECT_EQ(lossy->at("key"), c.lossy);
    }
    // Only at the start: a mark further on is no JSON.
    EXPECT_FALSE(pick_json_members(" \xef\xbb\xbf{}", {{"key"}}, {.lossy_utf8 = true}));
}

TEST(JsonPick, AFileIsReadUpToItsCap) {
    testing::TempDir dir("json-pick");
    const std::string text = R"({"key":"value"})";
    testing::put(dir / "file.json", text);
    // The cap is inclusive: the 15 bytes are read with a cap of 15, and with 14 the pick gives
    // nothing at all.
    for (const auto& [cap, read] : {std::pair{text.size(), true}, std::pair{text.size() - 1, false}}) {
        // Opened anew for each cap, so that each pick starts with the file offset at 0.
        const UniqueFd fd(::open((dir / "file.json").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const auto picked = pick_json_members(fd.get(), cap, {{"key"}});
        ASSERT_EQ(picked.has_value(), read) << cap;
        if (read) {
            EXPECT_EQ(picked->at("key"), "value");
        }
    }
}

}  // namespace
}  // namespace telvoro
