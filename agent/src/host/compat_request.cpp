/*
 * Parses a request head by its own strict rules, without a shared parser. parse_compat_head cuts
 * the head into lines, gives the first to parse_request_line and the others to parse_header_line,
 * and both fill the same CompatRequest. The first line that breaks a rule ends the parse with the
 * single error "bad head", so no half-filled request reaches the caller.
 */
#include "host/compat_request.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "host/request.h"

namespace telvoro {

namespace {

constexpr std::string_view kBadHead = "bad head";

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case, so 'A' (0x41) is tested as 'a' (0x61).
    // Bytes from 0x80 up stay above 'z' and are refused.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return is_token_char(c); });
}

// Visible bytes and bytes of UTF-8 sequences; no blanks or controls.
bool is_target(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c != 0x7F; });
}

// An empty value passes. A lone CR or LF does not, so a stray line break that head_lines did not
// split on cannot end up inside a header value.
bool is_field_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

// The lines of a head without the blank line that ends it.
std::vector<std::string_view> head_lines(std::string_view head) {
    if (head.ends_with("\r\n\r\n")) head.remove_suffix(4);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = head.find("\r\n", start);
        // Without a further line break the rest of the head is the last line, and substr takes
        // npos as "to the end". Even an empty head gives one empty line, so the result is never
        // empty.
        lines.push_back(head.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return lines;
        start = end + 2;
    }
}

bool parse_request_line(std::string_view line, CompatRequest& request) {
    const auto first = line.find(' ');
    if (first == std::string_view::npos) return false;
    // Exactly one blank may stand between the parts. In "GET  /x HTTP/1.1" the target comes out
    // empty and fails is_target; a third blank further on lands in the version, which then matches
    // neither accepted text.
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!is_token(method) || !is_target(target) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
    request.method = method;
    const auto question = target.find('?');
    // With no "?" the position is npos and the whole target becomes the path. "/a?b?c" gives the
    // path "/a" and the query "b?c".
    request.path = target.substr(0, question);
    if (question != std::string_view::npos) request.query = compat_parse_query(target.substr(question + 1));
    return true;
}

bool parse_header_line(std::string_view line, CompatRequest& request) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (!is_token(name) || !is_field_value(value)) return false;
    // Lower-casing the name makes "Range" and "range" one key, and a repeated header keeps only
    // its last value.
    request.headers.insert_or_assign(to_lower_ascii(name), std::string(trim(utf8_lossy(value))));
    return true;
}

std::string plus_as_blank(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '+', ' ');
    return out;
}

}  // namespace

std::optional<std::string> CompatRequest::header(std::string_view name) const {
    const auto found = headers.find(std::string(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::expected<CompatRequest, std::string_view> parse_compat_head(std::string_view head) {
    const auto lines = head_lines(head);
    // The request line is not counted as a header. The subtraction cannot wrap, since head_lines
    // returns at least one line.
    if (lines.size() - 1 > kCompatMaxHeaderLines) return std::unexpected(kBadHead);
    CompatRequest request;
    if (!parse_request_line(lines.front(), request)) return std::unexpected(kBadHead);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!parse_header_line(lines[i], request)) return std::unexpected(kBadHead);
    }
    return request;
}

std::map<std::string, std::string> compat_parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    for (std::string_view piece : split(query, '&')) {
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        // Replacing "+" after decoding would also turn an encoded plus into a blank; in this order
        // "1%2B1" stays "1+1" and "1+1" becomes "1 1".
        std::string key = percent_decode(plus_as_blank(piece.substr(0, equals)));
        std::string value =
            equals == std::string_view::npos ? std::string() : percent_decode(plus_as_blank(piece.substr(equals + 1)));
        // For "a=1&a=2" the map ends with "2", and "a" without a "=" is stored with an empty
        // value.
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace telvoro
