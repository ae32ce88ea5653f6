/*
 * Pins the strict Ed25519 verifier and its point and scalar predicates to fixed hex inputs. Small
 * helpers turn the hex into fixed-size arrays or message text, and table loops feed these to the
 * code under test. In the refusal table the same key, signature and message also go through
 * OpenSSL's plain verification, which shows whether a row falls to the strict rules alone or to
 * the library as well. Encoded numbers are little-endian: the last byte is the most significant,
 * and in a point its top bit carries the sign of x.
 */
#include "update/ed25519_strict.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

// Takes two digits per step, so "af82" gives the bytes af and 82 and an empty string gives no
// bytes. An odd digit at the end is dropped by the i + 1 bound, and a pair that does not start
// with a number makes std::stoi throw.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// A wrong length is recorded as a test failure but does not stop the test, since ASSERT_ macros
// cannot be used in a function that returns a value. The copy is bounded by the shorter of the two
// lengths, so short input leaves zeros at the end and long input is cut.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_of(std::string_view hex) {
    const auto bytes = from_hex(hex);
    EXPECT_EQ(bytes.size(), N) << hex;
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// Built from a byte range and not from a C string, so a zero byte in a message would not end it
// early.
std::string text_of(std::string_view hex) {
    const auto bytes = from_hex(hex);
    return {bytes.begin(), bytes.end()};
}

// The library's own verdict, without the strict checks.
bool library_accepts(const Ed25519Key& key, const Ed25519Signature& sig, std::string_view message) {
    // The pointer is null if OpenSSL refuses the raw key, and the final expression counts that as
    // a refusal.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument must be null because Ed25519 does its own hashing, and the message goes
    // in with one call because the plain scheme has no streaming form. Both calls are compared
    // with 1, so a bad signature (0) and an internal error (negative) read the same.
    return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

constexpr std::string_view kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
// Serves the tables below both as a scalar and as a point encoding.
constexpr std::string_view kZero = "0000000000000000000000000000000000000000000000000000000000000000";
// Reused in the refusal table where the key has to be good, so that the refusal must come from the
// signature.
constexpr std::string_view kRfcKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(Ed25519Strict, Rfc8032Vectors) {
    struct Case {
        std::string_view key, message, signature;
    };
    // The three messages are 0, 1 and 2 bytes long, so the empty message is covered as well.
    const Case cases[] = {
        {kRfcKey1, "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
         "0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eae"
         "b4302aeeb00d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9"
         "716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto key = bytes_of<32>(c.key);
        // Not const, because the last check damages it. The two checks before that need it intact.
        auto sig = bytes_of<64>(c.signature);
        const auto message = text_of(c.message);
        EXPECT_TRUE(ed25519_verify_strict(key, sig, message));
        EXPECT_FALSE(ed25519_verify_strict(key, sig, message + "x"));
        // Byte 10 lies in R, which fills bytes 0 to 31, so one flipped bit there leaves S in bytes
        // 32 to 63 canonical.
        sig[10] ^= 0x01;
        EXPECT_FALSE(ed25519_verify_strict(key, sig, message));
    }
}

// Signatures the bare equation lets through (or that only the strict rules
// catch), each refused.
TEST(Ed25519Strict, RefusesWhatOnlyTheStrictRulesCatch) {
    struct Case {
        const char* what;
        std::string_view key;
        std::string signature;  // hex, 128 digits
        std::string_view message;
        // The verdict expected from OpenSSL alone. True marks a row where the strict rules make
        // the difference, false one that the library refuses too.
        bool library_accepts;
    };
    const std::string zero_s(kZero);
    // With a neutral key the term k*A vanishes whatever k is, which is why the message does not
    // matter in the first row. Adding L to S leaves the equation true, because L times the base
    // point is neutral; in that row the last byte of S goes from 0b to 1b, as the top byte of L is
    // 10.
    const Case cases[] = {
        // The neutral point as key and R with S = 0 holds for every message.
        {"small-order key and R", kIdentity, std::string(kIdentity) + zero_s, "any message", true},
        // p + 1 is a second spelling of y = 1 beyond the field prime.
        {"out-of-range key", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         std::string(kIdentity) + zero_s, "any message", true},
        // R = neutral point with S = k*a mod L, forged with the RFC's first secret key.
        {"small-order R", kRfcKey1,
         "0100000000000000000000000000000000000000000000000000000000000000"
         "51face3630a0be70010b02d9e4cce9276c33cb6f0e2c2b25df53e396512aec05",
         "forged", true},
        // RFC 8032 test 1 with L added to S.
        {"non-canonical S", kRfcKey1,
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0"
         "595bbe24655141438e7a101b",
         "", false},
        {"R not on the curve", kRfcKey1,
         "0200000000000000000000000000000000000000000000000000000000000000" + zero_s, "", false},
        {"key not on the curve", "0200000000000000000000000000000000000000000000000000000000000000",
         std::string(kIdentity) + zero_s, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto key = bytes_of<32>(c.key);
        const auto sig = bytes_of<64>(c.signature);
        // Keeps the table honest: if a library release starts to refuse one of the forgeries, this
        // line fails and the row no longer proves anything about the strict rules.
        EXPECT_EQ(library_accepts(key, sig, c.message), c.library_accepts);
        EXPECT_FALSE(ed25519_verify_strict(key, sig, c.message));
    }
}

TEST(Ed25519Strict, PointEncodingsAndSmallOrder) {
    struct Case {
        std::string_view encoding;
        bool point;
        // Independent of the field above: an encoding can be refused as a point and still be
        // reported as small order.
        bool small_order;
    };
    // The row for p shows the difference between the two answers: p reduces to y = 0, which has
    // small order, yet p itself is out of range as an encoding. The order 8 rows come in pairs
    // that differ in the sign bit, 05 against 85 and 7a against fa, so the small-order check has
    // to ignore that bit.
    const Case cases[] = {
        {kRfcKey1, true, false},
        {kIdentity, true, true},                                                                    // order 1
        {"0100000000000000000000000000000000000000000000000000000000000080", false, true},          // x = 0, sign set
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, true},           // order 2
        {kZero, true, true},                                                                        // order 4
        {"0000000000000000000000000000000000000000000000000000000000000080", true, true},           // order 4
        {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true, true},           // order 8
        {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true, true},
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true, true},
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true, true},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, true},          // p
        {"0200000000000000000000000000000000000000000000000000000000000000", false, false},         // y = 2
        {"0300000000000000000000000000000000000000000000000000000000000000", true, false},          // y = 3
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, false},         // beyond p
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        const auto bytes = bytes_of<32>(c.encoding);
        EXPECT_EQ(is_ed25519_point_encoding(bytes), c.point);
        EXPECT_EQ(is_ed25519_small_order(bytes), c.small_order);
    }
}

TEST(Ed25519Strict, CanonicalScalars) {
    // The bound is exclusive: L - 1 passes and L does not. The row ending in 11 has low bytes
    // smaller than those of L but a larger top byte, so a comparison that started at the first
    // byte would get it wrong.
    const std::pair<std::string_view, bool> cases[] = {
        {kZero, true},
        {"ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", true},   // L - 1
        {"edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", false},  // L
        {"0000000000000000000000000000000000000000000000000000000000000011", false},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    };
    for (const auto& [hex, canonical] : cases) {
        EXPECT_EQ(is_ed25519_canonical_scalar(bytes_of<32>(hex)), canonical) << hex;
    }
}

}  // namespace
}  // namespace telvoro
