#pragma once
// The small self-contained page every finished run gets as "result.html": a
// card of figures built from the run's "result.json", or a status card when the
// run left nothing to show. Also the text helpers the automation uses to show
// values and tool output.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace telvoro {

inline constexpr std::size_t kKeptTextTailBytes = 8192;

// The page for a run: the result card when the run ended "done" and its
// document yields figures, else the status card. `result` may be null (no
// document). Never fails: odd fields only leave their part out.
std::string build_result_report(const nlohmann::json& automation, const nlohmann::json& run,
                                const nlohmann::json* result);

// The frame around a body fragment; title and time are escaped here, the body
// is inserted as it is.
std::string render_result_html(bool german, std::string_view title, std::string_view body,
                               std::string_view time_text);

// The one-line style sheet of every result page; run programs get the same
// text so their own pages look alike.
const std::string& result_style_sheet();

// German when the document's "lang" says so, else guessed from the
// definition's name and prompt. `result` may be null.
bool result_page_is_german(const nlohmann::json& automation, const nlohmann::json* result);

// & < > " ' as entities; everything else copied.
std::string html_escape(std::string_view text);

// A JSON value as a person reads it: "–" for null and false, "✓" for true,
// numbers to at most two decimals, strings as they are, the rest as compact JSON.
std::string display_result_value(const nlohmann::json& value);

// At most the last 8192 bytes, never starting inside a UTF-8 character.
std::string keep_text_tail(std::string_view text);

}  // namespace telvoro
