/*
 * Builds a CompatRequest from a request head. parse_request_head checks the syntax and applies the
 * header line limit, and its method, path and headers are moved over unchanged. Only the query
 * gets a second pass here, through compat_parse_query, and the body stays empty.
 */
#include "host/compat/compat_request.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "host/wire/request.h"

namespace telvoro {

namespace {

constexpr std::string_view kBadHead = "bad head";

std::string plus_as_blank(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '+', ' ');
    return out;
}

}  // namespace

// The lookup is exact and the stored names are lower case, so header("range") can match where
// header("Range") finds nothing.
std::optional<std::string> CompatRequest::header(std::string_view name) const {
    const auto found = headers.find(std::string(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::expected<CompatRequest, std::string_view> parse_compat_head(std::string_view head) {
    auto parsed = parse_request_head(head, kCompatMaxHeaderLines);
    if (!parsed) return std::unexpected(kBadHead);
    CompatRequest request;
    request.method = std::move(parsed->method);
    request.path = std::move(parsed->path);
    request.query = compat_parse_query(parsed->query);
    request.headers = std::move(parsed->headers);
    return request;
}

std::map<std::string, std::string> compat_parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    for (std::string_view piece : split(query, '&')) {
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        // Blanks go in before decoding so that an encoded plus survives: "a+b%2Bc" becomes "a
        // b+c". Without a "=", substr takes the whole piece as the key.
        std::string key = percent_decode(plus_as_blank(piece.substr(0, equals)));
        std::string value =
            equals == std::string_view::npos ? std::string() : percent_decode(plus_as_blank(piece.substr(equals + 1)));
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace telvoro
