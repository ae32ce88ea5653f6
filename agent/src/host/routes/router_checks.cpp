/*
 * Classes request paths, tests the headers of desktop requests and computes the WebSocket accept
 * key from its arguments alone, keeping no state between calls. The path tests are case-sensitive
 * and expect a path without its query, the form in which the request line parser returns it. The
 * desktop check goes through the headers in order and stops at the first refusal, leaving the Host
 * value to a helper that parses address and port strictly.
 */
#include "host/routes/router_checks.h"

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/text.h"

namespace telvoro {

namespace {

constexpr std::string_view kFilesRoot = "/files/v1";
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A decimal number from 0 to 65535; leading zeros are allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Empty text needs its own test because all_of is true for an empty range.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto value = parse_u64_saturating(text);
    // The range test comes before the cast, which would turn 65536 into 0.
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace

bool is_automation_path(std::string_view path) {
    std::vector<std::string_view> segments;
    for (std::string_view segment : split(path, '/')) {
        if (!segment.empty()) segments.push_back(segment);
        // Later segments don't matter, so "/agent/automation/x" matches, and so does
        // "//agent//automation" since empty segments are skipped.
        if (segments.size() == 2) break;
    }
    return segments.size() == 2 && segments[0] == "agent" &&
           (segments[1] == "automation" || segments[1] == "automations");
}

bool is_files_path(std::string_view path) {
    // The slash test keeps out siblings such as "/files/v10", whose remainder is "0".
    return path == kFilesRoot || (path.starts_with(kFilesRoot) && path.substr(kFilesRoot.size()).starts_with('/'));
}

bool is_desktop_route(std::string_view path) {
    return path == "/agent/cli/choice" || path == "/agent/cli/run" || path == "/agent/host/update";
}

bool compat_route_class(std::string_view path) {
    return path == "/host/v1" || path == "/monitor/v1" || path == "/shell/v1" || is_files_path(path);
}

std::optional<std::string> request_line_path(std::string_view peeked) {
    const auto end = peeked.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string line = utf8_lossy(peeked.substr(0, end));
    std::vector<std::string_view> words;
    for (std::string_view word : split(line, ' ')) {
        if (!word.empty()) words.push_back(word);
    }
    // An empty string means the line is complete but has no path, unlike nullopt, which means no
    // CR LF yet.
    if (words.size() < 2) return std::string();
    return std::string(words[1].substr(0, words[1].find('?')));
}

bool host_header_names_this_host(std::string_view value, std::uint16_t listener_port) {
    const std::string text = to_lower_ascii(trim(value));
    if (text.empty()) return false;
    std::string_view host;
    std::string_view port;
    const std::string_view view = text;
    if (view.starts_with('[')) {
        const auto close = view.find(']');
        if (close == std::string_view::npos) return false;
        host = view.substr(1, close - 1);
        const std::string_view rest = view.substr(close + 1);
        if (!rest.starts_with(':')) return false;
        port = rest.substr(1);
    } else {
        // Exactly one colon: a host without a port is refused, and so is an unbracketed IPv6
        // address.
        if (std::count(view.begin(), view.end(), ':') != 1) return false;
        const auto colon = view.find(':');
        host = view.substr(0, colon);
        port = view.substr(colon + 1);
    }
    const auto number = parse_port(port);
    if (!number || *number != listener_port) return false;
    // Any IP literal passes without being compared with the listener's address; the only name
    // accepted is "localhost".
    return host == "localhost" || IpAddress::parse(host).has_value();
}

std::optional<std::string_view> desktop_check_refusal(const HostRequest& request, std::uint16_t listener_port) {
    if (!request_header(request.headers, "origin").empty()) return "origin";
    if (!request_header(request.headers, "sec-fetch-site").empty()) return "sec-fetch-site";
    if (!host_header_names_this_host(request_header(request.headers, "host"), listener_port)) return "host";
    if (equal_ignoring_ascii_case(request.method, "POST")) {
        const std::string type = request_header(request.headers, "content-type");
        // Parameters are cut off, so "application/json; charset=utf-8" passes. The view points
        // into `type`, which must outlive it.
        const std::string_view media = std::string_view(type).substr(0, type.find(';'));
        if (to_lower_ascii(trim(media)) != "application/json") return "content-type";
    }
    return std::nullopt;
}

bool is_loopback_caller(const IpAddress& peer) {
    const IpAddress address = peer.mapped_v4().value_or(peer);
    if (address.is_v4()) return address.bytes[0] == 127;
    IpAddress one;
    one.family = IpAddress::Family::V6;
    one.bytes[15] = 1;
    return address == one;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

std::string method_upper_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string websocket_accept_key(std::string_view key) {
    const Sha1Digest digest = sha1(std::string(key) + std::string(kWebSocketGuid));
    // The raw 20 digest bytes are encoded, not their hex text, giving 28 characters.
    return base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace telvoro
