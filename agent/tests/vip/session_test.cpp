/*
 * Covers how a bridge session is obtained by running curl: the config text given to it, the
 * reading of its output, and the source that caches the result. Parsing is tested on made-up curl
 * results, while the source tests run /usr/bin/curl against a local server and count connections
 * to tell a cached answer from a fetched one.
 */
#include <gtest/gtest.h>

#include "fakes/http_test_server.h"
#include "fakes/log_capture.h"
#include "vip/vipd_session.h"

namespace telvoro::testing {
namespace session_test {

VipdSessionSettings settings_for(std::string api_url) {
    VipdSessionSettings s;
    s.api_url = std::move(api_url);
    s.auth_key = "pub-key";
    s.user_id = "user-1";
    s.worker_url = "wss://bridge.test";
    s.curl = "/usr/bin/curl";
    return s;
}

// "Connection: close" gives each fetch a connection of its own, so the server's connection count
// equals the number of fetches.
std::string http_reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(VipdSessionConfig, QuotesEveryValueOnItsOwnLine) {
    // Quote, backslash and newline are escaped, while the form feed passes through as it is. An
    // unescaped newline would end the line and let the rest of the value be read as another curl
    // option.
    const std::string config = vipd_session_config("https://a.test/user_getsession", {{"X-Odd", "a\"b\\c\nd\fe"}}, "{}");
    EXPECT_EQ(config,
              "url = \"https://a.test/user_getsession\"\n"
              "request = \"POST\"\n"
              "header = \"X-Odd: a\\\"b\\\\c\\nd\fe\"\n"
              "data-binary = \"{}\"\n"
              "max-time = \"20\"\n"
              "connect-timeout = 10\n"
              "silent\n"
              "show-error\n"
              "write-out = \"\\n%{http_code}\"\n");
}

TEST(VipdSessionAnswer, ReadsStatusAndSession) {
    const auto settings = settings_for("https://a.test");
    const auto read = [&](std::string out, int code = 0, std::string err = "") {
        return read_vipd_session_answer(CurlRun{ExitStatus{code, std::nullopt}, std::move(out), std::move(err)},
                                        settings, 5);
    };
    // The write-out setting puts the status on a last line after the body, and this input imitates
    // that. A numeric sessionid is accepted and turned into text.
    auto numeric = read("{\"sessionid\":42,\"sessionhash\":\"h\"}\n200");
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->session_id, "42");
    EXPECT_EQ(numeric->auth_key, "pub-key");
    // A hash of nothing but blanks counts as missing, even with status 200.
    EXPECT_EQ(read("{\"sessionid\":\"s\",\"sessionhash\":\"  \"}\n200").error().text(),
              "user_getsession answered without a session");
    // Only the first line of curl's error output is kept; with none, the text says "no answer".
    EXPECT_EQ(read("", 7, "curl: (7) Failed to connect\nmore").error().text(),
              "user_getsession unreachable: curl exit 7: curl: (7) Failed to connect");
    EXPECT_EQ(read("body only", 28).error().text(), "user_getsession unreachable: curl exit 28: no answer");
    // The status decides before the body is parsed, so a 401 is a refusal even when the body is
    // not JSON.
    const auto refused = read("not json\n401");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, VipdSessionError::Kind::Refused);
    EXPECT_TRUE(refused.error().text().starts_with("user_getsession refused (HTTP 401, Reauth(")) << refused.error().text();
}

TEST(VipdSessionSource, FetchesCachesAndRemints) {
    TestServer server({.reply = http_reply(200, R"({"sessionid":"s-1","sessionhash":"h-1"})")});
    LogCapture log;
    VipdSessionSource source(settings_for(server.url("127.0.0.1", "/api/")));
    auto first = source.current_session({});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->session_id, "s-1");
    EXPECT_TRUE(source.current_session({}).has_value());
    EXPECT_EQ(server.connections(), 1) << "an ordinary restart reuses the cached session";
    // Re-minting goes past the cache and asks the server again, then replaces the cached session.
    ASSERT_TRUE(source.remint_session({}).has_value());
    EXPECT_EQ(server.connections(), 2);

    const std::string request = server.requests().at(0);
    EXPECT_TRUE(request.starts_with("POST /api/user_getsession HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("Authorization: Bearer pub-key\r\n"), std::string::npos);
    EXPECT_TRUE(request.ends_with(R"({"userid":"user-1"})"));
    EXPECT_NE(log.text().find("bridge session re-minted, sessionid s-1 (was s-1)"), std::string::npos);
}

TEST(VipdSessionSource, ARefusedRemintLeavesNoCachedSession) {
    TestServer server({.reply = http_reply(401, R"({"reason":"auth_refused"})")});
    VipdSessionSource source(settings_for(server.url("127.0.0.1", "/")));
    EXPECT_FALSE(source.remint_session({}));
    EXPECT_FALSE(source.current_session({}));
    // The second connection shows that current_session found nothing cached after the refusal and
    // had to ask for itself.
    EXPECT_EQ(server.connections(), 2);
}

TEST(VipdSessionSource, MissingValues) {
    auto settings = settings_for("");
    EXPECT_EQ(obtain_vipd_bridge_session(settings).error().text(), "no ostrelinApiUrl to ask user_getsession with");
    // The API URL is still empty here, yet the error names the user id, so the user id is checked
    // first.
    settings.user_id.clear();
    EXPECT_EQ(obtain_vipd_bridge_session(settings).error().text(), "no user id to ask user_getsession with");
}

}  // namespace session_test
}  // namespace telvoro::testing
