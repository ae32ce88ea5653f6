// Admission by the Mac agent host: the identity call, the listed-user check
// the gate asks, and agent tickets, each against the account server stand-in.

#include "machost/admission.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fakes/log_capture.h"
#include "host/admission/caller_admission.h"
#include "machost/account_server_fixture.h"

namespace telvoro::machost {
namespace admission_test {

using testing::agent_ticket;
using testing::FakeAccountServer;
using testing::sign_in_token;

// Runs the host's admission calls in process, with a local fake in the account server's place that
// knows a few sign-ins by their token. An identity POST binds the served account and the device id
// in state_, and the listed-user check and the sign-in gate answer from that state, so a test that
// expects an admission pushes an identity first. The fake's request count shows whether an answer
// needed the server or was reached locally. Time stands still at kNow, which makes token expiries
// plain offsets from it. The last test uses none of this and checks a table of source addresses.
constexpr std::int64_t kNow = 1'700'000'000;

class Admission : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
        // server that has no port.
        ASSERT_NE(server_.port(), 0);
        state_ = new_account_checker("/nonexistent/support", server_.settings());
        // The clock is replaced before the first call, so sign-in expiry is judged against kNow
        // and not the real date, by which these tokens would long have expired.
        state_->clock = clock_;
        server_.scenario(scenario_);
    }

    // The defaults describe an acceptable loopback call for dev-1, so a test states only what it
    // changes. The credential is optional because a call without one is a case of its own.
    IdentityAnswer identity(const std::string& method, const std::optional<std::string>& credential,
                            const std::string& body = R"({"device_id":"dev-1"})", bool loopback = true) {
        return handle_identity_call(IdentityCall{method, body, loopback, credential}, *state_);
    }

    // The app signs in and pushes its identity for dev-1.
    void push_identity() {
        const auto answer = identity("POST", app_);
        // The ASSERT macros return from the function they stand in, so this helper has to be void.
        // The body goes into the message because it carries the refusal code.
        ASSERT_EQ(answer.status, 200) << answer.body.dump();
    }

    // Counts requests since the fixture was built, those of push_identity included. Tests that
    // push first therefore compare with a count taken earlier instead of with zero.
    std::size_t asked() const { return server_.requests().size(); }

    FakeAccountServer server_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kNow);
    std::shared_ptr<DesktopHostState> state_;
    const std::string app_ = sign_in_token("user-a", kNow + 3600);
    const std::string app_again_ = sign_in_token("user-a", kNow + 7200);  // the same account, a later sign-in
    const std::string other_ = sign_in_token("user-b", kNow + 3600);
    const std::string listed_ = sign_in_token("user-c", kNow + 3600);
    // Members are initialised in the order they are declared, so this has to stay below the tokens
    // it uses as keys. "users" says which account a token belongs to, and "reach" which devices a
    // token is listed for: only user-c's token has dev-1. The last two users are known to the
    // server on purpose, so that refusing them can only be the host's own decision.
    Json scenario_ = {{"users",
                       {{app_, "user-a"},
                        {app_again_, "user-a"},
                        {other_, "user-b"},
                        {listed_, "user-c"},
                        {"two.parts", "user-a"},
                        {sign_in_token("user-a", 0), "user-a"}}},
                      {"reach", {{listed_, {{"dev-1", true}}}}}};
};

// What the host can judge by itself, such as the peer, the method and the kind of credential, has
// to be settled before a credential is sent anywhere.
TEST_F(Admission, IdentityCallsAreRefusedBeforeAnyAccountServerCall) {
    const struct {
        const char* name;
        std::string method;
        std::optional<std::string> credential;
        bool loopback;
        int status;
        const char* code;
    } cases[] = {
        {"LAN peer", "POST", app_, false, 403, "AGENT-UNAUTHORISED"},
        {"no credential", "POST", std::nullopt, true, 403, "AGENT-UNAUTHORISED"},
        {"blank credential", "POST", "  ", true, 403, "AGENT-UNAUTHORISED"},
        {"agent ticket", "POST", agent_ticket('a'), true, 403, "AGENT-UNAUTHORISED"},
        {"device ticket", "POST", "tvdt_x", true, 403, "AGENT-UNAUTHORISED"},
        {"GET", "GET", app_, true, 405, "AGENT-BAD-REQUEST"},
    };
    // Whole bodies are compared, so a refusal that carried any field besides the error code would
    // fail here.
    for (const auto& c : cases) {
        const auto answer = identity(c.method, c.credential, R"({"device_id":"dev-1"})", c.loopback);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, (Json{{"error", c.code}})) << c.name;
        EXPECT_FALSE(answer.other_account_asked) << c.name;
    }
    // One count after the loop covers the whole table, since a single question from any case would
    // make it non-zero.
    EXPECT_EQ(asked(), 0u);
    EXPECT_FALSE(identity_device_id(*state_));
}

// Covers the refusals a loopback POST with a credential can still meet, then one accepted call.
// The refused calls come first so that the accepted one also shows they bound no account.
TEST_F(Admission, IdentityPostChecksSignInBodyAndToken) {
    testing::LogCapture log;
    // The too-long device id has 129 characters. In the oversized body the padding alone is 4096
    // spaces, so the rest of the JSON takes it past the limit although its device id is good.
    const struct {
        const char* name;
        std::string credential;
        std::string body;
        int status;
        const char* code;
    } cases[] = {
        {"unknown sign-in", sign_in_token("nobody", kNow + 60), R"({"device_id":"dev-1"})", 403, "AGENT-UNAUTHORISED"},
        {"no device id", app_, R"({"device":"dev-1"})", 400, "AGENT-BAD-REQUEST"},
        {"device id with a slash", app_, R"({"device_id":"dev/1"})", 400, "AGENT-BAD-REQUEST"},
        {"device id too long", app_, R"({"device_id":")" + std::string(129, 'd') + "\"}", 400, "AGENT-BAD-REQUEST"},
        {"body over 4096", app_, R"({"device_id":"dev-1","pad":")" + std::string(4096, ' ') + "\"}", 400,
         "AGENT-BAD-REQUEST"},
        {"not JSON", app_, "device_id=dev-1", 400, "AGENT-BAD-REQUEST"},
        // The account server accepted these; their form is refused after it.
        {"two parts", "two.parts", R"({"device_id":"dev-1"})", 403, "AGENT-UNAUTHORISED"},
        {"exp 0", sign_in_token("user-a", 0), R"({"device_id":"dev-1"})", 403, "AGENT-UNAUTHORISED"},
    };
    for (const auto& c : cases) {
        const auto answer = identity("POST", c.credential, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, (Json{{"error", c.code}})) << c.name;
    }
    EXPECT_FALSE(identity_device_id(*state_));

    // Method case and blanks around the credential are tolerated. The stored sign-in is compared
    // with the bare app_ below, so it must be kept trimmed, because a later DELETE is matched
    // against it.
    const auto set = identity("post", "  " + app_ + " ", R"({"device_id":"Dev_1.a-b"})");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, (Json{{"ok", true}}));
    EXPECT_EQ(identity_device_id(*state_).value_or("<none>"), "Dev_1.a-b");
    EXPECT_EQ(state_->served_account.value_or("<none>"), "user-a");
    EXPECT_EQ(state_->identity->sign_in, app_);
    // The expiry is taken from the token itself: 1'700'000'000 + 3600 = 1'700'003'600.
    EXPECT_EQ(state_->identity->exp, static_cast<std::uint64_t>(kNow + 3600));
    // A count of one means that no refused call had already claimed the host for its account.
    EXPECT_EQ(log.count("agent host: serving the account of the app that asked first"), 1u);
    EXPECT_EQ(log.count("agent host: identity set"), 1u);
    // Five rows of the table expect this code: the missing, slashed and overlong device ids, the
    // oversized body and the text that is not JSON.
    EXPECT_EQ(log.count("agent host: refused an identity call (AGENT-BAD-REQUEST)"), 5u);
}

// The served account and the pushed identity have separate lifetimes. A foreign POST clears the
// identity but not the account, which is why user-a can push again halfway through while user-b
// stays a mismatch.
TEST_F(Admission, AnotherAccountIsAMismatchThatEndsTheHost) {
    push_identity();
    const auto post = identity("POST", other_);
    EXPECT_EQ(post.status, 403);
    EXPECT_EQ(post.body, (Json{{"error", "AGENT-ACCOUNT-MISMATCH"}}));
    EXPECT_TRUE(post.other_account_asked);
    EXPECT_FALSE(identity_device_id(*state_));  // forgotten
    EXPECT_EQ(state_->served_account.value_or("<none>"), "user-a");  // kept for the process's life

    push_identity();
    const auto del = identity("DELETE", other_);
    EXPECT_EQ(del.status, 403);
    EXPECT_EQ(del.body, (Json{{"error", "AGENT-ACCOUNT-MISMATCH"}}));
    EXPECT_FALSE(del.other_account_asked);  // only a POST ends the host
    // A foreign DELETE must not work as a way to sign the app out, so the identity outlives it.
    EXPECT_TRUE(identity_device_id(*state_));
}

TEST_F(Admission, DeleteForgetsTheIdentity) {
    push_identity();
    const std::size_t before = asked();
    // The stored sign-in itself: no question to the account server.
    EXPECT_EQ(identity("DELETE", app_).status, 200);
    EXPECT_EQ(asked(), before);
    EXPECT_FALSE(identity_device_id(*state_));

    // Another sign-in of the served account is verified first.
    push_identity();
    EXPECT_EQ(identity("DELETE", app_again_).status, 200);
    // The two requests are the second push and the check of app_again_. That token differs from
    // the stored one, so only the server can tell that it belongs to user-a.
    EXPECT_EQ(asked(), before + 2);
    EXPECT_FALSE(identity_device_id(*state_));

    EXPECT_EQ(identity("DELETE", sign_in_token("nobody", kNow)).body, (Json{{"error", "AGENT-UNAUTHORISED"}}));
}

TEST_F(Admission, ListedUsersAndTheServedAccount) {
    testing::LogCapture log;
    // Until an app has pushed its identity there is no account to compare with. The check refuses
    // even the future owner's token and does not take the caller's account as the served one.
    const GateAnswer early = admit_listed_user(*state_, app_);
    EXPECT_FALSE(early.allowed);
    EXPECT_EQ(early.reason.value_or(""), "the Telvoro app on this Mac has not signed in to Telvoro Automation yet");
    EXPECT_EQ(early.ttl, 1u);
    EXPECT_EQ(asked(), 0u);  // nothing is bound by a caller

    push_identity();
    // The owner is recognised by account and not by token: app_again_ was never pushed, yet it
    // belongs to user-a. Admissions carry a ttl of 60, refusals a ttl of 1, so a refused user who
    // gets listed does not wait long.
    const GateAnswer owner = admit_listed_user(*state_, " " + app_again_ + " ");
    EXPECT_TRUE(owner.allowed);
    EXPECT_EQ(owner.user_id.value_or(""), "user-a");
    EXPECT_EQ(owner.role.value_or(""), "owner");
    EXPECT_EQ(owner.files_right, "off");
    EXPECT_EQ(owner.ttl, 60u);

    const GateAnswer listed = admit_listed_user(*state_, listed_);
    EXPECT_TRUE(listed.allowed);
    EXPECT_EQ(listed.user_id.value_or(""), "user-c");
    // A listed user is admitted without a role, which is what tells them apart from the owner.
    EXPECT_FALSE(listed.role);
    EXPECT_EQ(listed.ttl, 60u);
    EXPECT_EQ(log.count("agent host: admitted a user listed for this device"), 1u);
    // The newest request is the listing question. Its device id comes from the pushed identity, as
    // the caller has no way to name one.
    EXPECT_EQ(server_.requests().back()["body"], R"({"p_install":"dev-1"})");

    // user-b is a valid sign-in that is not listed, while the next token is unknown to the server.
    // The two reasons must stay distinct.
    const GateAnswer stranger = admit_listed_user(*state_, other_);
    EXPECT_FALSE(stranger.allowed);
    EXPECT_EQ(stranger.reason.value_or(""), "not the account this Telvoro Automation serves");
    EXPECT_EQ(stranger.ttl, 1u);

    const GateAnswer unknown = admit_listed_user(*state_, "some.other.token");
    EXPECT_EQ(unknown.reason.value_or(""), "no valid sign-in");

    // Without the app's identity there is no device to ask about.
    EXPECT_EQ(identity("DELETE", app_).status, 200);
    const GateAnswer no_device = admit_listed_user(*state_, listed_);
    EXPECT_FALSE(no_device.allowed);
    EXPECT_EQ(no_device.reason.value_or(""), "not the account this Telvoro Automation serves");
}

TEST_F(Admission, AccountServerTroubleRefusesWithItsLogLine) {
    testing::LogCapture log;
    push_identity();
    // A 502 means the sign-in could not be checked. It must refuse like an invalid one, and only
    // the log line tells the two apart.
    scenario_["users"][other_] = Json{{"status", 502}, {"body", "{}"}};
    // The listing answer is the number 1 with status 200. Only a real JSON true may admit, so a
    // merely truthy value is refused.
    scenario_["reach"][listed_]["dev-1"] = Json{{"status", 200}, {"body", "1"}};
    server_.scenario(scenario_);
    EXPECT_EQ(admit_listed_user(*state_, other_).reason.value_or(""), "no valid sign-in");
    EXPECT_EQ(log.count("agent host: could not verify a sign-in (account server 502)"), 1u);
    EXPECT_FALSE(admit_listed_user(*state_, listed_).allowed);

    // With no account server settings no sign-in can be verified, so even a well-formed POST is
    // refused and binds nothing.
    auto without = new_account_checker("/nonexistent", std::nullopt);
    EXPECT_EQ(handle_identity_call(IdentityCall{"POST", R"({"device_id":"d"})", true, app_}, *without).status, 403);
    EXPECT_FALSE(without->served_account);
}

TEST_F(Admission, TheSignInGateAdmitsTheOwnerAndCachesRefusals) {
    push_identity();
    // The gate knows nothing of accounts and gets its answers from this callback. The lambda
    // captures the fixture, so the gate must not outlive the test.
    auto gate = new_sign_in_gate([this](std::string_view credential) -> Result<GateAnswer> {
        return admit_listed_user(*state_, credential);
    });
    const auto owner = admit_agentic_caller(app_, *gate);
    // std::get throws on the wrong alternative, so the kind is asserted before the role is read.
    ASSERT_TRUE(std::holds_alternative<CallerRole>(owner));
    EXPECT_EQ(std::get<CallerRole>(owner), (CallerRole{"user-a", CallerAccess::Owner}));

    const std::size_t before = asked();
    for (int i = 0; i < 3; ++i) {
        const auto refused = admit_agentic_caller(other_, *gate);
        ASSERT_TRUE(std::holds_alternative<AdmissionRefused>(refused));
    }
    EXPECT_EQ(asked(), before + 2);  // who it is, whether it is listed; then the cached refusal
}

TEST(MacHostSources, OnlyLoopbackPrivateAndLinkLocalAddressesStay) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},         {"127.255.0.9", true},      {"10.1.2.3", true},
        {"169.254.7.7", true},       {"172.16.0.1", true},       {"172.31.255.255", true},
        {"192.168.1.20", true},      {"::1", true},              {"fd12::5", true},
        {"fc00::1", true},           {"fe80::1", true},          {"febf::1", true},
        {"::ffff:192.168.1.20", true},
        // Carrier-grade NAT space is not private on the Mac host, mapped or not.
        {"100.64.0.1", false},       {"100.64.1.1", false},      {"100.80.0.5", false},
        {"100.127.255.254", false},  {"::ffff:100.64.1.1", false},
        {"100.63.255.255", false},   {"100.128.0.0", false},     {"172.32.0.1", false},
        {"172.15.255.255", false},   {"192.169.0.1", false},     {"8.8.8.8", false},
        {"198.51.100.7", false},     {"0.0.0.0", false},         {"fec0::1", false},
        {"2001:db8::1", false},      {"::", false},              {"::ffff:8.8.8.8", false},
    };
    for (const auto& [text, kept] : cases) {
        const auto address = IpAddress::parse(text);
        // The parsed address is dereferenced next, so a row that does not parse has to stop the
        // test here.
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(is_private_source(*address), kept) << text;
    }
}

}  // namespace admission_test
}  // namespace telvoro::machost

