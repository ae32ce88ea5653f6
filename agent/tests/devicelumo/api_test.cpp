/*
 * Checks request signing, the signed HTTP client, retry timing and the rules for API addresses.
 * Requests go through a scripted client that hands back prepared answers and records what was
 * sent, so a test queues its answer first, makes the call, then reads the result and the recorded
 * request. Signatures are verified directly with OpenSSL, not with the code that made them. The
 * address tests depend on process-wide environment variables, which their fixture clears.
 */
#include "devicelumo/api.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "devicelumo/lumo_fixtures.h"

namespace telvoro::devicelumo {
namespace {

using testing::ScriptedApi;
using testing::scripted_client;

DeviceKey fixed_key() {
    Ed25519Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    return DeviceKey::from_seed(seed).value();
}

bool verifies(const std::string& public_text, const std::string& message, const std::string& signature_text) {
    auto pub = base64url_decode(public_text);
    auto sig = base64url_decode(signature_text);
    if (!pub || !sig) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so the digest argument is null and the whole message goes
    // in with one call. OpenSSL can report failure as 0 or as a negative number, which is why the
    // results are compared with 1 and not used as booleans.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST(LumoSigning, SignedTextHasSevenLinesWithTheSchemeTagAndUpperCaseMethod) {
    // The lower-case method must come out as POST. An empty body still fills the last line with 64
    // hex digits, and no newline follows it, so seven lines hold six newlines.
    const std::string text = build_string_to_sign("post", "/devicelumo/v1/config", "id", "17", "nonce", "");
    EXPECT_EQ(text,
              "TELVORO-DEVICELUMO-V1\nPOST\n/devicelumo/v1/config\nid\n17\nnonce\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(std::ranges::count(text, '\n'), 6);
}

TEST(LumoSigning, KeyTextAndSignatureHaveTheirFixedLengths) {
    const DeviceKey key = fixed_key();
    // Unpadded base64url carries 6 bits per character: a 32-byte key needs 256 / 6, rounded up to
    // 43, and a 64-byte signature 512 / 6, rounded up to 86.
    EXPECT_EQ(key.text().size(), 43u);
    EXPECT_EQ(sign_ed25519(key, "x").size(), 86u);
    EXPECT_TRUE(verifies(key.text(), "x", sign_ed25519(key, "x")));
}

TEST(LumoApiClient, SignedPostCarriesHeadersInOrderAndAVerifiableSignature) {
    auto api = std::make_shared<ScriptedApi>();
    api->answer(200, R"({"ok":true})");
    const DeviceKey key = fixed_key();
    auto result = post_signed_request(scripted_client(api, 1234), "/devicelumo/v1/config", "dev", std::string("dev"),
                                      key, Json{{"b", 1}, {"a", "x"}});
    ASSERT_TRUE(std::holds_alternative<LumoAnswer>(result));
    EXPECT_EQ(std::get<LumoAnswer>(result).body["ok"], true);
    const HttpRequest& sent = api->sent.at(0);
    EXPECT_EQ(sent.url, "https://api.test/devicelumo/v1/config");
    EXPECT_EQ(*sent.body, R"({"a":"x","b":1})");
    ASSERT_EQ(sent.headers.size(), 4u);
    EXPECT_EQ(sent.headers[0].first, "X-Telvoro-Device");
    EXPECT_EQ(sent.headers[1], (std::pair<std::string, std::string>{"X-Telvoro-Timestamp", "1234"}));
    EXPECT_EQ(sent.headers[2].first, "X-Telvoro-Nonce");
    EXPECT_EQ(sent.headers[2].second.size(), 32u);
    EXPECT_EQ(sent.headers[3].first, "X-Telvoro-Signature");
    // The nonce isn't known beforehand, so it is read from the recorded request. The body is taken
    // from there too: a signature over another serialization of the same JSON, such as b before a,
    // would fail here.
    const std::string text =
        build_string_to_sign("POST", "/devicelumo/v1/config", "dev", "1234", sent.headers[2].second, *sent.body);
    EXPECT_TRUE(verifies(key.text(), text, sent.headers[3].second));
}

TEST(LumoApiClient, BodyOverEightKilobytesIsRefusedWithoutTraffic) {
    auto api = std::make_shared<ScriptedApi>();
    api->answer(200, "{}");
    const DeviceKey key = fixed_key();
    // {"p":"..."} is 8 bytes of frame around the text.
    auto at_limit = post_signed_request(scripted_client(api), "/p", "r", std::nullopt, key,
                                        Json{{"p", std::string(8192 - 8, 'x')}});
    EXPECT_TRUE(std::holds_alternative<LumoAnswer>(at_limit));
    // One more character makes 8193 bytes. The 413 comes from the client side, as the one recorded
    // request is the body at the limit.
    auto over = post_signed_request(scripted_client(api), "/p", "r", std::nullopt, key,
                                    Json{{"p", std::string(8193 - 8, 'x')}});
    const auto* e = refused_error(over);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "body_too_large");
    EXPECT_EQ(e->status, 413);
    EXPECT_EQ(api->sent.size(), 1u);
}

TEST(LumoApiClient, FailedAnswersAreCodedClassedAndDescribed) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string code;
        LumoErrorClass cls;
        std::string failure;
    };
    // A code named in a JSON body wins over the one derived from the status, so a 401 with
    // stale_timestamp is retried while a bare 401 is refused as http_401. Without a JSON body,
    // 429, 502 and 404 get names of their own. A message, if there is one, ends the failure text.
    const std::vector<Case> cases{
        {403, R"({"error":"invalid_code","message":"x"})", "invalid_code", LumoErrorClass::refused,
         "HTTP 403 invalid_code: x"},
        {429, "", "rate_limited", LumoErrorClass::slow_retry, "HTTP 429 rate_limited"},
        {502, "<html>bad gateway</html>", "unavailable", LumoErrorClass::retry, "HTTP 502 unavailable"},
        {401, "", "http_401", LumoErrorClass::refused, "HTTP 401 http_401"},
        {404, "", "not_found", LumoErrorClass::retry, "HTTP 404 not_found"},
        {400, R"({"error":"unknown_device"})", "unknown_device", LumoErrorClass::unknown_device,
         "HTTP 400 unknown_device"},
        {409, R"({"error":"key_in_use"})", "key_in_use", LumoErrorClass::key_in_use, "HTTP 409 key_in_use"},
        {401, R"({"error":"stale_timestamp"})", "stale_timestamp", LumoErrorClass::retry, "HTTP 401 stale_timestamp"},
    };
    const DeviceKey key = fixed_key();
    for (const auto& c : cases) {
        auto api = std::make_shared<ScriptedApi>();
        api->answer(c.status, c.body);
        auto result = post_signed_request(scripted_client(api), "/p", "r", std::nullopt, key, Json::object());
        ASSERT_NE(refused_error(result), nullptr) << c.status;
        EXPECT_EQ(refused_error(result)->code, c.code);
        EXPECT_EQ(classify_api_error(result), c.cls) << c.code;
        EXPECT_EQ(format_http_failure(result), c.failure);
    }
    auto api = std::make_shared<ScriptedApi>();
    api->answer(403, R"({"error":"invalid_code","message":"x"})");
    auto refused = post_signed_request(scripted_client(api), "/p", "r", std::nullopt, key, Json::object());
    // A known code becomes an instruction for the operator; the server's own message, x here,
    // doesn't appear in it.
    EXPECT_EQ(refusal_message(refused),
              "the Device Lobby Code is wrong or was rotated - re-run the installer with the current code");
    const LumoApiResult lost = LumoNotReached{"timeout"};
    EXPECT_EQ(classify_api_error(lost), LumoErrorClass::retry);
    EXPECT_EQ(refusal_message(lost), "the server could not be reached (timeout)");
}

TEST(LumoApiClient, ServerTextLosesControlCharactersAndIsCutAt300) {
    // These are 405 characters, two of them control characters: 403 remain once those are removed,
    // then the cut leaves 300. A message that isn't text gives an empty string.
    std::string sent = "a\tb\nc" + std::string(400, 'x');
    const std::string clean = clean_server_text(Json{{"message", sent}}, "message");
    EXPECT_EQ(clean.size(), 300u);
    EXPECT_TRUE(clean.starts_with("abcxxx"));
    EXPECT_EQ(clean_server_text(Json{{"message", 5}}, "message"), "");
}

TEST(LumoApiClient, RetryDelayFollowsTheScheduleAndCapsRetryAfterAtADay) {
    const LumoApiResult lost = LumoNotReached{"timeout"};
    const LumoApiResult limited = LumoRefused{{"rate_limited", "", std::nullopt, 429}};
    auto asking = [](std::uint32_t seconds) -> LumoApiResult {
        return LumoRefused{{"unavailable", "", seconds, 503}};
    };
    // The waits fit a doubling from 60 seconds with a ceiling of 300: 60, 120, 240, then 300 where
    // doubling would give 480. A wait asked for by the server may pass that ceiling, as 900 does,
    // but doesn't shorten the schedule: 30 still gives 60.
    EXPECT_EQ(retry_delay(1, 300, lost), 60u);
    EXPECT_EQ(retry_delay(2, std::nullopt, lost), 120u);
    EXPECT_EQ(retry_delay(4, 300, lost), 300u);
    EXPECT_EQ(retry_delay(20, std::nullopt, lost), 300u);
    EXPECT_EQ(retry_delay(3, std::nullopt, limited), 240u);
    EXPECT_EQ(retry_delay(1, std::nullopt, asking(900)), 900u);
    EXPECT_EQ(retry_delay(1, std::nullopt, asking(30)), 60u);
    EXPECT_EQ(retry_delay(1, std::nullopt, asking(4'000'000'000u)), kMaxRetryAfter);
}

// Environment variables belong to the whole process. Clearing them before and after a test keeps
// the results independent of the caller's shell and of test order.
class LumoUrls : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TELVORO_AGENT_ALLOW_INSECURE_URLS");
        ::unsetenv("TELVORO_DEVICELUMO_API");
    }
    void TearDown() override { SetUp(); }
};

// The scheme is matched without regard to case. Plain http needs the variable to be 1 after
// trimming; the word true leaves it refused.
TEST_F(LumoUrls, SchemeCheckTakesHttpsAndHttpOnlyWhenAllowed) {
    EXPECT_TRUE(check_url_scheme("HTTPS://API.EXAMPLE"));
    auto refused = check_url_scheme("http://127.0.0.1:9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "http://127.0.0.1:9 is not an https:// address");
    ::setenv("TELVORO_AGENT_ALLOW_INSECURE_URLS", " 1 ", 1);
    EXPECT_TRUE(check_url_scheme("http://127.0.0.1:9"));
    ::setenv("TELVORO_AGENT_ALLOW_INSECURE_URLS", "true", 1);
    EXPECT_FALSE(check_url_scheme("http://127.0.0.1:9"));
}

TEST_F(LumoUrls, ApiBaseIsTrimmedAndABlankOptionMeansTheDefault) {
    EXPECT_EQ(lumo_api_base(std::string("https://a.example/x//  ")).value().base_url, "https://a.example/x");
    ::setenv("TELVORO_DEVICELUMO_API", "https://env.example", 1);
    EXPECT_EQ(lumo_api_base(std::nullopt).value().base_url, "https://env.example");
    // The variable is still set at this point, so a blank option isn't treated like a missing one:
    // it passes over the environment and yields the built-in address.
    EXPECT_EQ(lumo_api_base(std::string("   ")).value().base_url, kDefaultApiUrl);
}

}  // namespace
}  // namespace telvoro::devicelumo
