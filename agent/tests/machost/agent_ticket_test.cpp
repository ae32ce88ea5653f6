// Agent tickets on the Mac agent host: the account server's grant, its cache
// and single use, and the narrow scope each grant covers.

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fakes/log_capture.h"
#include "machost/account_server_fixture.h"
#include "machost/admission.h"

namespace telvoro::machost {
namespace agent_ticket_test {

using namespace std::chrono_literals;
using testing::agent_ticket;
using testing::FakeAccountServer;
using testing::sign_in_token;

// Checks what an agent ticket lets its bearer do on this host. SetUp pushes the app's identity,
// since tickets are checked with that sign-in and for that device. A test then stores the server's
// answer with grant, presents the ticket with use, and compares the one-line text that outcome
// makes of the result. ticket_checks tells a cached or local decision from one the server was
// asked for. Cache and expiry tests move the fake clock and never wait.
constexpr std::int64_t kNow = 1'700'000'000;

class AgentTickets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server_.port(), 0);
        state_ = new_account_checker("/nonexistent/support", server_.settings());
        state_->clock = clock_;
        scenario_ = {{"users", {{app_, "user-a"}}}, {"tickets", Json::object()}};
        server_.scenario(scenario_);
        // This has to follow the clock and the scenario: the push is verified with the fake
        // server, and the sign-in's expiry is measured on the fake clock.
        const auto pushed = handle_identity_call(IdentityCall{"POST", R"({"device_id":"dev-1"})", true, app_}, *state_);
        ASSERT_EQ(pushed.status, 200);
    }

    // The account server grants `ticket` on dev-1 with this answer.
    void grant(const std::string& ticket, const Json& answer, int status = 200) {
        // Answers are filed under the ticket's SHA-256, because the host sends the hash and not
        // the ticket. A second grant for the same ticket replaces the first, and other tickets
        // keep theirs.
        scenario_["tickets"][sha256_hex(ticket)] = Json{{"device", "dev-1"}, {"status", status}, {"json", answer}};
        server_.scenario(scenario_);
    }

    // The ticket is passed on untouched, so a test can present it with blanks or in a broken form.
    // Leaving out the body means a request without one, which is not the same as a JSON null.
    TicketResult use(const std::string& ticket, const std::string& method, const std::string& path,
                     std::optional<Json> body = std::nullopt) {
        return check_agent_ticket(TicketCall{method, path, std::move(body), ticket}, *state_);
    }

    std::size_t ticket_checks() const {
        std::size_t n = 0;
        // The comparison adds 0 or 1. Filtering by path leaves out the question that SetUp's
        // identity push caused.
        for (const auto& r : server_.requests()) n += r["path"] == "/rest/v1/rpc/agent_ticket_check";
        return n;
    }

    FakeAccountServer server_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kNow);
    std::shared_ptr<DesktopHostState> state_;
    const std::string app_ = sign_in_token("user-a", kNow + 3600);
    Json scenario_;
};

// "admitted r", "admitted w", or the refusal's code.
std::string outcome(const TicketResult& result) {
    // A JsonAnswer is a finished refusal, such as "403 AGENT-UNAUTHORISED". The "?" stands in when
    // the body has no error field, so such an answer matches no expected text.
    if (const auto* answer = std::get_if<JsonAnswer>(&result)) {
        return std::to_string(answer->status) + " " + answer->body.value("error", std::string("?"));
    }
    const auto& admission = std::get<AdmissionOutcome<CallerRole>>(result);
    if (const auto* role = std::get_if<CallerRole>(&admission)) {
        // Only drive access becomes "w", and any other access shows as "r". A role without an
        // account prints "-", so a lost account id fails the comparison with "user-a".
        return std::string("admitted ") + (role->access == CallerAccess::Drive ? "w " : "r ") +
               role->account_id.value_or("-");
    }
    return "other";
}

TEST_F(AgentTickets, GrantsAreCheckedAgainstThePushedIdentity) {
    testing::LogCapture log;
    const std::string ticket = agent_ticket('a');
    grant(ticket, {{"ok", true}, {"access", "read"}, {"tool", "session_list"}});
    // The blanks around the ticket must be gone before it is hashed: the request checked below
    // carries the hash of the bare ticket.
    EXPECT_EQ(outcome(use("  " + ticket + " ", "GET", "/agent/devices/local/sessions")), "admitted r user-a");
    const auto asked = server_.requests().back();
    // The question is asked with the app's pushed sign-in, not with anything the ticket's bearer
    // supplied.
    EXPECT_EQ(asked["authorization"], "Bearer " + app_);
    EXPECT_EQ(asked["body"], (Json{{"p_device", "dev-1"}, {"p_hash", sha256_hex(ticket)}}.dump()));
    EXPECT_EQ(log.count("agent host: a plugin ticket used (session_list / read)"), 1u);

    // Refused without a question: wrong form, a path no ticket reaches.
    const std::size_t before = ticket_checks();
    // The bad forms are a ticket cut to 47 characters, one with a character too many, and one of 5
    // + 42 + 1 = 48 characters that ends in "!". Refusing them locally means that malformed input
    // costs no request.
    for (const std::string& bad : {ticket.substr(0, 47), ticket + "a", "tvat_" + std::string(42, 'a') + "!"}) {
        EXPECT_EQ(outcome(use(bad, "GET", "/agent/devices/local/sessions")), "403 AGENT-UNAUTHORISED") << bad;
    }
    EXPECT_EQ(outcome(use(agent_ticket('b'), "GET", "/agent/automations")), "403 AGENT-UNAUTHORISED");
    EXPECT_EQ(ticket_checks(), before);

    // Not granted, or granted in a shape that is not understood.
    const struct {
        char fill;
        Json answer;
        int status;
    } refusals[] = {
        {'c', {{"ok", false}, {"access", "read"}}, 200},
        {'d', {{"ok", "true"}, {"access", "read"}}, 200},
        {'e', {{"ok", true}, {"access", "write"}}, 200},
        {'f', {{"ok", true}, {"access", "read"}}, 403},
    };
    for (const auto& r : refusals) {
        // Each row has its own ticket, so an earlier row's outcome cannot decide a later one.
        grant(agent_ticket(r.fill), r.answer, r.status);
        EXPECT_EQ(outcome(use(agent_ticket(r.fill), "GET", "/agent/devices/local/sessions")), "403 AGENT-UNAUTHORISED")
            << r.answer.dump();
    }
}

// The server may offer a longer ttl, but the host caps it so that a withdrawn read grant stops
// working within a minute. Without a ttl nothing is cached.
TEST_F(AgentTickets, ReadGrantsAreCachedForAtMostSixtySeconds) {
    const std::string long_lived = agent_ticket('a');
    const std::string uncached = agent_ticket('b');
    grant(long_lived, {{"ok", true}, {"access", "read"}, {"ttl", 300}});
    grant(uncached, {{"ok", true}, {"access", "read"}});
    const std::string path = "/agent/devices/local/sessions";

    EXPECT_EQ(outcome(use(long_lived, "GET", path)), "admitted r user-a");
    clock_->advance(59s);
    EXPECT_EQ(outcome(use(long_lived, "GET", path)), "admitted r user-a");
    EXPECT_EQ(ticket_checks(), 1u);
    // 59 + 1 = 60 s after the first check the entry is already stale, so the limit itself no
    // longer counts as cached.
    clock_->advance(1s);
    EXPECT_EQ(outcome(use(long_lived, "GET", path)), "admitted r user-a");
    EXPECT_EQ(ticket_checks(), 2u);

    EXPECT_EQ(outcome(use(uncached, "GET", path)), "admitted r user-a");
    EXPECT_EQ(outcome(use(uncached, "GET", path)), "admitted r user-a");
    // The uncached ticket adds one check per use: 2 + 2 = 4.
    EXPECT_EQ(ticket_checks(), 4u);
}

// The grant's ttl of 60 must not make a drive ticket reusable. The second use is refused with the
// check count still at 1, so the host itself remembers that the ticket is spent.
TEST_F(AgentTickets, ADriveTicketServesOneRequest) {
    const std::string ticket = agent_ticket('a');
    grant(ticket, {{"ok", true}, {"access", "drive"}, {"tool", "session_stop"}, {"session_id", "s-1"}, {"ttl", 60}});
    const std::string path = "/agent/devices/local/sessions/s-1/stop";
    EXPECT_EQ(outcome(use(ticket, "POST", path)), "admitted w user-a");
    EXPECT_EQ(outcome(use(ticket, "POST", path)), "403 AGENT-UNAUTHORISED");
    EXPECT_EQ(ticket_checks(), 1u);
}

TEST_F(AgentTickets, TheIdentityMustOutliveTheCheck) {
    const std::string ticket = agent_ticket('a');
    grant(ticket, {{"ok", true}, {"access", "read"}});
    // With exactly 5 s left the sign-in counts as ended and the server is not asked. With 6 s
    // left, as set further down, the same ticket passes, so the early refusal did not use it up.
    clock_->set_unix(kNow + 3600 - 5);  // the sign-in ends within 5 s
    EXPECT_EQ(outcome(use(ticket, "GET", "/agent/cli/detect")), "403 AGENT-UNAUTHORISED");
    EXPECT_EQ(ticket_checks(), 0u);
    clock_->set_unix(kNow + 3600 - 6);
    EXPECT_EQ(outcome(use(ticket, "GET", "/agent/cli/detect")), "admitted r user-a");
}

TEST_F(AgentTickets, A401DropsThePushedSignIn) {
    const std::string ticket = agent_ticket('a');
    scenario_["users"] = Json::object();  // the app's sign-in has expired at the account server
    server_.scenario(scenario_);
    EXPECT_EQ(outcome(use(ticket, "GET", "/agent/cli/detect")), "403 AGENT-UNAUTHORISED");
    // Once the server rejects the sign-in the host forgets the identity as well, so the app has to
    // push again before the host has a device to check tickets for.
    EXPECT_FALSE(identity_device_id(*state_));
}

// A grant is matched with the request by access, tool, method, path and, for some tools, session
// and body. The rows mostly come as an admitted request followed by variants that change one of
// these, so a new tool or path needs both kinds.
TEST_F(AgentTickets, EachGrantCoversItsOwnScope) {
    // An input grant covers exact bytes. It carries the SHA-256 of this text, newline included, so
    // the same ticket with other data is refused.
    const std::string input = "ls -la\n";
    const struct {
        const char* name;
        // Holds only the part of the answer that differs, as "ok" is added in the loop. A session
        // id may be a number: 42 has to match the path segment "42".
        Json grant;
        std::string method;
        // Scope depends on the number of segments. The lists have four, as in
        // /agent/devices/local/sessions, and a read grant tied to a session does not reach them. A
        // session's output has six, while five or seven are refused. A read grant without a
        // session may read any session's output.
        std::string path;
        // A null here means the request has no body. For a start the permission mode is compared
        // without regard to case or outer blanks, so " BYPASSpermissions " is still recognised and
        // refused.
        Json body;
        // Nearly every refusal has the same code. A read grant used to POST to the session list is
        // the exception, with AGENT-READ-ONLY.
        std::string expected;
    } cases[] = {
        {"detect, read", {{"access", "read"}}, "GET", "/agent/cli/detect", nullptr, "admitted r user-a"},
        {"detect, drive", {{"access", "drive"}}, "GET", "/agent/cli/detect", nullptr, "admitted w user-a"},
        {"detect POST", {{"access", "read"}}, "POST", "/agent/cli/detect", nullptr, "403 AGENT-UNAUTHORISED"},
        {"read list", {{"access", "read"}}, "get", "/agent/devices/local/discovered", nullptr, "admitted r user-a"},
        {"read list with a session", {{"access", "read"}, {"session_id", "s-1"}}, "GET",
         "/agent/devices/local/sessions", nullptr, "403 AGENT-UNAUTHORISED"},
        {"read POST", {{"access", "read"}}, "POST", "/agent/devices/local/sessions", nullptr, "403 AGENT-READ-ONLY"},
        {"read DELETE", {{"access", "read"}}, "DELETE", "/agent/devices/local/sessions", nullptr,
         "403 AGENT-UNAUTHORISED"},
        {"read output", {{"access", "read"}, {"session_id", "s-1"}}, "GET", "/agent/devices/local/sessions/s-1/output",
         nullptr, "admitted r user-a"},
        {"read output of another", {{"access", "read"}, {"session_id", "s-1"}}, "GET",
         "/agent/devices/local/sessions/s-2/output", nullptr, "403 AGENT-UNAUTHORISED"},
        {"read activity, no session", {{"access", "read"}}, "GET", "/agent/devices/local/discovered/x/activity",
         nullptr, "admitted r user-a"},
        {"read five segments", {{"access", "read"}}, "GET", "/agent/devices/local/sessions/s-1", nullptr,
         "403 AGENT-UNAUTHORISED"},
        {"read seven segments", {{"access", "read"}}, "GET", "/agent/devices/local/sessions/s-1/output/x", nullptr,
         "403 AGENT-UNAUTHORISED"},
        {"input", {{"access", "drive"}, {"tool", "session_send_input"}, {"session_id", "s-1"},
                   {"input_sha256", to_lower_ascii(sha256_hex(input))}},
         "POST", "/agent/devices/local/sessions/s-1/input", {{"data", input}}, "admitted w user-a"},
        {"input, upper-case digest", {{"access", "drive"}, {"tool", "session_send_input"}, {"session_id", "s-1"},
                                      {"input_sha256", "ABC"}},
         "POST", "/agent/devices/local/sessions/s-1/input", {{"data", input}}, "403 AGENT-UNAUTHORISED"},
        {"input, other data", {{"access", "drive"}, {"tool", "session_send_input"}, {"session_id", "s-1"},
                               {"input_sha256", sha256_hex(input)}},
         "POST", "/agent/devices/local/sessions/s-1/input", {{"data", "rm -rf ~\n"}}, "403 AGENT-UNAUTHORISED"},
        {"input, no session in the grant", {{"access", "drive"}, {"tool", "session_send_input"},
                                            {"input_sha256", sha256_hex(input)}},
         "POST", "/agent/devices/local/sessions/s-1/input", {{"data", input}}, "403 AGENT-UNAUTHORISED"},
        {"start", {{"access", "drive"}, {"tool", "session_start"}}, "POST", "/agent/devices/local/sessions",
         {{"cli", "claude"}, {"permissionMode", "default"}}, "admitted w user-a"},
        {"start bypassing", {{"access", "drive"}, {"tool", "session_start"}}, "POST", "/agent/devices/local/sessions",
         {{"permissionMode", " BYPASSpermissions "}}, "403 AGENT-UNAUTHORISED"},
        {"start, opening a discovered one", {{"access", "drive"}, {"tool", "session_start"}, {"session_id", 42}},
         "POST", "/agent/devices/local/discovered/42/open", nullptr, "admitted w user-a"},
        {"start with a session, on the list", {{"access", "drive"}, {"tool", "session_start"}, {"session_id", "s-1"}},
         "POST", "/agent/devices/local/sessions", nullptr, "403 AGENT-UNAUTHORISED"},
        {"stop", {{"access", "drive"}, {"tool", "session_stop"}, {"session_id", "s-1"}}, "POST",
         "/agent/devices/local/sessions/s-1/stop", nullptr, "admitted w user-a"},
        {"stop by GET", {{"access", "drive"}, {"tool", "session_stop"}, {"session_id", "s-1"}}, "GET",
         "/agent/devices/local/sessions/s-1/stop", nullptr, "403 AGENT-UNAUTHORISED"},
        {"unknown tool", {{"access", "drive"}, {"tool", "session_delete"}, {"session_id", "s-1"}}, "POST",
         "/agent/devices/local/sessions/s-1/stop", nullptr, "403 AGENT-UNAUTHORISED"},
    };
    // The 23 rows use the letters 'A' to 'W'. A table of more than 26 would run past 'Z' into
    // punctuation, and the ticket's form might then be what gets refused.
    char fill = 'A';
    for (const auto& c : cases) {
        // A new ticket per row keeps cached reads and spent drive tickets from deciding the next
        // row.
        const std::string ticket = agent_ticket(fill++);
        Json answer = c.grant;
        answer["ok"] = true;
        grant(ticket, answer);
        EXPECT_EQ(outcome(use(ticket, c.method, c.path, c.body.is_null() ? std::nullopt : std::optional<Json>(c.body))),
                  c.expected)
            << c.name;
    }
}

}  // namespace agent_ticket_test
}  // namespace telvoro::machost
