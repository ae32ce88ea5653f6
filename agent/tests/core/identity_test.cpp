#include "core/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/layout.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace identity_test {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUserId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

RsaPrivateKey own(EVP_PKEY* key) { return RsaPrivateKey(key, EVP_PKEY_free); }

// Small keys: generating them is the slow part of these tests.
const RsaPrivateKey& rsa_key() {
    static const RsaPrivateKey key = own(EVP_RSA_gen(1024));
    return key;
}

std::string pem_of(EVP_PKEY* key, bool pkcs1) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    const int ok = pkcs1 ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                         : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(ok, 1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(RsaKeyParsing, AcceptsRsaKeysInBothFormsAndRefusesOthers) {
    const std::string pkcs8 = pem_of(rsa_key().get(), false);
    const std::string pkcs1 = pem_of(rsa_key().get(), true);
    ASSERT_NE(pkcs8.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    ASSERT_NE(pkcs1.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    const RsaPrivateKey ec = own(EVP_EC_gen("P-256"));
    const RsaPrivateKey ed = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(ec && ed);

    struct Case {
        const char* name;
        std::string pem;
        bool accepted;
    };
    const Case cases[] = {
        {"PKCS#8", pkcs8, true},
        {"PKCS#1", pkcs1, true},
        {"PKCS#1 with CR LF line breaks", replace_all(pkcs1, "\n", "\r\n"), true},
        {"PKCS#1 with bare CR breaks and blanks", replace_all(pkcs1, "\n", " \r\t"), true},
        {"PKCS#8 body under the PKCS#1 label",
         replace_all(pkcs8, "PRIVATE KEY-----", "RSA PRIVATE KEY-----"), true},
        {"PKCS#8 of an EC key", pem_of(ec.get(), false), false},
        {"PKCS#8 of an Ed25519 key", pem_of(ed.get(), false), false},
        {"only the begin marker is enough", replace_all(pkcs8, "-----END PRIVATE KEY-----", ""), true},
        {"no marker at all",
         replace_all(replace_all(pkcs8, "-----END PRIVATE KEY-----", ""), "-----BEGIN PRIVATE KEY-----", ""), false},
        {"a public key", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n", false},
        {"an encrypted key label is not removed", replace_all(pkcs8, "PRIVATE KEY", "ENCRYPTED PRIVATE KEY"), false},
        {"body not base64", "-----BEGIN PRIVATE KEY-----\nnot*base64\n-----END PRIVATE KEY-----\n", false},
        {"body cut short", pkcs1.substr(0, 200) + "\n-----END RSA PRIVATE KEY-----\n", false},
        {"empty body", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = parse_rsa_private_key(c.pem);
        ASSERT_EQ(key.has_value(), c.accepted);
        if (key) {
            ASSERT_TRUE(*key);
            EXPECT_EQ(EVP_PKEY_eq(key->get(), rsa_key().get()), 1);
        }
    }
}

TEST(Uuid, Shape) {
    EXPECT_TRUE(is_uuid_text(kDeviceId));
    EXPECT_TRUE(is_uuid_text("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    for (const char* bad : {"", "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                            "0f8fad5b-d9cb-469f-a165-70867728950e-0000", "0f8fad5b-d9cb-469f-a165-70867728950",
                            "0f8fad5g-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a16570867728950e-",
                            " 0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        EXPECT_FALSE(is_uuid_text(bad)) << bad;
    }
}

class IdentityFolder : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "cloudcerts");
        put("deviceuuid.txt", kDeviceId);
        put("useruuid.txt", kUserId);
        put("cloudcerts/UserCert.key", pem_of(rsa_key().get(), true));
    }
    // Empties the folder, so a case can start again from SetUp.
    void TearDown() override {
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    }

    void put(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string error_text() {
        auto identity = load_identity(dir_);
        return identity ? "loaded" : identity.error().text();
    }

    TempDir temp_{"identity_test"};
    fs::path dir_ = temp_.path();
};

TEST_F(IdentityFolder, LoadsIdsInLowerCaseAndTheKey) {
    put("deviceuuid.txt", "  0F8FAD5B-D9CB-469F-A165-70867728950E\r\n");
    auto identity = load_identity(dir_);
    ASSERT_TRUE(identity) << identity.error().text();
    EXPECT_EQ(identity->device_id, kDeviceId);
    EXPECT_EQ(identity->user_id, kUserId);
    EXPECT_EQ(identity->key_path, dir_ / "cloudcerts" / "UserCert.key");
    EXPECT_EQ(EVP_PKEY_eq(identity->private_key.get(), rsa_key().get()), 1);
    EXPECT_EQ(identity->public_cert_path, std::nullopt);
}

TEST_F(IdentityFolder, NamesTheFileThatFailed) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string want;
    };
    const Case cases[] = {
        {"no device id", [&] { fs::remove(dir_ / "deviceuuid.txt"); }, "deviceuuid.txt missing"},
        {"device id without dashes", [&] { put("deviceuuid.txt", "0f8fad5bd9cb469fa16570867728950e"); },
         "deviceuuid.txt unreadable or malformed"},
        {"device id in braces", [&] { put("deviceuuid.txt", "{0f8fad5b-d9cb-469f-a165-70867728950e}"); },
         "deviceuuid.txt unreadable or malformed"},
        {"device id with a sixth group", [&] { put("deviceuuid.txt", std::string(kDeviceId) + "-0000"); },
         "deviceuuid.txt unreadable or malformed"},
        {"device id file is a folder",
         [&] {
             fs::remove(dir_ / "deviceuuid.txt");
             fs::create_directory(dir_ / "deviceuuid.txt");
         },
         "deviceuuid.txt unreadable or malformed"},
        {"device id file is a FIFO without a writer",
         [&] {
             fs::remove(dir_ / "deviceuuid.txt");
             ASSERT_EQ(::mkfifo((dir_ / "deviceuuid.txt").c_str(), 0600), 0);
         },
         "deviceuuid.txt unreadable or malformed"},
        {"key file is a link to an endless device",
         [&] {
             fs::remove(dir_ / "cloudcerts/UserCert.key");
             fs::create_symlink("/dev/zero", dir_ / "cloudcerts/UserCert.key");
         },
         "cloudcerts/UserCert.key unreadable or malformed"},
        {"no user id", [&] { fs::remove(dir_ / "useruuid.txt"); }, "useruuid.txt missing"},
        {"empty user id", [&] { put("useruuid.txt", "\n"); }, "useruuid.txt unreadable or malformed"},
        {"no key", [&] { fs::remove(dir_ / "cloudcerts/UserCert.key"); }, "cloudcerts/UserCert.key missing"},
        {"a key of another algorithm",
         [&] {
             const RsaPrivateKey ec = own(EVP_EC_gen("P-256"));
             put("cloudcerts/UserCert.key", pem_of(ec.get(), false));
         },
         "cloudcerts/UserCert.key unreadable or malformed"},
        {"the device id is checked before the key",
         [&] {
             fs::remove(dir_ / "cloudcerts/UserCert.key");
             put("deviceuuid.txt", "nope");
         },
         "deviceuuid.txt unreadable or malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.spoil();
        EXPECT_EQ(error_text(), c.want);
    }
}

TEST_F(IdentityFolder, PrefersTheCurrentPublicCertificateName) {
    const fs::path current = dir_ / "cloudcerts" / "TelvoroUserPublicCert.pub";
    const fs::path older = dir_ / "cloudcerts" / "OstrelinUserPublicCert.pub";
    put("cloudcerts/OstrelinUserPublicCert.pub", "older");
    EXPECT_EQ(load_identity(dir_)->public_cert_path, older);

    fs::create_directory(current);  // a folder is not a certificate
    EXPECT_EQ(load_identity(dir_)->public_cert_path, older);

    fs::remove(current);
    put("cloudcerts/TelvoroUserPublicCert.pub", "current");
    EXPECT_EQ(load_identity(dir_)->public_cert_path, current);
}

TEST_F(IdentityFolder, BuildsTheDeviceContext) {
    InstallLayout layout;
    layout.identity_dir = dir_;
    layout.properties_file = dir_ / "telvoro.properties";

    auto missing = load_config_and_identity(layout);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "config: properties file unreadable: entity not found");

    for (const char* api : {"https://api.telvoro.io/v1", "https://api.telvoro.io/v1/"}) {
        SCOPED_TRACE(api);
        put("telvoro.properties", fmt::format("ostrelinApiUrl={}\nostrelinPublicAuthKey=anon-key\n", api));
        auto context = load_config_and_identity(layout);
        ASSERT_TRUE(context) << context.error().message;
        EXPECT_EQ(context->device_self_url, "https://api.telvoro.io/v1/device_self");
        EXPECT_EQ(context->api_key, "anon-key");
        EXPECT_EQ(context->device_id, kDeviceId);
        EXPECT_EQ(context->user_id, kUserId);
        EXPECT_EQ(context->signer.device_id, kDeviceId);
        EXPECT_EQ(context->signer.agent_version, "1.2.54");
        EXPECT_EQ(EVP_PKEY_eq(context->signer.private_key.get(), rsa_key().get()), 1);
    }

    fs::remove(dir_ / "deviceuuid.txt");
    auto no_identity = load_config_and_identity(layout);
    ASSERT_FALSE(no_identity);
    EXPECT_EQ(no_identity.error().message, "identity: deviceuuid.txt missing");
}

// A root agent over a user's home reads the identity and the properties kept
// there beneath the home with no link on the way: a key or a file the user
// linked to root's is none, the user's own load, and so does an identity
// folder an earlier root install left root's; the install root's layout reads
// by name as before.
TEST(LayoutIdentity, AsRootWhatLiesInAUsersHomeIsReadBeneathIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "a home of another user needs root";
    constexpr uid_t kUser = 65533;
    TempDir top("layout-identity");
    const fs::path home = top / "home";
    InstallLayout layout;
    layout.home = home;
    layout.identity_dir = home / "telvoro" / ".telbon";
    layout.properties_file = home / "telvoro" / "shared" / "telvoro.properties";
    const auto put = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    };
    const std::string key = pem_of(rsa_key().get(), true);
    const std::string properties = "ostrelinApiUrl=https://api.telvoro.io/v1\nostrelinPublicAuthKey=k\n";
    put(layout.identity_dir / "deviceuuid.txt", kDeviceId);
    put(layout.identity_dir / "useruuid.txt", kUserId);
    put(layout.identity_dir / "cloudcerts" / "UserCert.key", key);
    put(layout.properties_file, properties);
    // Root's own identity, whole, in a folder only root may enter.
    put(top / "closed" / "deviceuuid.txt", kDeviceId);
    put(top / "closed" / "useruuid.txt", kUserId);
    put(top / "closed" / "cloudcerts" / "UserCert.key", key);
    put(top / "closed" / "root.key", key);
    put(top / "closed" / "root.properties", properties);
    ASSERT_EQ(::chmod((top / "closed").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(layout.identity_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);

    // The install's folders still root's, as an earlier root agent left them.
    EXPECT_TRUE(load_layout_identity(layout));
    EXPECT_TRUE(load_layout_properties(layout));
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
    }
    EXPECT_TRUE(load_layout_identity(layout));
    EXPECT_TRUE(load_config_and_identity(layout));

    fs::remove(layout.identity_dir / "cloudcerts" / "UserCert.key");
    fs::create_symlink(top / "closed" / "root.key", layout.identity_dir / "cloudcerts" / "UserCert.key");
    fs::remove(layout.properties_file);
    fs::create_symlink(top / "closed" / "root.properties", layout.properties_file);
    const auto identity = load_layout_identity(layout);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().file, "cloudcerts/UserCert.key");
    EXPECT_FALSE(load_layout_properties(layout));
    EXPECT_FALSE(load_config_and_identity(layout));
    // A link at a folder on the way leads nowhere either.
    fs::remove_all(layout.identity_dir);
    fs::create_directory_symlink(top / "closed", layout.identity_dir);
    EXPECT_FALSE(load_layout_identity(layout));

    layout.home.clear();
    EXPECT_TRUE(load_layout_properties(layout));
}

}  // namespace identity_test
}  // namespace telvoro
