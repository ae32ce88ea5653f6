#pragma once
// The machine's Ed25519 signing key and the signature of a Device Lumo request.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace telvoro::devicelumo {

using Ed25519Seed = std::array<std::uint8_t, 32>;

// Derived from a 32-byte seed as RFC 8032 prescribes. The seed never leaves
// this object except to be written to device.key.
class DeviceKey {
public:
    static Result<DeviceKey> from_seed(const Ed25519Seed& seed);
    // 32 fresh bytes from the random source.
    static Result<DeviceKey> generate();

    // The public key in URL-safe base64 without padding (43 characters).
    [[nodiscard]] const std::string& text() const { return public_text_; }
    [[nodiscard]] const Ed25519Seed& seed() const { return seed_; }
    // The 64-byte signature of the message, URL-safe base64 without padding (86 characters).
    [[nodiscard]] std::string sign(std::string_view message) const;

private:
    Ed25519Seed seed_{};
    std::string public_text_;
    std::shared_ptr<evp_pkey_st> key_;
};

inline std::string sign_ed25519(const DeviceKey& key, std::string_view message) { return key.sign(message); }

}  // namespace telvoro::devicelumo
