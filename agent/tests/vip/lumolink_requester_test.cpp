#include "vip/lumolink_requester.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "core/identity.h"
#include "service/signing.h"
#include "vip/lumo_fakes.h"

namespace telvoro::vip {
namespace {

using testing::BridgeReply;
using testing::FakeBridge;
using testing::SeenRequest;

struct RequesterFixture : ::testing::Test {
    FakeBridge bridge{[](const SeenRequest& request) {
        return request.target == "/base/getLumoLinks" ? BridgeReply{404, R"({"error":"no"})"} : BridgeReply{};
    }};
    RsaPrivateKey key{EVP_RSA_gen(1024), EVP_PKEY_free};
    BridgeContext context;
    BridgeSession session{"api-key", "user-1", "session-1", "hash-1"};

    RequesterFixture() {
        auto device = std::make_shared<DeviceContext>();
        device->signer = {.private_key = key, .device_id = "dev-1", .agent_version = "1.2.54"};
        device->device_id = "dev-1";
        device->user_id = "user-1";
        context.bridge_url = bridge.url() + "/base";
        context.device_id = "dev-1";
        context.user_id = "user-1";
        context.device = device;
    }

    bool signature_verifies(const SeenRequest& request, std::string_view call) {
        const std::string text = device_request_signed_text(
            call, "user-1", "dev-1", std::stoull(request.header("X-Telvoro-Device-Ts")),
            request.header("X-Telvoro-Device-Nonce"), sha256_hex(request.body));
        const auto signature = base64_decode(request.header("X-Telvoro-Device-Sig"));
        if (!signature) return false;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                        EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature->data()),
                                         signature->size(), reinterpret_cast<const unsigned char*>(text.data()),
                                         text.size()) == 1;
        EVP_MD_CTX_free(md);
        return ok;
    }
};

TEST_F(RequesterFixture, CallsCarryTheSessionTheDeviceAndItsSignature) {
    BridgeLumoLinkRequester requester(context, session, nullptr);
    EXPECT_EQ(requester.bridge_url(), bridge.url() + "/base");

    auto answer = requester.post_json("/getLumoLinks", Json{{"agentVersion", "1.2.54"}, {"deviceid", "other"}});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, R"({"error":"no"})");

    const auto seen = bridge.requests_to("/base/getLumoLinks");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].json(), Json::parse(R"({"auth":"api-key","userid":"user-1","sessionid":"session-1",
        "sessionhash":"hash-1","deviceid":"other","agentVersion":"1.2.54"})"));
    EXPECT_EQ(seen[0].header("X-Telvoro-Device-Id"), "dev-1");
    EXPECT_EQ(seen[0].header("X-Telvoro-Device-Sig-V"), "2");
    EXPECT_TRUE(signature_verifies(seen[0], "getLumoLinks"));
}

TEST_F(RequesterFixture, AFresherSessionOfTheSameDeviceIsUsed) {
    auto holder = std::make_shared<BridgeCredentialsSlot>();
    holder->publish(BridgeSession{"api-key", "user-1", "session-2", "hash-2"}, context);
    BridgeLumoLinkRequester requester(context, session, holder);
    ASSERT_TRUE(requester.post_json("/reportLumoLinkState", Json{{"network", 7}}).has_value());
    EXPECT_EQ(bridge.requests_to("/base/reportLumoLinkState").at(0).json()["sessionid"], "session-2");

    BridgeContext other = context;
    other.device_id = "dev-2";
    holder->publish(BridgeSession{"api-key", "user-1", "session-3", "hash-3"}, other);
    ASSERT_TRUE(requester.post_json("/reportLumoLinkState", Json{{"network", 7}}).has_value());
    EXPECT_EQ(bridge.requests_to("/base/reportLumoLinkState").at(1).json()["sessionid"], "session-1");
}

TEST(LinkSignalDomain, FarDeviceUnderItsOwner) {
    EXPECT_EQ(link_signal_domain("owner-1", "0f0e0d0c-0b0a-4908-8706-050403020100").value(),
              "0f0e0d0c-0b0a-4908-8706-050403020100.owner-1");
    for (const auto& [owner, device] : std::vector<std::pair<std::string, std::string>>{
             {"", "d"}, {"o", ""}, {"o.x", "d"}, {"o", "d/e"}, {"-o", "d"}, {"o", "d-"}, {std::string(64, 'o'), "d"}}) {
        EXPECT_FALSE(link_signal_domain(owner, device).has_value()) << owner << " " << device;
    }
}

}  // namespace
}  // namespace telvoro::vip
