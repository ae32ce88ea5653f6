// The result page and the automation's text helpers.

#include "automation/delivery/result_page.h"

#include <string>

#include <gtest/gtest.h>

#include "base/terminal_text.h"
#include "base/json.h"

namespace telvoro {
namespace {

// The id is fixed; the tests vary only the name, which serves as heading when a document has no
// title, and the prompt, which counts when the language is guessed.
Json automation(const std::string& name, const std::string& prompt = "") {
    return Json{{"id", "a-000001"}, {"name", name}, {"prompt", prompt}};
}

// A null error means the run has none, and a null end time leaves the footer without a time to
// fall back on. The default end time is the one that the expected footers spell out.
Json run(const std::string& status, Json error = nullptr, Json ended = "2024-05-01T07:30:12Z") {
    return Json{{"status", status}, {"endedAt", std::move(ended)}, {"error", std::move(error)}};
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(ResultPage, DoneRunWithValuesShowsFiguresAndFooter) {
    // The document's title has to win over the automation's name, "Oil price", in both the page
    // title and the heading. The value has three decimals to show the rounding: 155.657 becomes
    // 155.66.
    const Json doc = Json::parse(R"({"title": "Heating oil", "values": [{"label": "Price", "value": 155.657, "unit": "€"}]})");
    const std::string page = build_result_report(automation("Oil price"), run("done"), &doc);
    EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"));
    EXPECT_NE(page.find("<title>Heating oil</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Heating oil</h1>\n<div class=\"vals\">\n"
                        "<div class=\"val\"><div class=\"lbl\">Price</div><div class=\"num\">155.66"
                        "<span class=\"unit\">€</span></div></div>\n</div>\n"),
              std::string::npos)
        << page;
    // The document has no measuredAt, so the footer takes the run's end. The datetime attribute
    // keeps the full text while the visible time drops the seconds, 07:30:12Z becoming 07:30 UTC.
    EXPECT_TRUE(page.ends_with("<footer><time datetime=\"2024-05-01T07:30:12Z\">2024-05-01 07:30 UTC</time>"
                               "</footer>\n</main>\n</body></html>\n"))
        << page;
}

TEST(ResultPage, StatusPages) {
    struct Case {
        const char* what;
        Json run;
        Json doc;  // null: no document
        std::string expected;
    };
    // These runs have no figures to show, so the page falls back to a status line. A document's
    // false ok turns even a done run into a failed one, and its error is used. Error text is
    // trimmed, escaped and its inner line break turned into a br tag; an error that is not text is
    // shown as its JSON.
    const Case cases[] = {
        {"values without a usable label", run("done"),
         Json::parse(R"({"values": [{"label": "  "}, {"value": 3}, 7]})"),
         "<p class=\"status\"><span class=\"dot\"></span>Done</p>\n<footer>"},
        {"ok false on a done run", run("done"), Json::parse(R"({"ok": false, "error": "no price", "price": 3})"),
         "<p class=\"status bad\"><span class=\"dot\"></span>Failed</p>\n<p class=\"err\">no price</p>\n"},
        {"cancelled with a two-line error", run("cancelled", " stopped <by> user\nlater \n"), nullptr,
         "<p class=\"status bad\"><span class=\"dot\"></span>Cancelled</p>\n"
         "<p class=\"err\">stopped &lt;by&gt; user<br>later</p>\n"},
        {"timeout, error not text", run("timeout", Json{{"code", 7}}), nullptr,
         "Timed out</p>\n<p class=\"err\">{&quot;code&quot;:7}</p>\n"},
        {"done run keeps its error hidden", run("done", "ignored"), nullptr, "Done</p>\n<footer>"},
    };
    for (const Case& c : cases) {
        // The builder learns from a null pointer that there is no document, so a null case must
        // not be passed as the address of a null value.
        const std::string page =
            build_result_report(automation("Oil price"), c.run, c.doc.is_null() ? nullptr : &c.doc);
        EXPECT_NE(page.find(c.expected), std::string::npos) << c.what << "\n" << page;
        // No document here has a title, so the heading is the automation's name.
        EXPECT_NE(page.find("<h1>Oil price</h1>"), std::string::npos) << c.what;
    }
}

TEST(ResultPage, RowsFromTheDocumentsOwnMembersInKeyOrder) {
    // Without a values member the document's other members become the rows. They are shown by key,
    // so note precedes price although it is written last, while ok and url are left out.
    const Json doc = Json::parse(R"({"ok": true, "price": 12, "url": "https://x", "note": "checked"})");
    const std::string page = build_result_report(automation("Check the price"), run("done"), &doc);
    const auto note_row = page.find("<div class=\"lbl\">note</div><div class=\"num\">checked</div>");
    const auto price_row = page.find("<div class=\"lbl\">price</div><div class=\"num\">12</div>");
    ASSERT_NE(note_row, std::string::npos) << page;
    ASSERT_NE(price_row, std::string::npos) << page;
    EXPECT_LT(note_row, price_row);
    EXPECT_EQ(page.find("https://x"), std::string::npos);
    EXPECT_EQ(page.find(">ok<"), std::string::npos);
    // The note appears twice, once as a row and once as a paragraph after the figures.
    EXPECT_NE(page.find("</div>\n<p class=\"note\">checked</p>\n"), std::string::npos);
}

TEST(ResultPage, TableKeepsTwoHundredRows) {
    Json doc = Json::parse(R"({"values": [{"label": "n", "display": ""}], "table": {"columns": ["Name", 2]}})");
    // The text that is no row still uses up one of the 200 places and is drawn as an empty row.
    // The 250 real rows follow it, numbered 0 to 249.
    Json rows = Json::array({"not a row"});
    for (int i = 0; i < 250; ++i) rows.push_back(Json::array({"x", i}));
    doc["table"]["rows"] = rows;
    const std::string page = build_result_report(automation("T"), run("done"), &doc);
    EXPECT_NE(page.find("<div class=\"tbl\"><table>\n<tr><th>Name</th><th>2</th></tr>\n<tr></tr>\n"
                        "<tr><td>x</td><td class=\"n\">0</td></tr>\n"),
              std::string::npos)
        << page;
    EXPECT_EQ(count_of(page, "<tr>"), 201u);  // header and 200 rows
    // One place went to the empty row, so 199 numbered rows fit, 0 to 198, and 199 is the first
    // one cut.
    EXPECT_NE(page.find("<td class=\"n\">198</td>"), std::string::npos);
    EXPECT_EQ(page.find("<td class=\"n\">199</td>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"num\"></div>"), std::string::npos);  // an empty display is shown as given
}

TEST(ResultPage, Language) {
    struct Case {
        Json automation;
        Json doc;
        bool german;
    };
    // An ö in the name is enough for German; without one it takes two different German words. A
    // lang in the document overrides the guess either way, in upper or lower case and with a
    // region such as De-at, but one that is not text, like 3, is ignored.
    const Case cases[] = {
        {automation("Heizöl Preis"), nullptr, true},
        {automation("Check the price"), nullptr, false},
        {automation("Preis der Ware"), nullptr, true},
        {automation("Der Preis"), nullptr, true},  // lower-cased before the words are looked for
        {automation("Preis", "Check preis daily"), nullptr, false},  // one word, counted once
        {automation("Heizöl"), Json{{"lang", "EN"}}, false},
        {automation("Oil"), Json{{"lang", "De-at"}}, true},
        {automation("HEIZÖL"), Json{{"lang", 3}}, true},  // Unicode lower-casing
    };
    for (const Case& c : cases) {
        const Json* doc = c.doc.is_null() ? nullptr : &c.doc;
        EXPECT_EQ(result_page_is_german(c.automation, doc), c.german) << c.automation.dump() << c.doc.dump();
    }
    // The guess also has to reach the page: its lang attribute and the wording of each status
    // below, for which the name alone, without a document, decides.
    const std::string page = build_result_report(automation("Heizöl"), run("timeout"), nullptr);
    EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(page.find("Zeit abgelaufen"), std::string::npos);
    EXPECT_NE(build_result_report(automation("Heizöl"), run("done"), nullptr).find("Fertig"), std::string::npos);
    EXPECT_NE(build_result_report(automation("Heizöl"), run("failed"), nullptr).find("Fehlgeschlagen"),
              std::string::npos);
    EXPECT_NE(build_result_report(automation("Heizöl"), run("cancelled"), nullptr).find("Abgebrochen"),
              std::string::npos);
}

TEST(ResultPage, FooterTime) {
    const Json values = Json::array({Json{{"label", "a"}, {"value", 1}}});
    struct Case {
        Json measured;  // null: member absent
        Json ended;
        std::string footer;  // empty: no footer
    };
    // The measured time comes before the run's end and need not be a date: "yesterday" is printed
    // as it is. An empty one falls back to the end time. A time with an offset shows its own
    // clock, 07:30, without UTC, as it is not converted. With neither time there is no footer.
    const Case cases[] = {
        {"yesterday", "2024-05-01T07:30:12Z", "<time datetime=\"yesterday\">yesterday</time>"},
        {"", "2024-05-01T07:30:12Z", "<time datetime=\"2024-05-01T07:30:12Z\">2024-05-01 07:30 UTC</time>"},
        {"2024-05-01T07:30:12+02:00", nullptr, "<time datetime=\"2024-05-01T07:30:12+02:00\">2024-05-01 07:30</time>"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        Json doc{{"values", values}};
        // A null case leaves the member out instead of storing a null, so the builder sees a
        // document that never had a measured time.
        if (!c.measured.is_null()) doc["measuredAt"] = c.measured;
        const std::string page = build_result_report(automation("T"), run("done", nullptr, c.ended), &doc);
        if (c.footer.empty()) {
            EXPECT_EQ(page.find("<footer>"), std::string::npos) << page;
        } else {
            EXPECT_NE(page.find("<footer>" + c.footer + "</footer>\n"), std::string::npos) << page;
        }
    }
}

TEST(ResultPage, StyleSheet) {
    const std::string& sheet = result_style_sheet();
    // The dark colours are the default, and the light query sets the same variables again. Both
    // rules use the same selector, so the later one wins, and the query has to stay behind the
    // defaults.
    EXPECT_TRUE(sheet.starts_with(":root{--bg:#0E1011;--card:#17191B;--line:#262A2C;--fg:#F2F4F3;--muted:#8E9793;"
                                  "--ok:#3DDC84;--bad:#F0605D}@media (prefers-color-scheme:light){:root{--bg:#F3F5F4;"
                                  "--card:#FFFFFF;--line:#E2E6E4;--fg:#121514;--muted:#5F6864;--ok:#1E8E4E;"
                                  "--bad:#C62828}}*{box-sizing:border-box}html,body{"))
        << sheet;
    EXPECT_TRUE(sheet.ends_with(".bad .dot{background:var(--bad)}.err{margin:10px 0 0;font-size:15px;"
                                "overflow-wrap:anywhere}footer{margin-top:22px;padding-top:10px;border-top:1px "
                                "solid var(--line);font-size:12px;color:var(--muted)}"));
    // The sheet has to stay compact throughout, not just at the two ends compared above: no line
    // breaks, and no semicolon before a closing brace.
    EXPECT_EQ(sheet.find('\n'), std::string::npos);
    EXPECT_EQ(sheet.find(";}"), std::string::npos);
}

TEST(TextHelpers, DisplayResultValue) {
    // Fractions are rounded to two decimals and lose trailing zeros: 7.001 becomes 7.00 and then
    // 7, and -0.001 keeps its sign as -0. A plain 2.0 stays 2.0. The largest unsigned 64-bit
    // number must come out digit for digit, which a detour through double would spoil. Objects are
    // shown as compact JSON with sorted keys.
    const std::pair<const char*, const char*> cases[] = {
        {"2", "2"},          {"2.0", "2.0"},     {"2.50", "2.5"},  {"-0.001", "-0"},      {"3.14159", "3.14"},
        {"7.001", "7"},      {"true", "✓"},      {"false", "–"},   {"null", "–"},        {"[1,2]", "[1,2]"},
        {"\"text\"", "text"}, {"{\"b\":1,\"a\":[]}", "{\"a\":[],\"b\":1}"}, {"-12", "-12"},
        {"18446744073709551615", "18446744073709551615"},
    };
    for (const auto& [json, shown] : cases) {
        EXPECT_EQ(display_result_value(Json::parse(json)), shown) << json;
    }
}

TEST(TextHelpers, HtmlEscape) {
    // Both kinds of quotes are escaped too, so the result also fits inside an attribute. The
    // ampersands that the escaping itself adds must not be escaped again, and characters beyond
    // ASCII stay.
    EXPECT_EQ(html_escape("a&b<c>d\"e'f ü"), "a&amp;b&lt;c&gt;d&quot;e&#39;f ü");
}

TEST(TextHelpers, StripTerminalEscapes) {
    // The literal is split before the b because a hex escape takes in every hex digit that
    // follows, and b is one. The input has a carriage return, two colour sequences and a window
    // title ended by the bell character, which all have to go, while the line feed stays.
    const std::string in = "a\r\n\x1b[31mred\x1b[0m\x1b]0;title\x07" "b";
    EXPECT_EQ(strip_terminal_escapes(in), "a\nredb");
}

TEST(TextHelpers, KeepTextTail) {
    EXPECT_EQ(keep_text_tail(std::string(8192, 'x')), std::string(8192, 'x'));
    // 8193 bytes whose cut point falls inside a two-byte character.
    const std::string long_text = "a" + std::string("ü") + std::string(8191, 'y');
    // The last 8192 bytes begin at offset 2, on the second byte of the ü. That stray byte is
    // dropped to keep the text valid UTF-8, so the tail is one byte short of the limit.
    const std::string tail = keep_text_tail(long_text);
    EXPECT_EQ(tail, std::string(8191, 'y'));
    // Here three bytes precede the ü, so the cut at offset 3 falls right before it: the character
    // stays whole and the tail uses the full 2 + 8190 = 8192 bytes.
    const std::string aligned = "abc" + std::string("ü") + std::string(8190, 'z');
    EXPECT_EQ(keep_text_tail(aligned), "ü" + std::string(8190, 'z'));
}

}  // namespace
}  // namespace telvoro
