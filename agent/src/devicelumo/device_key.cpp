/*
 * Builds the signing key from a seed through OpenSSL and signs messages with it. Both ways of
 * making a key end in from_seed, which keeps seed, public text and OpenSSL handle in step; copies
 * of a DeviceKey share that handle.
 */
#include "devicelumo/device_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "base/crypto.h"

namespace telvoro::devicelumo {

Result<DeviceKey> DeviceKey::from_seed(const Ed25519Seed& seed) {
    EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (raw == nullptr) return fail("the Ed25519 key could not be derived");
    DeviceKey key;
    // Owned from here on, so the failure return below frees it too.
    key.key_.reset(raw, EVP_PKEY_free);
    key.seed_ = seed;
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(raw, pub.data(), &len) != 1 || len != pub.size()) {
        return fail("the Ed25519 public key could not be derived");
    }
    key.public_text_ = base64url_encode(std::span<const std::uint8_t>(pub));
    return key;
}

Result<DeviceKey> DeviceKey::generate() {
    const auto bytes = random_bytes(32);
    Ed25519Seed seed{};
    // The copy does not check lengths: the count asked for above must stay the size of
    // Ed25519Seed.
    std::ranges::copy(bytes, seed.begin());
    return from_seed(seed);
}

std::string DeviceKey::sign(std::string_view message) const {
    // Ed25519 takes no separate digest, hence the null digest argument and the single call over
    // the whole message.
    std::array<std::uint8_t, 64> signature{};
    std::size_t len = signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Pure Ed25519 cannot fail on a valid key; a failure here means a broken
    // library, and no request may go out unsigned.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        std::abort();
    }
    return base64url_encode(std::span<const std::uint8_t>(signature.data(), len));
}

}  // namespace telvoro::devicelumo
