/*
 * Checks the request bodies, answer parsers and three calls that the agent makes to its device
 * service, without running curl. The body and parser tests work on plain values and JSON text. The
 * fetch, report and gate tests pass a RecordingCurl runner instead, which returns a prepared
 * answer and keeps the configuration it was handed, so a test can compare the sent body with the
 * one the body builders give. A prepared answer is the response body, a newline and the HTTP
 * status, and that status decides between success and error.
 */
#include "service/actions.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/fingerprint.h"
#include "fakes/temp_dir.h"
#include "fakes/test_keys.h"

namespace telvoro {
namespace actions_test {

namespace fs = std::filesystem;

constexpr const char* kDeviceId = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* kUserId = "a1b2c3d4-e5f6-4789-8abc-def012345678";

// The key is static, so it is generated once per process and copied into each context. Contexts
// from separate calls therefore share one key, which lets the gate test write it to disk and still
// build a matching context later.
DeviceContext test_context() {
    static const RsaPrivateKey key(EVP_RSA_gen(2048), EVP_PKEY_free);
    DeviceContext ctx;
    ctx.signer = {.private_key = key, .device_id = kDeviceId, .agent_version = "1.2.54"};
    ctx.device_self_url = "https://svc.test/api/device_self";
    ctx.api_key = "key";
    ctx.device_id = kDeviceId;
    ctx.user_id = kUserId;
    return ctx;
}

// A curl stand-in that keeps the configuration it was given and prints `out`.
struct RecordingCurl {
    // Read when the runner is called, not when it is made, so a test can assign a new answer
    // between two calls.
    std::string out;
    // Holds the latest run's configuration only. It stays empty until the first run, which the
    // gate test uses to show that curl was not started.
    std::string config;
    // The lambda captures this, so the struct must stay in place and outlive the runner. The exit
    // status is 0 in each run, so errors in these tests come from the HTTP status in `out`.
    CurlRunner runner() {
        return [this](std::string_view text) -> Result<CurlRun> {
            config = text;
            return CurlRun{ExitStatus{0, std::nullopt}, out, ""};
        };
    }
    // The body as the configuration carries it, unquoted by comparison.
    bool sent_body(const std::string& wire) const {
        // The newlines on both sides make this match a whole line, so a body that is merely the
        // start of a longer one does not count. The value is quoted by the same function the
        // expectation relies on, which avoids unescaping the configuration.
        return config.find("\ndata-binary = " + quote_curl_config_value(wire) + "\n") !=
               std::string::npos;
    }
};

// Compares exact text, so a changed key order or an added space fails. The container flag travels
// as the string "1" or "0", not as a JSON boolean.
TEST(ServiceActions, BodiesAreCompactWithSortedKeys) {
    const auto ctx = test_context();
    EXPECT_EQ(to_wire_json(rollout_status_body(ctx, true)),
              std::string(R"({"action":"status","device_info":{"container":"1"},"deviceid":")") +
                  kDeviceId + R"(","useruuid":")" + kUserId + R"("})");
    EXPECT_EQ(rollout_status_body(ctx, false)["device_info"], Json({{"container", "0"}}));
    // The quotes inside the detail must come out escaped, or the body would no longer be valid
    // JSON.
    EXPECT_EQ(to_wire_json(agent_report_body(ctx, "bad", "1.2.54", "owner", "crash \"x\"")),
              std::string(R"({"action":"agent_report","channel":"owner","detail":"crash \"x\"",)") +
                  R"("deviceid":")" + kDeviceId + R"(","kind":"bad","useruuid":")" + kUserId +
                  R"(","version":"1.2.54"})");
    EXPECT_EQ(to_wire_json(gate_body(ctx, "tok")),
              std::string(R"({"action":"gate","deviceid":")") + kDeviceId +
                  R"(","token":"tok","useruuid":")" + kUserId + R"("})");
}

// An answer has three possible outcomes: an error, success without a state, and success with a
// state. The flags `ok` and `has_state` select which one a case expects.
TEST(ServiceActions, RolloutAnswers) {
    struct Case {
        const char* answer;
        bool ok;
        bool has_state;
        // Compared only when the case has a state; the other cases leave it at its defaults.
        AgentStatus expected;
    };
    // A missing or null agent, or an answer that is not an object, means no state. An agent of the
    // wrong type is malformed. Null is accepted for the version but not for the channel, and
    // unknown members such as "extra" are ignored.
    const Case cases[] = {
        {R"({})", true, false, {}},
        {R"({"agent":null})", true, false, {}},
        {R"([1])", true, false, {}},
        {R"({"agent":{}})", true, true, {}},
        {R"({"agent":{"channel":"owner","channel_paused":true,"rollout_paused":false,
             "version":"1.3.0","extra":[1]}})",
         true, true, {"owner", true, false, "1.3.0"}},
        {R"({"agent":{"version":null}})", true, true, {}},
        {R"({"agent":{"channel":5}})", false, false, {}},
        {R"({"agent":{"channel":null}})", false, false, {}},
        {R"({"agent":{"rollout_paused":"true"}})", false, false, {}},
        {R"({"agent":{"channel_paused":1}})", false, false, {}},
        {R"({"agent":{"version":7}})", false, false, {}},
        {R"({"agent":"stable"})", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto state = read_rollout_answer(Json::parse(c.answer));
        if (!c.ok) {
            ASSERT_FALSE(state);
            EXPECT_EQ(state.error().message, "device_self: agent malformed");
            // A failed result holds no state, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(state);
        ASSERT_EQ(state->has_value(), c.has_state);
        if (!c.has_state) continue;
        EXPECT_EQ((*state)->channel, c.expected.channel);
        EXPECT_EQ((*state)->channel_paused, c.expected.channel_paused);
        EXPECT_EQ((*state)->rollout_paused, c.expected.rollout_paused);
        EXPECT_EQ((*state)->version, c.expected.version);
    }
}

// An empty reason means the gate is open. The first matching reason wins: with both pauses set the
// answer is rollout_paused, not channel_paused.
TEST(ServiceActions, RolloutGateReasons) {
    struct Case {
        std::optional<AgentStatus> status;
        std::optional<std::string_view> reason;
    };
    // Channel names are case-sensitive, so "Stable" is unknown. A default AgentStatus passes, so
    // an answer with an empty agent object does not block the rollout.
    const Case cases[] = {
        {std::nullopt, "status_unavailable"},
        {AgentStatus{"stable", true, true, {}}, "rollout_paused"},
        {AgentStatus{"stable", true, false, {}}, "channel_paused"},
        {AgentStatus{"test", false, false, {}}, "unknown_channel"},
        {AgentStatus{"Stable", false, false, {}}, "unknown_channel"},
        {AgentStatus{"canary", false, false, {}}, std::nullopt},
        {AgentStatus{"owner", false, false, {}}, std::nullopt},
        {AgentStatus{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rollout_gate_reason(c.status), c.reason);
}

// Case, outer spaces, hyphens and underscores do not count, wherever they stand: "ful-l" reads as
// full. An unknown or empty word gives no value rather than None, so callers can tell the two
// apart.
TEST(ServiceActions, AgenticWords) {
    using A = AgenticAccess;
    const std::pair<const char*, std::optional<A>> cases[] = {
        {"full", A::Full},         {" FULL ", A::Full},       {"Read-Only", A::ReadOnly},
        {"read_only", A::ReadOnly}, {"read", A::ReadOnly},    {"readonly", A::ReadOnly},
        {"none", A::None},         {"Off", A::None},          {"maybe", std::nullopt},
        {"", std::nullopt},        {"ful-l", A::Full},
    };
    for (const auto& [word, access] : cases) EXPECT_EQ(parse_agentic_access(word), access) << word;
}

TEST(ServiceActions, GateAnswerTakesDefaultsForMissingOrMistypedMembers) {
    // The defaults grant nothing: not allowed, no shell, no admin, files "off". Only the ttl has a
    // positive default, 60.
    const GateAnswer empty = GateAnswer::from_json(Json::parse("{}"));
    EXPECT_FALSE(empty.allowed);
    EXPECT_EQ(empty.user_id, std::nullopt);
    EXPECT_EQ(empty.files_right, "off");
    EXPECT_FALSE(empty.shell_allowed);
    EXPECT_EQ(empty.agentic, std::nullopt);
    EXPECT_EQ(empty.role, std::nullopt);
    EXPECT_FALSE(empty.is_admin);
    EXPECT_EQ(empty.reason, std::nullopt);
    EXPECT_EQ(empty.ttl, 60u);
    EXPECT_EQ(empty.purpose, std::nullopt);

    const GateAnswer full = GateAnswer::from_json(Json::parse(R"({
        "allowed": true, "user_id": "u1", "files_right": "read", "shell_allowed": true,
        "agentic": "Read-Only", "role": "member", "is_admin": true, "reason": "ok",
        "ttl": 120, "ticket": {"purpose": "files", "access": "x"}})"));
    EXPECT_TRUE(full.allowed);
    EXPECT_EQ(full.user_id, "u1");
    EXPECT_EQ(full.files_right, "read");
    EXPECT_TRUE(full.shell_allowed);
    EXPECT_EQ(full.agentic, AgenticAccess::ReadOnly);
    EXPECT_EQ(full.role, "member");
    EXPECT_TRUE(full.is_admin);
    EXPECT_EQ(full.reason, "ok");
    EXPECT_EQ(full.ttl, 120u);
    EXPECT_EQ(full.purpose, "files");

    // Values are not converted: the string "true" and the number 1 do not count as true, and a
    // negative ttl falls back to 60.
    const GateAnswer mistyped = GateAnswer::from_json(Json::parse(R"({
        "allowed": "true", "user_id": 5, "files_right": false, "shell_allowed": 1,
        "agentic": 3, "is_admin": "yes", "ttl": -5, "ticket": {"purpose": 1}})"));
    EXPECT_FALSE(mistyped.allowed);
    EXPECT_EQ(mistyped.user_id, std::nullopt);
    EXPECT_EQ(mistyped.files_right, "off");
    EXPECT_FALSE(mistyped.shell_allowed);
    EXPECT_EQ(mistyped.agentic, std::nullopt);
    EXPECT_FALSE(mistyped.is_admin);
    EXPECT_EQ(mistyped.ttl, 60u);
    EXPECT_EQ(mistyped.purpose, std::nullopt);

    struct Case {
        const char* answer;
        std::optional<AgenticAccess> agentic;
        std::uint64_t ttl;
        std::optional<std::string> purpose;
    };
    // A boolean agentic maps to Full or None. A ttl of 0 is kept, while "30" and 1.5 become 60. A
    // ticket without a usable purpose counts as "agentic" once it has an access member, even a
    // null one.
    const Case cases[] = {
        {R"({"agentic": true, "ttl": "30"})", AgenticAccess::Full, 60, std::nullopt},
        {R"({"agentic": false, "ttl": 1.5})", AgenticAccess::None, 60, std::nullopt},
        {R"({"agentic": "maybe", "ttl": 0})", std::nullopt, 0, std::nullopt},
        {R"({"ticket": {"access": null}})", std::nullopt, 60, "agentic"},
        {R"({"ticket": {"purpose": 2, "access": "rw"}})", std::nullopt, 60, "agentic"},
        {R"({"ticket": "x"})", std::nullopt, 60, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const GateAnswer answer = GateAnswer::from_json(Json::parse(c.answer));
        EXPECT_EQ(answer.agentic, c.agentic);
        EXPECT_EQ(answer.ttl, c.ttl);
        EXPECT_EQ(answer.purpose, c.purpose);
    }
}

TEST(ServiceActions, FetchRolloutStateSendsTheStatusAction) {
    const auto ctx = test_context();
    RecordingCurl curl{.out = "{\"agent\":{\"channel\":\"canary\"}}\n200", .config = {}};
    auto state = fetch_rollout_state(ctx, curl.runner());
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_TRUE(state->has_value());
    EXPECT_EQ((*state)->channel, "canary");
    // The container flag is taken from the machine running the test, so the expected body fits
    // inside and outside a container.
    EXPECT_TRUE(curl.sent_body(to_wire_json(rollout_status_body(ctx, is_in_container()))))
        << curl.config;

    // The body is valid JSON, yet the call must fail because of the 502.
    curl.out = "{\"error\":\"x\"}\n502";
    auto failed = fetch_rollout_state(ctx, curl.runner());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "device_self 502");
}

TEST(ServiceActions, AgentReportIgnoresTheAnswerContent) {
    const auto ctx = test_context();
    RecordingCurl curl{.out = "{\"error\":\"ignored\"}\n200", .config = {}};
    EXPECT_TRUE(send_agent_report(ctx, "version", "1.2.54", "stable", "d", curl.runner()));
    EXPECT_TRUE(curl.sent_body(
        to_wire_json(agent_report_body(ctx, "version", "1.2.54", "stable", "d"))));

    // A refusal may come with an empty body; the status alone is enough for the error.
    curl.out = "\n403";
    auto refused = send_agent_report(ctx, "version", "1.2.54", "stable", "d", curl.runner());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "device_self 403");
}

TEST(ServiceActions, GateLoadsTheInstallAfreshOnEveryCall) {
    const testing::TempDir temp("gate-test");
    const fs::path& dir = temp.path();
    InstallLayout layout;
    layout.identity_dir = dir / "identity";
    layout.properties_file = dir / "telvoro.properties";
    RecordingCurl curl{.out = R"({"allowed":true,"ttl":30})" "\n200", .config = {}};

    // Neither the properties nor the identity files exist yet, so the call must fail before it
    // reaches curl.
    auto no_config = ask_service_gate(layout, "tok", curl.runner());
    ASSERT_FALSE(no_config);
    EXPECT_TRUE(no_config.error().message.starts_with("config: ")) << no_config.error().message;
    EXPECT_TRUE(curl.config.empty());

    std::ofstream(layout.properties_file)
        << "ostrelinApiUrl=https://svc.test/api\nostrelinPublicAuthKey=key\n";
    fs::create_directories(layout.identity_dir / "cloudcerts");
    std::ofstream(layout.identity_dir / "deviceuuid.txt") << kDeviceId << "\n";
    std::ofstream(layout.identity_dir / "useruuid.txt") << kUserId << "\n";
    // A fatal failure inside the helper returns only from the helper; the macro makes it end this
    // test as well.
    ASSERT_NO_FATAL_FAILURE(testing::write_key_pem(test_context().signer.private_key.get(),
                                                   layout.identity_dir / "cloudcerts" / "UserCert.key", false));

    // The same layout object now succeeds, so the earlier failure was not remembered.
    auto answer = ask_service_gate(layout, "tok", curl.runner());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->allowed);
    EXPECT_EQ(answer->ttl, 30u);
    EXPECT_NE(curl.config.find("\nurl = \"https://svc.test/api/device_self\"\n"), std::string::npos)
        << curl.config;
    // The id files end in a newline, so this match also shows that the ids are trimmed.
    EXPECT_TRUE(curl.sent_body(to_wire_json(gate_body(test_context(), "tok")))) << curl.config;
}

}  // namespace actions_test
}  // namespace telvoro
