// device_self requests through the real curl, against the stand-in service over
// HTTPS on loopback with a throw-away CA.

#include "service/device_self.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "fakes/fake_service_process.h"
#include "fakes/temp_dir.h"
#include "service/signing.h"

namespace telvoro {
namespace device_self_test {

namespace fs = std::filesystem;

constexpr const char* kDeviceId = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* kUserId = "a1b2c3d4-e5f6-4789-8abc-def012345678";
constexpr const char* kApiKey = "test-api-key";

using testing::FakeServiceProcess;
using testing::put;
using testing::slurp;
using testing::TempDir;

class DeviceSelf : public ::testing::Test {
protected:
    // Runs once for the suite. A failed assertion returns from here early and leaves port_ at 0,
    // which SetUp then turns into a skip.
    static void SetUpTestSuite() {
        temp_.emplace("device-self-test");
        dir_ = temp_->path();
        key_.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
        ASSERT_TRUE(key_);
        // A fatal assertion inside start() only returns from start(), so this wrapper is needed to
        // stop the setup here too.
        ASSERT_NO_FATAL_FAILURE(
            fake_.start(dir_, key_.get(), {.device_id = kDeviceId, .user_id = kUserId, .api_key = kApiKey}));
        port_ = fake_.port();
        ASSERT_GT(port_, 0) << "the stand-in service did not start";
    }

    static void TearDownTestSuite() {
        fake_.stop();
        temp_.reset();
    }

    void SetUp() override {
        if (port_ <= 0) GTEST_SKIP() << "no stand-in service";
        // Empties the request log, so that received() shows this test's requests and not those of
        // the test before.
        put(dir_ / "requests.jsonl", "");
    }

    static DeviceContext context() {
        DeviceContext ctx;
        ctx.signer = {.private_key = key_, .device_id = kDeviceId, .agent_version = "1.2.54"};
        ctx.device_self_url = "https://127.0.0.1:" + std::to_string(port_) + "/api/device_self";
        ctx.api_key = kApiKey;
        ctx.device_id = kDeviceId;
        ctx.user_id = kUserId;
        return ctx;
    }

    static void answer_with(int status, const std::string& body) {
        Json scenario = {{"*", {{"status", status}, {"body", body}}}};
        put(dir_ / "scenario.json", scenario.dump());
    }

    // The requests the stand-in received, one JSON object each.
    static std::vector<Json> received() {
        std::vector<Json> out;
        std::istringstream lines(slurp(dir_ / "requests.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            // A line that does not parse is left out silently, so a size check counts the parsed
            // records.
            if (auto parsed = parse_json(line)) out.push_back(std::move(*parsed));
        }
        return out;
    }

    // Static because gtest builds a new fixture object for each test, while the key and the
    // service are made once. The optional delays creating the directory until SetUpTestSuite.
    static inline std::optional<TempDir> temp_;
    static inline fs::path dir_;
    static inline RsaPrivateKey key_;
    static inline FakeServiceProcess fake_;
    static inline int port_ = 0;
};

TEST_F(DeviceSelf, SignedBodyArrivesIntactAndTheJsonAnswerComesBack) {
    answer_with(200, R"({"agent":{"channel":"owner"},"note":"a\nb"})");
    // The text holds characters that JSON must escape, plus a non-ASCII letter, so a layer that
    // escapes twice or not at all changes the body compared below.
    const Json body = {{"action", "status"},
                       {"text", "quote \" backslash \\ tab \t lf \n cr \r é"},
                       {"deviceid", kDeviceId}};
    auto answer = post_device_self(context(), body);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, Json::parse(R"({"agent":{"channel":"owner"},"note":"a\nb"})"));

    const auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["problems"], Json::array()) << requests[0].dump();
    EXPECT_EQ(requests[0]["body"], to_wire_json(body));
    EXPECT_EQ(requests[0]["headers"]["Authorization"], std::string("Bearer ") + kApiKey);
}

TEST_F(DeviceSelf, StatusOutside2xxAndBodiesThatAreNotJsonFail) {
    struct Case {
        int status;
        std::string body, error;
    };
    // 300 carries valid JSON and still fails by status, so the status is judged before the body.
    // 204 is in range, but its empty body is no JSON document.
    const Case cases[] = {
        {403, R"({"error":"forbidden"})", "device_self 403"},
        {500, "", "device_self 500"},
        {300, "{}", "device_self 300"},
        {204, "", "device_self: not JSON"},
        {200, "<html>oops</html>", "device_self: not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        answer_with(c.status, c.body);
        auto answer = post_device_self(context(), Json{{"action", "gate"}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, c.error);
    }
}

// Goes one layer below post_device_self, whose parsed Json would no longer show the final line
// feed.
TEST_F(DeviceSelf, AnswerBodyKeepsItsOwnFinalLineFeedAndHeadersArriveIntact) {
    answer_with(200, "{}\n");
    const std::string body_text = R"({"action":"x"})";
    // The headers are computed from body_text, so the very same string has to be posted.
    HeaderList headers = device_self_headers(context(), body_text, unix_now_unsigned());
    headers.emplace_back("X-Note", "quote \" backslash \\ tab\tend");
    auto answer = curl_post_json(context().device_self_url, headers, body_text);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}\n");
    const auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["X-Note"], "quote \" backslash \\ tab\tend");
    EXPECT_EQ(requests[0]["problems"], Json::array());
}

TEST_F(DeviceSelf, CurlThatCannotRunOrFails) {
    auto missing = post_device_self(context(), Json{{"action", "gate"}},
                                    curl_runner_at("/nonexistent/curl"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "curl: entity not found");

    const fs::path fake = dir_ / "failing-curl";
    // The script drains stdin first, so the side writing the request body does not meet a closed
    // pipe. Exit code and stderr text both end up in the message.
    put(fake, "#!/bin/sh\ncat >/dev/null\necho 'curl: (7) Failed to connect' >&2\nexit 7\n");
    fs::permissions(fake, fs::perms::owner_all);
    auto failed = post_device_self(context(), Json{{"action", "gate"}}, curl_runner_at(fake.string()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "curl exit 7: curl: (7) Failed to connect");

    // An https answer from a server curl does not trust is a failed run, not an answer.
    DeviceContext elsewhere = context();
    ::unsetenv("CURL_CA_BUNDLE");
    // CURL_CA_BUNDLE is put back before the assertions, because ASSERT_FALSE returns on failure
    // and would leave later tests without the CA.
    auto untrusted = post_device_self(elsewhere, Json{{"action", "gate"}});
    ::setenv("CURL_CA_BUNDLE", (dir_ / "ca.pem").c_str(), 1);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message.starts_with("curl exit 60: ")) << untrusted.error().message;
    // The first two runs never reached the service, and the third broke off in the TLS handshake,
    // before an HTTP request was sent.
    EXPECT_TRUE(received().empty());
}

}  // namespace device_self_test
}  // namespace telvoro
