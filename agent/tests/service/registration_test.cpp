#include "service/registration.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/http_client.h"
#include "service/refusal.h"

namespace telvoro {
namespace {

std::uint32_t ipv4(const char* text) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
    return ntohl(address.s_addr);
}

TEST(Registration, ReportableAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.20", true},   {"10.0.0.5", true},        {"100.63.255.255", true}, {"100.128.0.1", true},
        {"0.0.0.0", false},       {"127.0.0.1", false},      {"127.255.0.9", false},   {"169.254.3.4", false},
        {"100.64.0.1", false},    {"100.127.255.254", false},
    };
    for (const auto& [text, reportable] : cases) {
        EXPECT_EQ(is_reportable_lan_address(ipv4(text)), reportable) << text;
    }
    if (auto found = local_lan_address()) {
        EXPECT_TRUE(is_reportable_lan_address(ipv4(found->c_str())));
    }
}

TEST(Registration, BodyMembers) {
    BridgeContext context;
    context.device_id = "dev";
    context.platform = "linux";
    context.device_name = "host";
    const BridgeSession session{"key", "user", "sid", "hash"};

    EXPECT_EQ(registration_body(context, session, std::nullopt),
              R"({"auth":"key","deviceName":"host","deviceid":"dev","platform":"linux","sessionhash":"hash",)"
              R"("sessionid":"sid","userid":"user"})");
    context.fingerprint = "abc";
    auto body = nlohmann::json::parse(registration_body(context, session, "192.168.1.20"));
    EXPECT_EQ(body["deviceHash"], "abc");
    EXPECT_EQ(body["deviceIdKind"], "agent_hardware");
    EXPECT_EQ(body["lanAddress"], "192.168.1.20");
}

TEST(Registration, Outcomes) {
    auto answer = [](std::uint16_t status, std::string body, std::optional<std::uint32_t> retry = std::nullopt) {
        return Result<HttpAnswer>(HttpAnswer{status, std::move(body), retry});
    };
    const BridgeRefusal new_session{BridgeRefusal::NewSession{}};
    const BridgeRefusal busy{BridgeRefusal::Transient{TransientCause::ServerError, 120}};
    const BridgeRefusal down{BridgeRefusal::Transient{TransientCause::NetworkDown, std::nullopt}};
    const std::pair<Result<HttpAnswer>, RegistrationOutcome> cases[] = {
        {answer(200, R"({"status":"active"})"), RegisteredActive{}},
        {answer(200, R"({"status":"elsewhere"})"), RegisteredElsewhere{}},
        {answer(200, "not json"), RegisteredActive{}},
        {answer(200, R"({"status":5})"), RegisteredActive{}},
        {answer(200, "{}"), RegisteredActive{}},
        {answer(410, ""), new_session},
        {answer(503, "", 120), busy},
        {fail("timeout"), down},
    };
    for (const auto& [result, expected] : cases) {
        EXPECT_EQ(registration_outcome(result, "linux"), expected)
            << (result ? result->body : result.error().message);
    }
}

}  // namespace
}  // namespace telvoro
