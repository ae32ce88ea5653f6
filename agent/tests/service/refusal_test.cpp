#include "service/refusal.h"

#include <gtest/gtest.h>

#include "service/http_client.h"

namespace telvoro {
namespace {

const BridgeRefusal kNewSession{BridgeRefusal::NewSession{}};
const BridgeRefusal kAuthRefused{BridgeRefusal::Reauth{ReauthKind::AuthRefused}};
const BridgeRefusal kKeyRetired{BridgeRefusal::Reauth{ReauthKind::KeyRetired}};
const BridgeRefusal kReplaced{BridgeRefusal::Replaced{}};

BridgeRefusal transient(TransientCause cause, std::optional<std::uint32_t> hint = std::nullopt) {
    return {BridgeRefusal::Transient{cause, hint}};
}

TEST(Refusal, CloseCodes) {
    struct Case {
        std::uint16_t code;
        std::optional<std::string> reason;
        std::optional<std::uint32_t> hint;
        BridgeRefusal expected;
    };
    const Case cases[] = {
        {4401, "replaced", 30, kNewSession},  // reason and hint ignored
        {4403, "key_retired", std::nullopt, kKeyRetired},
        {4403, "KEY_RETIRED", std::nullopt, kAuthRefused},
        {4403, "auth_refused", std::nullopt, kAuthRefused},
        {4403, std::nullopt, std::nullopt, kAuthRefused},
        {4409, "session_invalid", std::nullopt, kReplaced},
        {4503, std::nullopt, 120, transient(TransientCause::RetryLater, 120)},
        {4000, "session_invalid", std::nullopt, kNewSession},
        {4000, "elsewhere", 30, transient(TransientCause::ConnectionLost)},
        {1000, std::nullopt, std::nullopt, transient(TransientCause::ConnectionLost)},
        {1006, "retry_later", 60, transient(TransientCause::RetryLater, 60)},
        {1006, "", std::nullopt, transient(TransientCause::ConnectionLost)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_close_code(c.code, c.reason, c.hint), c.expected)
            << c.code << " " << c.reason.value_or("-");
    }
}

TEST(Refusal, HttpAnswers) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<std::uint32_t> retry_after;
        BridgeRefusal expected;
    };
    const Case cases[] = {
        {404, R"({"reason":"replaced"})", std::nullopt, kReplaced},  // the reason wins over the status
        {503, "down", 120, transient(TransientCause::ServerError, 120)},
        {503, R"({"retry_after":30})", 120, transient(TransientCause::ServerError, 30)},
        {503, R"({"retry_after":4294967296})", 120, transient(TransientCause::ServerError, 120)},
        {400, "", std::nullopt, kNewSession},
        {410, "", std::nullopt, kNewSession},
        {401, "", std::nullopt, kAuthRefused},
        {403, R"({"reason":"key_retired"})", std::nullopt, kKeyRetired},
        {403, R"({"code":4403,"reason":"key_retired"})", std::nullopt, kKeyRetired},
        {200, R"({"code":4409})", std::nullopt, kReplaced},
        {500, R"({"code":4000,"reason":"nonsense"})", std::nullopt, transient(TransientCause::ConnectionLost)},
        {500, R"({"code":1000,"reason":"retry_later","retry_after":5})", std::nullopt,
         transient(TransientCause::RetryLater, 5)},
        {502, R"({"code":70000})", std::nullopt, transient(TransientCause::ServerError)},
    };
    for (const auto& c : cases) {
        Result<HttpAnswer> answer = HttpAnswer{c.status, c.body, c.retry_after};
        EXPECT_EQ(refusal_of_answer(answer), c.expected) << c.status << " " << c.body;
    }
    EXPECT_EQ(refusal_of_answer(fail("timeout")), transient(TransientCause::NetworkDown));
}

TEST(Refusal, InWords) {
    EXPECT_EQ(describe_refusal(kNewSession), "NewSession");
    EXPECT_EQ(describe_refusal(kKeyRetired), "Reauth(KeyRetired)");
    EXPECT_EQ(describe_refusal(kReplaced), "Replaced");
    EXPECT_EQ(describe_refusal(transient(TransientCause::NetworkDown)), "Transient(network_down)");
    EXPECT_EQ(describe_refusal(transient(TransientCause::RetryLater, 120)), "Transient(retry_later, retry after 120 s)");
}

}  // namespace
}  // namespace telvoro
