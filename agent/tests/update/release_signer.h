#pragma once
// A release signer for tests: a fresh Ed25519 key made at test time, its
// public half as a release key, and manifest signatures in the file's form.

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "core/companions.h"

namespace telvoro::testing {

class ReleaseSigner {
public:
    ReleaseSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        std::size_t length = public_key_.size();
        if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &length) != 1 ||
            length != public_key_.size()) {
            ADD_FAILURE() << "no Ed25519 test key";
        }
    }

    [[nodiscard]] const ReleasePublicKey& public_key() const { return public_key_; }

    // The raw 64-byte signature of `message`.
    [[nodiscard]] std::string sign_raw(std::string_view message) const {
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
            ADD_FAILURE() << "Ed25519 signing failed";
        }
        return signature;
    }

    // What the release signer publishes as manifest.json.sig (with its line
    // feed): the signature over the deployment's tag, a line feed and the bytes.
    [[nodiscard]] std::string sign_manifest(std::string_view manifest) const {
        return base64_encode(sign_raw("telvoro-agent-manifest-v1\n" + std::string(manifest))) + "\n";
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    ReleasePublicKey public_key_{};
};

}  // namespace telvoro::testing
