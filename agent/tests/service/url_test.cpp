#include "service/url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace telvoro {
namespace {

std::string split(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return url.error().message;
    return fmt::format("{} {} {} {}", url->scheme, url->host, url->port, url->target);
}

TEST(ParseUrl, SplitsSchemeHostPortAndTarget) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.com", "https example.com 443 /"},
        {"http://example.com", "http example.com 80 /"},
        {"HTTPS://Api.Example.COM:8443/a/b?x=1&y=%20#frag", "https api.example.com 8443 /a/b?x=1&y=%20"},
        {"hTtP://h?only=query", "http h 80 /?only=query"},
        {"http://h:/empty-port", "http h 80 /empty-port"},
        {"https://user:secret@h:444/p", "https h 444 /p"},
        {"http://[::1]:8080/x", "http ::1 8080 /x"},
        {"https://[2001:DB8::1]/", "https 2001:db8::1 443 /"},
        {"http://127.0.0.1:65535/a:b@c", "http 127.0.0.1 65535 /a:b@c"},
        {"", "invalid url"},
        {"example.com/path", "invalid url"},
        {"1http://h/", "invalid url"},
        {"http://h:65536/", "invalid url"},
        {"http://h:8o/", "invalid url"},
        {"http://h/a b", "invalid url"},
        {"http://h/a\r\nX-Injected: 1", "invalid url"},
        {"http://h/%zz", "invalid url"},
        {"http://h/%4", "invalid url"},
        {"http://[::1/", "invalid url"},
        {"http://[not-v6]/", "invalid url"},
        {"http://[::1]x/", "invalid url"},
        {"http://a@b@c/", "invalid url"},
        {"ftp://h/", "unsupported url scheme"},
        {"mailto:someone@example.com", "unsupported url scheme"},
        {"https:///path", "url without host"},
        {"https:rootless", "url without host"},
        {"http://:80/", "url without host"},
        {"http://user@/", "url without host"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(split(text), expected) << text;
}

TEST(HostHeaderValue, LeavesOutOnlyTheSchemesDefaultPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h.example:443/x", "h.example"},
        {"https://h.example:8443/x", "h.example:8443"},
        {"https://h.example:80/", "h.example:80"},
        {"http://h.example/", "h.example"},
        {"http://h.example:443/", "h.example:443"},
        {"https://[::1]:8443/", "[::1]:8443"},
        {"https://[::1]/", "[::1]"},
    };
    for (const auto& [text, expected] : cases) {
        auto url = parse_url(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(host_header_value(*url), expected) << text;
    }
}

}  // namespace
}  // namespace telvoro
