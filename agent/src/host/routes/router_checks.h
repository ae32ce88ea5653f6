#pragma once
// The router's rules that need no connection: which paths go where, the
// desktop host's browser checks, the loopback test and the WebSocket key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/admission/peer_address.h"
#include "host/wire/request.h"

namespace telvoro {

// At least two non-empty segments, the first "agent", the second
// "automation" or "automations".
bool is_automation_path(std::string_view path);

// "/files/v1" itself or anything below "/files/v1/".
bool is_files_path(std::string_view path);

// "/agent/cli/choice", "/agent/cli/run" or "/agent/host/update".
bool is_desktop_route(std::string_view path);

// The paths the compatibility API takes over from the main port.
bool compat_route_class(std::string_view path);

// The path of a request line once the peeked bytes hold a CR LF: the line's
// second blank-separated word up to its first "?"; none before the CR LF.
std::optional<std::string> request_line_path(std::string_view peeked);

// True when the Host value names this host: "localhost" or an IP address,
// with exactly the listener's port.
bool host_header_names_this_host(std::string_view value, std::uint16_t listener_port);

// The first of the desktop host's checks that refuses the request: "origin",
// "sec-fetch-site", "host" or "content-type"; none when all pass.
std::optional<std::string_view> desktop_check_refusal(const HostRequest& request, std::uint16_t listener_port);

// 127.0.0.0/8 or ::1, an IPv4-mapped IPv6 address read as IPv4.
bool is_loopback_caller(const IpAddress& peer);

// Equal without regard to ASCII case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// ASCII letters upper-cased, the way methods are compared.
std::string method_upper_case(std::string_view text);

// Base64 of the SHA-1 of the key followed by the protocol's fixed GUID.
std::string websocket_accept_key(std::string_view key);

}  // namespace telvoro
