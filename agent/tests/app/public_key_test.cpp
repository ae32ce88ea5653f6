/*
 * Checks that the public key printed from a parsed RSA private key is the text OpenSSL itself
 * writes for that key, whichever of two PEM forms the private key came in. Keys are made on the
 * spot, written to PEM in memory, parsed and printed again. A second test looks at the line
 * lengths of the result.
 */
#include "app/key_commands.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

enum class Form { pkcs1, pkcs8, spki };

std::string pem_of(EVP_PKEY* key, Form form) {
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    int ok = 0;
    switch (form) {
        case Form::pkcs1:
            // The traditional writer gives the block named RSA PRIVATE KEY. Null for the cipher
            // leaves the key unencrypted, so parsing needs no password.
            ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
            break;
        case Form::pkcs8:
            ok = PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
            break;
        case Form::spki: ok = PEM_write_bio_PUBKEY(bio.get(), key); break;
    }
    EXPECT_EQ(ok, 1);
    return bio_text(bio.get());
}

TEST(PublicKeyPem, IsTheStandardPublicKeyBlockForEitherPrivateKeyForm) {
    PkeyPtr key(EVP_RSA_gen(2048), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    const std::string expected = pem_of(key.get(), Form::spki);

    const std::string pkcs1 = pem_of(key.get(), Form::pkcs1);
    const std::string pkcs8 = pem_of(key.get(), Form::pkcs8);
    // Makes sure the two inputs really differ in form; otherwise the loop below would test one
    // form twice.
    ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
    for (const std::string& pem : {pkcs1, pkcs8}) {
        const auto parsed = parse_rsa_private_key(pem);
        ASSERT_TRUE(parsed);
        const auto printed = rsa_public_key_pem(*parsed);
        ASSERT_TRUE(printed) << printed.error().message;
        EXPECT_EQ(*printed, expected);
    }
}

TEST(PublicKeyPem, BreaksTheBase64IntoLinesOfSixtyFour) {
    PkeyPtr key(EVP_RSA_gen(1024), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    const auto parsed = parse_rsa_private_key(pem_of(key.get(), Form::pkcs8));
    ASSERT_TRUE(parsed);
    const auto printed = rsa_public_key_pem(*parsed);
    ASSERT_TRUE(printed);
    // 162 bytes of DER: 216 base64 characters, three full lines and one of 24.
    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    for (std::size_t nl; (nl = printed->find('\n', start)) != std::string::npos; start = nl + 1) {
        lengths.push_back(nl - start);
    }
    // After the loop, start is one past the last line end, so it equals the size just when the
    // text ends with one.
    EXPECT_EQ(start, printed->size());
    // The first 26 is the BEGIN line and the last 24 the END line. Between them, 216 = 3 * 64 + 24
    // characters of base64.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{26, 64, 64, 64, 24, 24}));
    EXPECT_TRUE(printed->starts_with("-----BEGIN PUBLIC KEY-----\nMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQ"));
    EXPECT_TRUE(printed->ends_with("\n-----END PUBLIC KEY-----\n"));
}

}  // namespace
}  // namespace telvoro
