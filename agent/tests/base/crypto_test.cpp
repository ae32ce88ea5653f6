/*
 * Holds the hashes, base64 codecs and random generators to published vectors and to the shape of
 * their output. One table drives encoding and decoding in both alphabets, while inputs that are
 * nearly valid must give no value at all. Random results have no expected bytes, so their length,
 * alphabet and distinctness are checked instead. The tests share no state and can run in any
 * order.
 */
#include "base/crypto.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

TEST(Crypto, Sha256Vectors) {
    // FIPS 180-2 examples.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave no room for the padding: with its marker byte and 8-byte length they
    // come to 65, one past a 64-byte block, so a second block is hashed.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex_lower(sha256(std::string(1'000'000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, WebSocketAcceptKey) {
    // RFC 6455 section 1.3: SHA-1 and base64 together.
    const auto digest = sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    EXPECT_EQ(base64_encode(digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(hex_lower(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");  // RFC 3174
}

TEST(Crypto, Base64Rfc4648Vectors) {
    struct Case {
        const char* bytes;
        const char* standard;
        const char* url_safe;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(base64_encode(std::string_view(c.bytes)), c.standard);
        EXPECT_EQ(base64url_encode(std::string_view(c.bytes)), c.url_safe);
        // The fallback text turns a refused decode into a mismatch, even in the empty row, where
        // an empty fallback would pass.
        EXPECT_EQ(base64_decode(c.standard).value_or("<error>"), c.bytes);
        EXPECT_EQ(base64url_decode(c.url_safe).value_or("<error>"), c.bytes);
    }
    // The two alphabets differ in the last two characters.
    const std::string high = "\xFB\xFF\xBF";
    // FB FF BF splits into the six-bit values 62, 63, 62, 63, the two places where the alphabets
    // part.
    EXPECT_EQ(base64_encode(high), "+/+/");
    EXPECT_EQ(base64url_encode(high), "-_-_");
    EXPECT_EQ(base64url_decode("-_-_").value_or(""), high);
}

TEST(Crypto, Base64DecodeIsStrict) {
    // Zh== has a valid length and alphabet, but h is 33, and after one byte the last character may
    // only be a multiple of 16: its four spare bits must be zero.
    const char* bad_standard[] = {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm 9v", "Zh==",
                                  "Zm9=v", "-_-_", "=Zg="};
    for (const char* text : bad_standard) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64_decode(text).has_value());
    }
    const char* bad_url_safe[] = {"Zg==", "Z", "Zh", "+/+/", "Zm9v!"};
    for (const char* text : bad_url_safe) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64url_decode(text).has_value());
    }
}

TEST(Crypto, RandomTokensAndUuids) {
    EXPECT_EQ(random_bytes(0).size(), 0u);
    EXPECT_EQ(random_bytes(100).size(), 100u);
    EXPECT_NE(random_bytes(16), random_bytes(16));

    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string token = random_token();
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(base64url_decode(token).value_or("").size(), 24u);

        const std::string uuid = new_uuid_v4();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[k], '-') << uuid;
        EXPECT_EQ(uuid[14], '4') << uuid;
        // The variant's top two bits are 10, which leaves 8, 9, a or b for this digit.
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
        seen.insert(token);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
}  // namespace telvoro
