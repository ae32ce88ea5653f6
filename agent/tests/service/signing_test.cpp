// Signatures are checked with the openssl command-line tool, independently of our code.

#include "service/signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "fakes/test_keys.h"

namespace telvoro {
namespace signing_test {

namespace fs = std::filesystem;

constexpr const char* kDeviceId = "0f0e0d0c-0b0a-4908-8706-050403020100";

class Signing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_.emplace("signing-test");
        dir_ = temp_->path();
        key_.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
        ASSERT_TRUE(key_);
        ASSERT_NO_FATAL_FAILURE(testing::write_key_pem(key_.get(), dir_ / "pub.pem", true));
    }
    static void TearDownTestSuite() { temp_.reset(); }

    static DeviceContext context(std::string version = "1.2.54") {
        DeviceContext ctx;
        ctx.signer = {.private_key = key_, .device_id = kDeviceId, .agent_version = version};
        ctx.device_id = kDeviceId;
        ctx.user_id = "a1b2c3d4-e5f6-4789-8abc-def012345678";
        return ctx;
    }

    // True when openssl accepts `signature_b64` as our key's signature of `text`.
    static bool openssl_verifies(const std::string& text, const std::string& signature_b64) {
        std::ofstream(dir_ / "data.txt", std::ios::binary) << text;
        std::ofstream(dir_ / "sig.b64") << signature_b64 << "\n";
        const std::string d = dir_.string();
        const std::string cmd = "openssl base64 -d -A -in " + d + "/sig.b64 -out " + d +
                                "/sig.bin && openssl dgst -sha256 -verify " + d +
                                "/pub.pem -signature " + d + "/sig.bin " + d +
                                "/data.txt >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    static std::string value_of(const HeaderList& headers, const std::string& name) {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return {};
    }

    static std::vector<std::string> names_of(const HeaderList& headers) {
        std::vector<std::string> names;
        for (const auto& header : headers) names.push_back(header.first);
        return names;
    }

    static inline std::optional<testing::TempDir> temp_;
    static inline fs::path dir_;
    static inline RsaPrivateKey key_;
};

TEST_F(Signing, DeviceRequestSignsTheSevenLinesOverTheBodyAsSent) {
    // Digests computed with sha256sum; one byte of spacing changes the last line.
    struct Case {
        std::string body;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {R"({"a":1})", "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862"},
        {R"({"a": 1})", "f9d86028c6e0d64e225186f96acb69338b2c59764df79162107f5c4bb34d1310"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto headers =
            sign_device_request(context(), "device_self", " a1b2c3d4-e5f6-4789-8abc-def012345678\n",
                                1700000000, c.body);
        ASSERT_EQ(names_of(headers),
                  (std::vector<std::string>{"X-Telvoro-Device-Id", "X-Telvoro-Device-Ts",
                                            "X-Telvoro-Device-Sig", "X-Telvoro-Device-Sig-V",
                                            "X-Telvoro-Device-Nonce", "X-Telvoro-Device-Caps",
                                            "X-Telvoro-Client-Version"}));
        EXPECT_EQ(value_of(headers, "X-Telvoro-Device-Id"), kDeviceId);
        EXPECT_EQ(value_of(headers, "X-Telvoro-Device-Ts"), "1700000000");
        EXPECT_EQ(value_of(headers, "X-Telvoro-Device-Sig-V"), "2");
        EXPECT_EQ(value_of(headers, "X-Telvoro-Device-Caps"), "devcred1");
        EXPECT_EQ(value_of(headers, "X-Telvoro-Client-Version"), "1.2.54");
        const std::string nonce = value_of(headers, "X-Telvoro-Device-Nonce");
        EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}"))) << nonce;
        const std::string signature = value_of(headers, "X-Telvoro-Device-Sig");
        EXPECT_TRUE(std::regex_match(signature, std::regex("[A-Za-z0-9+/]+=*"))) << signature;

        const std::string text = "telvoro-device-v2\ndevice_self\n"
                                 "a1b2c3d4-e5f6-4789-8abc-def012345678\n" +
                                 std::string(kDeviceId) + "\n1700000000\n" + nonce + "\n" +
                                 c.digest;
        EXPECT_TRUE(openssl_verifies(text, signature));
        EXPECT_FALSE(openssl_verifies(text + "\n", signature));
    }
}

TEST_F(Signing, SignedTextsHaveTheirLineCountsAndNoFinalLineFeed) {
    const std::string v2 = device_request_signed_text("device_self", "u\n", " d ", 7, "n", "h");
    EXPECT_EQ(v2, "telvoro-device-v2\ndevice_self\nu\nd\n7\nn\nh");
    const std::string v1 = bridge_request_signed_text("\tu ", "d\r\n", 0);
    EXPECT_EQ(v1, "telvoro-device-v1\nuser_getsession\nu\nd\n0");
}

TEST_F(Signing, TwoDeviceSignaturesInOneSecondDiffer) {
    const auto a = sign_device_request(context(), "device_self", "u", 5, "{}");
    const auto b = sign_device_request(context(), "device_self", "u", 5, "{}");
    EXPECT_NE(value_of(a, "X-Telvoro-Device-Nonce"), value_of(b, "X-Telvoro-Device-Nonce"));
    EXPECT_NE(value_of(a, "X-Telvoro-Device-Sig"), value_of(b, "X-Telvoro-Device-Sig"));
}

TEST_F(Signing, BridgeRequestSignsFiveLinesWithoutNonce) {
    const auto headers = sign_bridge_request(context(), "user-1\n", 1700000001);
    ASSERT_EQ(names_of(headers),
              (std::vector<std::string>{"X-Telvoro-Device-Id", "X-Telvoro-Device-Ts",
                                        "X-Telvoro-Device-Sig", "X-Telvoro-Device-Caps",
                                        "X-Telvoro-Client-Version"}));
    EXPECT_EQ(value_of(headers, "X-Telvoro-Device-Caps"), "devcred1");
    const std::string text = "telvoro-device-v1\nuser_getsession\nuser-1\n" +
                             std::string(kDeviceId) + "\n1700000001";
    EXPECT_TRUE(openssl_verifies(text, value_of(headers, "X-Telvoro-Device-Sig")));
}

TEST_F(Signing, ClientVersionHeaderOnlyWithAVersion) {
    EXPECT_EQ(sign_device_request(context(""), "device_self", "u", 1, "").size(), 6u);
    EXPECT_EQ(sign_bridge_request(context(""), "u", 1).size(), 4u);
}

TEST_F(Signing, AKeyThatCannotSignGivesNoHeaders) {
    DeviceContext no_key = context();
    no_key.signer.private_key.reset();
    EXPECT_TRUE(sign_device_request(no_key, "device_self", "u", 1, "").empty());
    EXPECT_TRUE(sign_bridge_request(no_key, "u", 1).empty());
    EXPECT_FALSE(rsa_sign_sha256(no_key, "x"));

    // A key of another algorithm does not make an RSA signature either.
    DeviceContext ed = context();
    ed.signer.private_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    ASSERT_TRUE(ed.signer.private_key);
    EXPECT_TRUE(sign_device_request(ed, "device_self", "u", 1, "").empty());
}

}  // namespace signing_test
}  // namespace telvoro
