#include "core/identity_check.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "core/layout.h"
#include "fakes/temp_dir.h"
#include "fakes/test_keys.h"

namespace telvoro {
namespace identity_check_test {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;
using testing::test_key_pem;

constexpr const char* kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUserId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

constexpr const char* kGoodProperties =
    "ostrelinApiUrl=https://127.0.0.1:9/\nostrelinPublicAuthKey=test-key\nbridgeUrl=https://127.0.0.1:9\n";

struct Case {
    std::string name;
    std::function<void(const InstallLayout&)> spoil;  // applied to a healthy install
    std::variant<std::string, UnpairedReason> identity;
    std::optional<ConfigRefusal> refusal;
    std::optional<std::string> message_start;  // none: no message
};

TEST(CheckIdentityAndConfig, ReportsTheFirstProblemAndBothVerdicts) {
    const std::string key = std::string(kUserId) + "/" + kDeviceId;
    const std::vector<Case> cases = {
        {"healthy", [](const InstallLayout&) {}, key, std::nullopt, std::nullopt},
        {"device id missing", [](const InstallLayout& l) { fs::remove(l.identity_dir / "deviceuuid.txt"); },
         UnpairedReason::IdentityMissing, std::nullopt, "identity: deviceuuid.txt missing"},
        {"key malformed",
         [](const InstallLayout& l) { put(l.identity_dir / "cloudcerts/UserCert.key", "not a key"); },
         UnpairedReason::IdentityUnreadable, std::nullopt,
         "identity: cloudcerts/UserCert.key unreadable or malformed"},
        {"required key missing",
         [](const InstallLayout& l) { put(l.properties_file, "ostrelinPublicAuthKey=k\n"); }, key,
         ConfigRefusal::ConfigInvalid, "config: required key ostrelinApiUrl missing"},
        {"properties file missing", [](const InstallLayout& l) { fs::remove(l.properties_file); }, key,
         ConfigRefusal::ConfigInvalid, "config: properties file unreadable"},
        {"older bridge generation",
         [](const InstallLayout& l) {
             put(l.properties_file,
                 "ostrelinApiUrl=https://127.0.0.1:9/\nostrelinPublicAuthKey=k\nbridgeUrl=https://bridge.example\n");
         },
         key, ConfigRefusal::ConfigMixed, "config: backend generations mixed"},
        // The identity's message wins, but the configuration is still judged.
        {"both broken",
         [](const InstallLayout& l) {
             fs::remove(l.identity_dir / "useruuid.txt");
             fs::remove(l.properties_file);
         },
         UnpairedReason::IdentityMissing, ConfigRefusal::ConfigInvalid, "identity: useruuid.txt missing"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir temp("telvoro-idcheck");
        const fs::path& dir = temp.path();
        InstallLayout layout;
        layout.identity_dir = dir / "identity";
        layout.properties_file = dir / "agent.properties";
        put(layout.identity_dir / "deviceuuid.txt", std::string(kDeviceId) + "\n");
        put(layout.identity_dir / "useruuid.txt", kUserId);
        put(layout.identity_dir / "cloudcerts/UserCert.key", test_key_pem());
        put(layout.properties_file, kGoodProperties);
        c.spoil(layout);

        const IdentityCheck check = check_identity_and_config(layout);
        EXPECT_EQ(check.identity, c.identity);
        EXPECT_EQ(check.refusal, c.refusal);
        if (c.message_start) {
            ASSERT_TRUE(check.message.has_value());
            EXPECT_TRUE(check.message->starts_with(*c.message_start)) << *check.message;
        } else {
            EXPECT_EQ(check.message, std::nullopt);
        }
        if (std::holds_alternative<std::string>(c.identity)) {
            EXPECT_EQ(check.device_id, std::optional<std::string>(kDeviceId));
        } else {
            EXPECT_EQ(check.device_id, std::nullopt);
        }
    }
}

}  // namespace identity_check_test
}  // namespace telvoro
