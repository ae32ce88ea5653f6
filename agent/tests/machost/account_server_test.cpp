// The account server client: the curl configuration it writes, and each
// question against the stand-in through the real curl.

#include "machost/account_server.h"

#include <gtest/gtest.h>

#include "machost/account_server_fixture.h"

namespace telvoro::machost {
namespace {

using testing::FakeAccountServer;
using testing::kAnonKey;

// Both expected strings are compared whole, so the set of options, their order and their escaping
// are all fixed here. The write-out option makes curl print a newline and the HTTP status after
// the response, which keeps the status on a last line of its own, apart from the body.
TEST(AccountServerConfig, LoopbackAndHttpsCalls) {
    // A loopback address gets no proto lines, since it is plain http, and a connect timeout of 5
    // instead of 20. With std::nullopt as the body, neither a Content-Type header nor a
    // data-binary line is written.
    auto loopback = account_server_config({"http://127.0.0.1:5400", "anon"}, "GET", "/auth/v1/user", "tok", std::nullopt);
    ASSERT_TRUE(loopback) << loopback.error().message;
    EXPECT_EQ(*loopback,
              "silent\nshow-error\nconnect-timeout = 5\nmax-time = 8\nrequest = \"GET\"\n"
              "url = \"http://127.0.0.1:5400/auth/v1/user\"\nheader = \"apikey: anon\"\n"
              "header = \"Authorization: Bearer tok\"\nwrite-out = \"\\n%{http_code}\"\n");

    // The body already holds an escaped quote, and the config's quoting comes on top of it: the
    // two characters \" inside the JSON become the four characters \\\" in the data-binary line,
    // which curl turns back into \".
    auto https = account_server_config({"https://accounts.example", "anon"}, "POST", "/rest/v1/rpc/x", "tok",
                                       std::string_view(R"({"p_install":"a\"b"})"));
    ASSERT_TRUE(https) << https.error().message;
    EXPECT_EQ(*https,
              "silent\nshow-error\nproto = \"=https\"\nproto-redir = \"=https\"\nconnect-timeout = 20\n"
              "max-time = 8\nrequest = \"POST\"\nurl = \"https://accounts.example/rest/v1/rpc/x\"\n"
              "header = \"apikey: anon\"\nheader = \"Authorization: Bearer tok\"\n"
              "header = \"Content-Type: application/json\"\ndata-binary = \"{\\\"p_install\\\":\\\"a\\\\\\\"b\\\"}\"\n"
              "write-out = \"\\n%{http_code}\"\n");
}

// A credential comes from the caller: any control character in it is refused
// before curl runs, so it can neither end the header line nor add another.
TEST(AccountServerConfig, ControlCharactersInHeaderValuesAreRefused) {
    int runs = 0;
    // Stands in for curl and counts its calls. Its own error text differs from the expected one,
    // so a value that got this far would fail the message check as well as the count.
    const CurlRunner counting = [&runs](std::string_view) -> Result<CurlRun> {
        ++runs;
        return fail("not reached");
    };
    // The DEL character, 0x7f, lies above the printable range, so a check for values below 0x20
    // alone would let the last case through.
    for (const char* bad : {"tok\tx", "tok\nheader = \"X: 1\"", "tok\r", "tok\x01", "tok\x7f"}) {
        auto call = call_account_server({"https://a.example", "anon"}, "GET", "/auth/v1/user", bad, std::nullopt, counting);
        ASSERT_FALSE(call);
        // The message names the header but not its value, so a credential does not end up in error
        // text.
        EXPECT_EQ(call.error().message, "curl: header Authorization holds a control character");
    }
    // The token is well formed here, so the refusal can come from the key alone.
    auto key = call_account_server({"https://a.example", "an\ton"}, "GET", "/auth/v1/user", "tok", std::nullopt, counting);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "curl: header apikey holds a control character");
    EXPECT_EQ(runs, 0);
}

TEST(AccountServerSettings, OnlyHttpsOrLoopbackWithAKey) {
    const struct {
        std::string url;
        std::string key;
        bool accepted;
    } cases[] = {
        {"https://accounts.example", "k", true},
        {"http://127.0.0.1:5400", "k", true},
        {"http://localhost:5400", "k", true},
        {"https://accounts.example", "", false},
        {"http://accounts.example", "k", false},
        {"http://127.0.0.1.example.com", "k", false},
        {"http://localhost:5400/base", "k", true},
        {"http://localhost.example:80", "k", false},
        {"http://127.0.0.1:80@accounts.example", "k", false},  // the keys would go to accounts.example
        {"http://127.0.0.1:", "k", false},
        {"https://accounts.example/a b", "k", false},
        {"https://accounts.example/a\tb", "k", false},
        {"ftp://accounts.example", "k", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_account_server_url(c.url, c.key).has_value(), c.accepted) << c.url;
    }
}

class AccountServerCalls : public ::testing::Test {
protected:
    // Must stay declared before client_, whose initializer reads the port through settings().
    // Members are destroyed in reverse order, so the client also goes before the server process is
    // stopped.
    FakeAccountServer server_;
    std::shared_ptr<AccountServer> client_ = new_account_server(server_.settings());
};

// There are three outcomes to tell apart: a user id, a successful answer that there is no user,
// and an error when the server gave no usable answer.
TEST_F(AccountServerCalls, FetchUserReadsEachAnswerShape) {
    ASSERT_NE(server_.port(), 0);
    // Users are keyed by the bearer token. A plain string is the id to answer with, while an
    // object sets the status and the raw body.
    server_.scenario({{"users",
                       {{"alice", "user-a"},
                        {"blank-id", {{"status", 200}, {"body", R"({"id":"  "})"}}},
                        {"not-json", {{"status", 200}, {"body", "<html>"}}},
                        {"missing", {{"status", 404}, {"body", "{}"}}},
                        {"down", {{"status", 503}, {"body", "{}"}}}}}});
    auto alice = client_->fetch_account_user("alice");
    ASSERT_TRUE(alice) << alice.error().message;
    EXPECT_EQ(alice->value_or("<none>"), "user-a");

    // An id of blanks, a 404 and a token the scenario does not list all count as "no user", not as
    // failures.
    for (const char* none : {"blank-id", "missing", "unknown"}) {
        auto user = client_->fetch_account_user(none);
        ASSERT_TRUE(user) << none << ": " << user.error().message;
        EXPECT_FALSE(user->has_value()) << none;
    }
    auto not_json = client_->fetch_account_user("not-json");
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().message, "account server: not JSON");
    auto down = client_->fetch_account_user("down");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, "account server 503");

    // The log keeps the order of arrival, so the first entry is the call for alice.
    const auto seen = server_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], "/auth/v1/user");
    EXPECT_EQ(seen[0]["apikey"], kAnonKey);
    EXPECT_EQ(seen[0]["authorization"], "Bearer alice");
}

// Both the status and the body count: "true \n" passes once its white space is ignored, while the
// body "1" does not, nor does "true" under status 500.
TEST_F(AccountServerCalls, MayReachIsTrueOnlyForTheTextTrue) {
    server_.scenario({{"users", {{"bob", "user-b"}}},
                      {"reach",
                       {{"bob",
                         {{"dev-1", true},
                          {"dev-spaced", {{"status", 200}, {"body", "true \n"}}},
                          {"dev-one", {{"status", 200}, {"body", "1"}}},
                          {"dev-error", {{"status", 500}, {"body", "true"}}}}}}}});
    const struct {
        const char* device;
        bool listed;
    } cases[] = {{"dev-1", true}, {"dev-spaced", true}, {"dev-one", false}, {"dev-error", false}, {"dev-other", false}};
    for (const auto& c : cases) {
        auto listed = client_->ask_session_may_reach("bob", c.device);
        // Even the 500 for dev-error is a successful result holding false, unlike
        // fetch_account_user, which turns a 503 into an error.
        ASSERT_TRUE(listed) << c.device << ": " << listed.error().message;
        EXPECT_EQ(*listed, c.listed) << c.device;
    }
    const auto seen = server_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], "/rest/v1/rpc/agent_session_may_reach");
    EXPECT_EQ(seen[0]["content_type"], "application/json");
    EXPECT_EQ(seen[0]["body"], R"({"p_install":"dev-1"})");
}

// The status is handed back as it came, so a refusal such as 401 is still a successful result and
// the caller has to look at the status itself.
TEST_F(AccountServerCalls, TicketCheckHandsBackStatusAndJson) {
    server_.scenario({{"users", {{"app", "user-a"}}},
                      {"tickets",
                       {{"hash-1", {{"device", "dev-1"}, {"json", {{"ok", true}, {"access", "read"}}}}},
                        {"hash-2", {{"status", 200}, {"body", "no json"}}}}}});
    auto granted = client_->check_ticket_with_account_server("app", "hash-1", "dev-1");
    ASSERT_TRUE(granted) << granted.error().message;
    EXPECT_EQ(granted->status, 200);
    EXPECT_EQ(granted->answer, (Json{{"ok", true}, {"access", "read"}}));

    auto not_json = client_->check_ticket_with_account_server("app", "hash-2", "dev-1");
    ASSERT_TRUE(not_json);
    // A body that does not parse leaves the answer null while the call succeeds, so null has to be
    // handled apart from a JSON refusal.
    EXPECT_TRUE(not_json->answer.is_null());

    auto expired = client_->check_ticket_with_account_server("gone", "hash-1", "dev-1");
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 401);
    // The body is compared as text, so the order of the keys matters: p_device comes before
    // p_hash.
    EXPECT_EQ(server_.requests().back()["body"], R"({"p_device":"dev-1","p_hash":"hash-1"})");
}

TEST(AccountServerFailures, AClosedPortIsCurlsError) {
    int port = 0;
    {
        FakeAccountServer gone;
        port = gone.port();
    }
    auto client = new_account_server({"http://127.0.0.1:" + std::to_string(port), kAnonKey});
    auto user = client->fetch_account_user("alice");
    ASSERT_FALSE(user);
    // Exit code 7 is curl's failure to connect. Just the prefix is compared, as the text after it
    // is curl's own wording.
    EXPECT_TRUE(user.error().message.starts_with("curl exit 7: ")) << user.error().message;
}

}  // namespace
}  // namespace telvoro::machost
