#include "update/ed25519_strict.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "core/companions.h"

namespace telvoro {

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

constexpr Bytes32 hex32(std::string_view hex) { return *decode_release_key_hex(hex); }

// The group order L, little-endian.
constexpr Bytes32 kGroupOrder = hex32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// The y coordinates (little-endian, sign bit clear) of the points of order 1,
// 2, 4 and 8, including the two out-of-range spellings of 0 and 1 (p and p+1).
constexpr std::array<Bytes32, 7> kSmallOrderY{
    hex32("0000000000000000000000000000000000000000000000000000000000000000"),
    hex32("0100000000000000000000000000000000000000000000000000000000000000"),
    hex32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
    hex32("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
    hex32("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
    hex32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
    hex32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
};

// Little-endian comparison: a < b.
bool less_le(std::span<const std::uint8_t, 32> a, const Bytes32& b) {
    for (std::size_t i = 32; i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// The field prime p = 2^255 - 19, the curve constant d = -121665/121666 and
// the exponent (p-1)/2 of Euler's test; built once, read-only afterwards.
struct Curve {
    Bn p{BN_new()};
    Bn d{BN_new()};
    Bn half{BN_new()};
    bool ok = false;

    Curve() {
        BnCtx ctx(BN_CTX_new());
        Bn num(BN_new());
        Bn den(BN_new());
        if (!ctx || !p || !d || !half || !num || !den) return;
        ok = BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1 &&
             BN_set_word(num.get(), 121665) == 1 && BN_sub(num.get(), p.get(), num.get()) == 1 &&
             BN_set_word(den.get(), 121666) == 1 &&
             BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) != nullptr &&
             BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get()) == 1 &&
             BN_copy(half.get(), p.get()) != nullptr && BN_sub_word(half.get(), 1) == 1 &&
             BN_rshift1(half.get(), half.get()) == 1;
    }
};

const Curve& curve() {
    static const Curve instance;
    return instance;
}

// x^2 = (y^2 - 1) / (d y^2 + 1) must have a root (x2 is 0 or a square mod p).
// Any failure of the library counts as "not a point", so a check fails closed.
bool decodes(std::span<const std::uint8_t, 32> bytes) {
    const Curve& c = curve();
    if (!c.ok) return false;
    Bytes32 y_bytes{};
    std::ranges::copy(bytes, y_bytes.begin());
    const bool x_sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;

    BnCtx ctx(BN_CTX_new());
    Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
    Bn y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), euler(BN_new());
    if (!ctx || !y || !y2 || !u || !v || !x2 || !euler) return false;
    if (BN_cmp(y.get(), c.p.get()) >= 0) return false;  // a second spelling of y - p
    if (BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx.get()) != 1) return false;
    if (BN_copy(u.get(), y2.get()) == nullptr || BN_sub_word(u.get(), 1) != 1) return false;
    if (BN_is_negative(u.get()) && BN_add(u.get(), u.get(), c.p.get()) != 1) return false;
    if (BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get()) != 1 ||
        BN_add_word(v.get(), 1) != 1 || BN_nnmod(v.get(), v.get(), c.p.get(), ctx.get()) != 1) {
        return false;
    }
    // d y^2 + 1 is never 0 for a y in range (d is not a square), but a failed
    // inverse must not pass either.
    if (BN_mod_inverse(v.get(), v.get(), c.p.get(), ctx.get()) == nullptr) return false;
    if (BN_mod_mul(x2.get(), u.get(), v.get(), c.p.get(), ctx.get()) != 1) return false;
    if (BN_is_zero(x2.get())) return !x_sign;  // x = 0 has no negative
    if (BN_mod_exp(euler.get(), x2.get(), c.half.get(), c.p.get(), ctx.get()) != 1) return false;
    return BN_is_one(euler.get());
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The equation itself: [S]B = R + [k]A, compared by encoding.
bool library_verify(const Ed25519Key& key, const Ed25519Signature& signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

bool is_ed25519_point_encoding(std::span<const std::uint8_t, 32> bytes) { return decodes(bytes); }

bool is_ed25519_small_order(std::span<const std::uint8_t, 32> bytes) {
    return std::ranges::any_of(kSmallOrderY, [&](const Bytes32& y) {
        return std::equal(bytes.begin(), bytes.end() - 1, y.begin()) && (bytes[31] & 0x7f) == y[31];
    });
}

bool is_ed25519_canonical_scalar(std::span<const std::uint8_t, 32> bytes) {
    return less_le(bytes, kGroupOrder);
}

bool ed25519_verify_strict(const Ed25519Key& key, const Ed25519Signature& signature,
                           std::string_view message) {
    const std::span<const std::uint8_t, 32> r(signature.data(), 32);
    const std::span<const std::uint8_t, 32> s(signature.data() + 32, 32);
    if (!is_ed25519_canonical_scalar(s)) return false;
    if (!is_ed25519_point_encoding(key) || is_ed25519_small_order(key)) return false;
    if (!is_ed25519_point_encoding(r) || is_ed25519_small_order(r)) return false;
    return library_verify(key, signature, message);
}

}  // namespace telvoro
