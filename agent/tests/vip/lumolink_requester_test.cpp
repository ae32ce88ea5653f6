/*
 * Sends calls through BridgeLumoLinkRequester to a service on this machine and checks what arrived
 * and what came back. The fixture prepares a device with its own RSA key, a session and a context
 * pointing at a fake bridge. A test builds a requester from these, posts a call and reads the
 * recorded request, whose signature is checked against text rebuilt from its headers and body.
 * Further tests cover which session a call uses and how a stop token ends a waiting call, the
 * latter with a bare socket in place of the fake bridge. Building the signal domain is tested
 * without the fixture.
 */
#include "vip/lumolink_requester.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>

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
    // getLumoLinks gets a 404 with a body, so a test can see that status and body reach the caller
    // unchanged. Other targets get the default reply.
    FakeBridge bridge{[](const SeenRequest& request) {
        return request.target == "/base/getLumoLinks" ? BridgeReply{404, R"({"error":"no"})"} : BridgeReply{};
    }};
    // The signer gets a copy of this handle, and it is kept here too so that signature_verifies
    // checks against the same key pair.
    RsaPrivateKey key{EVP_RSA_gen(1024), EVP_PKEY_free};
    BridgeContext context;
    BridgeSession session{"api-key", "user-1", "session-1", "hash-1"};

    // The user and device ids set here must match the ones written into signature_verifies, or no
    // signature would check out. The "/base" path shows that the requester appends its call to the
    // bridge address and keeps the path.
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

    // Rebuilds the signed text from the call name without its slash, the user, the device, the
    // received timestamp and nonce, and the SHA-256 of the received body. A body changed after
    // signing would therefore fail here.
    bool signature_verifies(const SeenRequest& request, std::string_view call) {
        const std::string text = device_request_signed_text(
            call, "user-1", "dev-1", std::stoull(request.header("X-Telvoro-Device-Ts")),
            request.header("X-Telvoro-Device-Nonce"), sha256_hex(request.body));
        const auto signature = base64_decode(request.header("X-Telvoro-Device-Sig"));
        if (!signature) return false;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // OpenSSL reports success as exactly 1 and may return a negative value on an error, so a
        // plain truth test would take some errors for a match.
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

    // The caller's "deviceid" stays in the body as given, while the header and the signature still
    // name the context's own device, dev-1.
    auto answer = requester.post_json("/getLumoLinks", Json{{"agentVersion", "1.2.54"}, {"deviceid", "other"}});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, R"({"error":"no"})");

    const auto seen = bridge.requests_to("/base/getLumoLinks");
    // Exactly one request: the 404 is handed back and not tried again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].json(), Json::parse(R"({"auth":"api-key","userid":"user-1","sessionid":"session-1",
        "sessionhash":"hash-1","deviceid":"other","agentVersion":"1.2.54"})"));
    EXPECT_EQ(seen[0].header("X-Telvoro-Device-Id"), "dev-1");
    EXPECT_EQ(seen[0].header("X-Telvoro-Device-Sig-V"), "2");
    EXPECT_TRUE(signature_verifies(seen[0], "getLumoLinks"));
}

TEST_F(RequesterFixture, AFresherSessionOfTheSameDeviceIsUsed) {
    // The slot is looked at on each call and not just at construction: the same requester uses
    // session-2 first and then reacts to the later publication for another device.
    auto holder = std::make_shared<BridgeCredentialsSlot>();
    holder->publish(BridgeSession{"api-key", "user-1", "session-2", "hash-2"}, context);
    BridgeLumoLinkRequester requester(context, session, holder);
    ASSERT_TRUE(requester.post_json("/reportLumoLinkState", Json{{"network", 7}}).has_value());
    EXPECT_EQ(bridge.requests_to("/base/reportLumoLinkState").at(0).json()["sessionid"], "session-2");

    BridgeContext other = context;
    other.device_id = "dev-2";
    holder->publish(BridgeSession{"api-key", "user-1", "session-3", "hash-3"}, other);
    ASSERT_TRUE(requester.post_json("/reportLumoLinkState", Json{{"network", 7}}).has_value());
    // A session published for dev-2 is not used. The call falls back to the session given to the
    // constructor, not to session-2 from the call before.
    EXPECT_EQ(bridge.requests_to("/base/reportLumoLinkState").at(1).json()["sessionid"], "session-1");
}

TEST(LinkSignalDomain, FarDeviceUnderItsOwner) {
    EXPECT_EQ(link_signal_domain("owner-1", "0f0e0d0c-0b0a-4908-8706-050403020100").value(),
              "0f0e0d0c-0b0a-4908-8706-050403020100.owner-1");
    // Each part has to be a valid DNS label: not empty, no dot or slash, no hyphen at either end
    // and at most 63 characters, so 64 times 'o' is refused.
    for (const auto& [owner, device] : std::vector<std::pair<std::string, std::string>>{
             {"", "d"}, {"o", ""}, {"o.x", "d"}, {"o", "d/e"}, {"-o", "d"}, {"o", "d-"}, {std::string(64, 'o'), "d"}}) {
        EXPECT_FALSE(link_signal_domain(owner, device).has_value()) << owner << " " << device;
    }
}


// The runner's stop ends a call to a service that takes the request and never
// answers, well within the product's 20 s limit.
TEST_F(RequesterFixture, TheStopEndsACallThatWaitsForItsAnswer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The port was left at 0 when binding, so the system chose a free one, and it has to be read
    // back before the address can be built.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    context.bridge_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/base";

    std::stop_source stop;
    int taken = -1;
    // The thread uses taken and stop by reference, and being declared after them it is joined
    // before they go. The stop is requested once the connection is accepted, while the test's own
    // thread is in post_json.
    std::jthread silent([&] {
        taken = ::accept(listener, nullptr, nullptr);  // takes the request, never answers
        stop.request_stop();
    });
    BridgeLumoLinkRequester requester(context, session, nullptr, kBridgeCallLimit, stop.get_token());
    const auto began = std::chrono::steady_clock::now();
    const auto answer = requester.post_json("/getLumoLinks", Json{{"agentVersion", "1.2.54"}});
    // Ten seconds is half the call limit, so a call that merely ran into its time limit would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    ASSERT_FALSE(answer);
    // ECANCELED tells the stop apart from a timeout or a broken connection.
    EXPECT_EQ(answer.error().sys_errno, ECANCELED) << answer.error().message;
    // The thread writes taken, so it must be joined before the value is read.
    silent.join();
    if (taken >= 0) ::close(taken);
    ::close(listener);
}

}  // namespace
}  // namespace telvoro::vip
