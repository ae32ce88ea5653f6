/*
 * Splits an http or https URL into scheme, host, port and request target, and forms the Host
 * header value from the result. parse_url cuts the text in a fixed order: scheme, fragment, query,
 * then authority and path, and checks the characters of each piece. Malformed input is refused,
 * not repaired. IPv6 hosts are stored without brackets, and host_header_value puts them back.
 */
#include "service/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace telvoro {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast matters because isxdigit is undefined for negative char values.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// True when every character is unreserved, a sub-delimiter, one of `extra`,
// or part of a well-formed percent escape.
bool all_uri_chars(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both hex digits must lie inside the text, so "%41" passes and a trailing "%4" fails.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            // Together with the loop's own step this moves past the whole escape.
            i += 2;
            continue;
        }
        if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

struct Authority {
    std::string host;
    std::optional<std::uint16_t> port;
};

// The flag separates two empty results: no digits, as in "host:", is valid and means the default
// port, while a bad or too large number clears ok.
std::optional<std::uint16_t> parse_port(std::string_view digits, bool& ok) {
    ok = true;
    if (digits.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : digits) {
        if (!is_digit(c)) {
            ok = false;
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checking after each digit keeps value at 655359 or less, so a long run of digits cannot
        // overflow it.
        if (value > 65535) {
            ok = false;
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<Authority> parse_authority(std::string_view text) {
    // User info is checked and then dropped. A second '@' stays in the text and is refused later
    // as part of the host or port.
    if (auto at = text.find('@'); at != std::string_view::npos) {
        if (!all_uri_chars(text.substr(0, at), ":")) return std::nullopt;
        text.remove_prefix(at + 1);
    }
    Authority out;
    std::string_view rest;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string literal(text.substr(1, close - 1));
        in6_addr addr{};
        if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
        out.host = lower(literal);
        rest = text.substr(close + 1);
        // After the bracket only a port may follow: "[::1]:8443" gives the host "::1" and the rest
        // ":8443".
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    } else {
        // The first colon ends the host, so "a:1:2" hands "1:2" to parse_port, which refuses it.
        auto colon = text.find(':');
        std::string_view host = text.substr(0, colon);
        if (!all_uri_chars(host, "")) return std::nullopt;
        out.host = lower(host);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (!rest.empty()) {
        bool ok = false;
        out.port = parse_port(rest.substr(1), ok);
        if (!ok) return std::nullopt;
    }
    return out;
}

}  // namespace

// Expects the host without brackets, as Url stores it. Short IPv4 forms such as "127.1" do not
// count as addresses.
bool is_ip_literal(std::string_view host) {
    std::string text(host);
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

Result<Url> parse_url(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
        return fail("invalid url");
    }
    std::string_view scheme = text.substr(0, colon);
    if (!std::ranges::all_of(scheme, [](char c) {
            return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
        })) {
        return fail("invalid url");
    }
    std::string_view rest = text.substr(colon + 1);
    // The fragment goes first because it may contain '?': "/a#b?c" has no query. It is checked but
    // not kept in the Url.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (!all_uri_chars(rest.substr(hash + 1), ":@/?")) return fail("invalid url");
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> query;
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        if (!all_uri_chars(*query, ":@/?")) return fail("invalid url");
        rest = rest.substr(0, mark);
    }
    // Stays empty without "//", so "http:foo" passes the character checks and fails below as a url
    // without host.
    std::optional<Authority> authority;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        authority = parse_authority(rest.substr(0, slash));
        if (!authority) return fail("invalid url");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (!all_uri_chars(rest, ":@/")) return fail("invalid url");

    Url url;
    url.scheme = lower(scheme);
    // Tested after the syntax checks, so a malformed ftp address reports "invalid url" and only a
    // well-formed one reports the scheme.
    if (url.scheme != "https" && url.scheme != "http") return fail("unsupported url scheme");
    if (!authority || authority->host.empty()) return fail("url without host");
    url.host = std::move(authority->host);
    url.port = authority->port.value_or(url.https() ? 443 : 80);
    url.target = rest.empty() ? "/" : std::string(rest);
    if (query) url.target += "?" + std::string(*query);
    return url;
}

std::string host_header_value(const Url& url) {
    // A colon in the stored host can only come from an IPv6 literal: "::1" on port 8443 becomes
    // "[::1]:8443", and on the scheme's default port just "[::1]".
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    std::uint16_t default_port = url.https() ? 443 : 80;
    if (url.port == default_port) return host;
    return host + ":" + std::to_string(url.port);
}

}  // namespace telvoro
