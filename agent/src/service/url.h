#pragma once
// Splitting of the absolute http(s) URLs the agent's own client requests.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvoro {

struct Url {
    std::string scheme;       // "https" or "http", lower-case
    std::string host;         // lower-case; an IPv6 literal without its brackets
    std::uint16_t port = 0;   // the URL's port, else the scheme's default
    std::string target;       // path and query; "/" when the path is empty
    bool https() const { return scheme == "https"; }
};

// Parses an absolute URI. Errors: "invalid url", "unsupported url scheme",
// "url without host". The scheme is compared without regard to letter case;
// user information and the fragment are dropped.
Result<Url> parse_url(std::string_view text);

// The Host header's value: the host (an IPv6 literal in brackets) with ":port"
// unless the port is the scheme's default.
std::string host_header_value(const Url& url);

// True for a dotted IPv4 or a textual IPv6 address (without brackets).
bool is_ip_literal(std::string_view host);

}  // namespace telvoro
