#include "automation/delivery/result_page.h"

#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/unicode_text.h"
#include "base/json.h"
#include "base/text.h"

namespace telvoro {

namespace {

constexpr std::size_t kMaxValueItems = 50;
constexpr std::size_t kMaxTableRows = 200;

struct ValueRow {
    std::string label;
    std::string value;
    std::string unit;
    std::string hint;
};

// Dark palette first, light second, in the order the sheet lists them.
constexpr std::array<std::array<std::string_view, 3>, 7> kPalette = {{
    {"--bg", "#0E1011", "#F3F5F4"},
    {"--card", "#17191B", "#FFFFFF"},
    {"--line", "#262A2C", "#E2E6E4"},
    {"--fg", "#F2F4F3", "#121514"},
    {"--muted", "#8E9793", "#5F6864"},
    {"--ok", "#3DDC84", "#1E8E4E"},
    {"--bad", "#F0605D", "#C62828"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kRules = {{
    {"*", "box-sizing:border-box"},
    {"html,body", "margin:0;background:var(--bg);color:var(--fg)"},
    {"body",
     "font-family:Outfit,system-ui,-apple-system,Segoe UI,Roboto,Helvetica,Arial,sans-serif;line-height:1.4;"
     "padding:24px 16px;-webkit-text-size-adjust:100%"},
    {".card",
     "max-width:560px;margin:0 auto;background:var(--card);border:1px solid var(--line);border-radius:22px;"
     "padding:22px 22px 14px"},
    {"h1", "font-size:18px;font-weight:600;margin:0 0 18px"},
    {".vals", "display:grid;gap:18px"},
    {".lbl", "font-size:13px;color:var(--muted);margin-bottom:2px"},
    {".num",
     "font-size:34px;font-weight:600;line-height:1.15;font-variant-numeric:tabular-nums;overflow-wrap:anywhere"},
    {".unit", "font-size:18px;font-weight:500;color:var(--muted);margin-left:6px"},
    {".hint", "font-size:12px;color:var(--muted);margin-top:2px"},
    {".note", "font-size:13px;color:var(--muted);margin:18px 0 0"},
    {".tbl", "overflow-x:auto;margin-top:18px"},
    {"table", "border-collapse:collapse;width:100%;font-size:14px;font-variant-numeric:tabular-nums"},
    {"th",
     "text-align:left;font-weight:500;color:var(--muted);font-size:12px;padding:6px 8px;"
     "border-bottom:1px solid var(--line)"},
    {"td", "padding:8px;border-bottom:1px solid var(--line)"},
    {"td.n", "text-align:right;white-space:nowrap"},
    {".status", "display:flex;align-items:center;gap:10px;font-size:22px;font-weight:600;margin:0"},
    {".dot", "width:10px;height:10px;border-radius:50%;background:var(--ok);flex:none"},
    {".bad .dot", "background:var(--bad)"},
    {".err", "margin:10px 0 0;font-size:15px;overflow-wrap:anywhere"},
    {"footer", "margin-top:22px;padding-top:10px;border-top:1px solid var(--line);font-size:12px;color:var(--muted)"},
}};

std::string root_rule(std::size_t column) {
    std::string rule = ":root{";
    for (std::size_t i = 0; i < kPalette.size(); ++i) {
        if (i > 0) rule += ';';
        rule += kPalette[i][0];
        rule += ':';
        rule += kPalette[i][column];
    }
    rule += '}';
    return rule;
}

std::string make_style_sheet() {
    std::string sheet = root_rule(1);
    sheet += "@media (prefers-color-scheme:light){" + root_rule(2) + "}";
    for (const auto& [selector, declarations] : kRules) {
        sheet += selector;
        sheet += '{';
        sheet += declarations;
        sheet += '}';
    }
    return sheet;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

const Json* member(const Json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

std::string string_member_or_empty(const Json* object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string automation_name(const Json& automation) {
    std::string name = text_member(automation, "name");
    return name.empty() ? std::string("Automation") : name;
}

// Letters only German uses here, and common German words of which
// two must be present.
constexpr std::array<std::string_view, 4> kGermanLetters = {"ä", "ö", "ü", "ß"};
constexpr std::array<std::string_view, 11> kGermanWords = {" der ",  " die ", " das ", " und ",  " mit ", " für ",
                                                           " ist ",  " nicht ", " von ", " lade ", " preis "};

bool text_looks_german(const Json& automation) {
    const std::string text =
        unicode_lower(" " + text_member(automation, "name") + " " + text_member(automation, "prompt") + " ");
    for (std::string_view letter : kGermanLetters) {
        if (text.find(letter) != std::string::npos) return true;
    }
    int words = 0;
    for (std::string_view word : kGermanWords) {
        if (text.find(word) != std::string::npos && ++words >= 2) return true;
    }
    return false;
}

ValueRow row_from_item(const Json& item) {
    ValueRow row;
    row.label = item["label"].get<std::string>();
    const Json* display = member(&item, "display");
    if (display != nullptr && display->is_string()) {
        row.value = display->get<std::string>();
    } else {
        const Json* value = member(&item, "value");
        row.value = display_result_value(value != nullptr ? *value : Json(nullptr));
    }
    row.unit = string_member_or_empty(&item, "unit");
    row.hint = string_member_or_empty(&item, "hint");
    return row;
}

bool usable_item(const Json& item) {
    const Json* label = member(&item, "label");
    return label != nullptr && label->is_string() && !is_blank(label->get_ref<const std::string&>());
}

bool skipped_member(std::string_view key) {
    return key == "ok" || key == "error" || key == "title" || key == "lang" || key == "measuredAt";
}

bool member_is_row(const Json& value) {
    if (value.is_boolean() || value.is_number()) return true;
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.starts_with("http://") && !text.starts_with("https://");
}

std::vector<ValueRow> collect_value_rows(const Json& result) {
    std::vector<ValueRow> rows;
    if (!result.is_object()) return rows;
    const Json* values = member(&result, "values");
    if (values != nullptr && values->is_array()) {
        std::size_t seen = 0;
        for (const Json& item : *values) {
            if (seen++ == kMaxValueItems) break;
            if (usable_item(item)) rows.push_back(row_from_item(item));
        }
        return rows;
    }
    std::size_t seen = 0;
    for (const auto& [key, value] : result.items()) {
        if (seen++ == kMaxValueItems) break;
        if (skipped_member(key) || !member_is_row(value)) continue;
        rows.push_back(ValueRow{key, display_result_value(value), {}, {}});
    }
    return rows;
}

std::string value_rows_html(const std::vector<ValueRow>& rows) {
    std::string out = "<div class=\"vals\">\n";
    for (const ValueRow& row : rows) {
        const std::string unit =
            row.unit.empty() ? std::string() : fmt::format("<span class=\"unit\">{}</span>", html_escape(row.unit));
        const std::string hint =
            row.hint.empty() ? std::string() : fmt::format("<div class=\"hint\">{}</div>", html_escape(row.hint));
        out += fmt::format("<div class=\"val\"><div class=\"lbl\">{}</div><div class=\"num\">{}{}</div>{}</div>\n",
                           html_escape(row.label), html_escape(row.value), unit, hint);
    }
    out += "</div>\n";
    return out;
}

std::string table_html(const Json& result) {
    const Json* table = member(&result, "table");
    const Json* columns = member(table, "columns");
    const Json* rows = member(table, "rows");
    if (columns == nullptr || !columns->is_array() || rows == nullptr || !rows->is_array() || rows->empty()) {
        return {};
    }
    std::string out = "<div class=\"tbl\"><table>\n<tr>";
    for (const Json& column : *columns) out += fmt::format("<th>{}</th>", html_escape(display_result_value(column)));
    out += "</tr>\n";
    std::size_t shown = 0;
    for (const Json& row : *rows) {
        if (shown++ == kMaxTableRows) break;
        out += "<tr>";
        if (row.is_array()) {
            for (const Json& cell : row) {
                out += fmt::format("<td{}>{}</td>", cell.is_number() ? " class=\"n\"" : "",
                                   html_escape(display_result_value(cell)));
            }
        }
        out += "</tr>\n";
    }
    out += "</table></div>\n";
    return out;
}

std::string result_body(const Json& result, const std::vector<ValueRow>& rows) {
    std::string body = value_rows_html(rows);
    body += table_html(result);
    const std::string note = string_member_or_empty(&result, "note");
    if (!is_blank(note)) body += fmt::format("<p class=\"note\">{}</p>\n", html_escape(trim(note)));
    return body;
}

// A string as it is, any other non-null value as its JSON text.
std::string error_text(const Json* value) {
    if (value == nullptr || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    return to_wire_json(*value);
}

std::string_view status_label(std::string_view status, bool german) {
    if (status == "done") return german ? "Fertig" : "Done";
    if (status == "timeout") return german ? "Zeit abgelaufen" : "Timed out";
    if (status == "cancelled") return german ? "Abgebrochen" : "Cancelled";
    return german ? "Fehlgeschlagen" : "Failed";
}

std::string with_line_breaks(std::string_view escaped) {
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\r' && i + 1 < escaped.size() && escaped[i + 1] == '\n') continue;
        if (escaped[i] == '\n') {
            out += "<br>";
        } else {
            out += escaped[i];
        }
    }
    return out;
}

bool ok_is_false(const Json* result) {
    const Json* ok = member(result, "ok");
    return ok != nullptr && ok->is_boolean() && !ok->get<bool>();
}

std::string status_body(const Json& run, const Json* result, bool german) {
    std::string status = text_member(run, "status");
    if (status == "done" && ok_is_false(result)) status = "failed";
    const bool bad = status != "done";
    std::string body = fmt::format("<p class=\"status{}\"><span class=\"dot\"></span>{}</p>\n", bad ? " bad" : "",
                                   html_escape(status_label(status, german)));
    std::string error = error_text(member(&run, "error"));
    if (is_blank(error)) error = error_text(member(result, "error"));
    if (bad && !is_blank(error)) {
        body += fmt::format("<p class=\"err\">{}</p>\n", with_line_breaks(html_escape(trim(error))));
    }
    return body;
}

// The byte offset of the n-th UTF-8 character (or the end).
std::size_t char_offset(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count++ == n) return i;
    }
    return text.size();
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// "2024-05-01T07:30:12Z" reads "2024-05-01 07:30 UTC"; anything else stays as written.
std::string time_display(std::string_view time_text) {
    const std::string_view t = trim(time_text);
    if (char_count(t) < 16 || t.substr(char_offset(t, 10), 1) != "T") return std::string(t);
    const std::size_t date_end = char_offset(t, 10);
    const std::size_t clock_from = char_offset(t, 11);
    const std::size_t clock_end = char_offset(t, 16);
    std::string out = fmt::format("{} {}", t.substr(0, date_end), t.substr(clock_from, clock_end - clock_from));
    if (t.ends_with('Z')) out += " UTC";
    return out;
}

std::string footer_html(std::string_view time_text) {
    if (is_blank(time_text)) return {};
    return fmt::format("<footer><time datetime=\"{}\">{}</time></footer>\n", html_escape(time_text),
                       html_escape(time_display(time_text)));
}

}  // namespace

const std::string& result_style_sheet() {
    static const std::string sheet = make_style_sheet();
    return sheet;
}

bool result_page_is_german(const Json& automation, const Json* result) {
    const Json* lang = member(result, "lang");
    if (lang != nullptr && lang->is_string()) {
        return to_lower_ascii(lang->get_ref<const std::string&>().substr(0, 2)) == "de";
    }
    return text_looks_german(automation);
}

std::string render_result_html(bool german, std::string_view title, std::string_view body,
                               std::string_view time_text) {
    const std::string escaped_title = html_escape(title);
    return fmt::format(
        "<!doctype html>\n<html lang=\"{}\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><meta name=\"color-scheme\" content=\"dark light\">"
        "<title>{}</title>\n<style>{}</style></head>\n<body>\n<main class=\"card\">\n<h1>{}</h1>\n{}{}</main>\n"
        "</body></html>\n",
        german ? "de" : "en", escaped_title, result_style_sheet(), escaped_title, body, footer_html(time_text));
}

std::string build_result_report(const Json& automation, const Json& run, const Json* result) {
    const bool german = result_page_is_german(automation, result);
    if (text_member(run, "status") == "done" && result != nullptr && !ok_is_false(result)) {
        const std::vector<ValueRow> rows = collect_value_rows(*result);
        if (!rows.empty()) {
            const std::string doc_title = string_member_or_empty(result, "title");
            const std::string title = is_blank(doc_title) ? automation_name(automation) : doc_title;
            const std::string measured = string_member_or_empty(result, "measuredAt");
            const std::string time = is_blank(measured) ? text_member(run, "endedAt") : measured;
            return render_result_html(german, title, result_body(*result, rows), time);
        }
    }
    return render_result_html(german, automation_name(automation), status_body(run, result, german),
                              text_member(run, "endedAt"));
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string display_result_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "–";
        case Json::value_t::boolean: return value.get<bool>() ? "✓" : "–";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number) || std::trunc(number) == number) return to_wire_json(value);
            std::string text = fmt::format("{:.2f}", number);
            while (text.ends_with('0')) text.pop_back();
            if (text.ends_with('.')) text.pop_back();
            return text;
        }
        case Json::value_t::string: return value.get<std::string>();
        default: return to_wire_json(value);
    }
}

std::string keep_text_tail(std::string_view text) {
    if (text.size() <= kKeptTextTailBytes) return std::string(text);
    std::size_t from = text.size() - kKeptTextTailBytes;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return std::string(text.substr(from));
}

}  // namespace telvoro
