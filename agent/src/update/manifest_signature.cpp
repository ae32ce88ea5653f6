/*
 * Checks a manifest against its detached signature: the signature text is decoded to raw bytes,
 * the signed message is rebuilt from the manifest, and the keys are tried on it until one
 * verifies. The manifest must be passed exactly as it was read, since one changed byte, even a
 * blank, makes a different message.
 */
#include "update/manifest_signature.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"
#include "core/deployment.h"
#include "update/ed25519_strict.h"

namespace telvoro {

std::string_view signature_error_text(SignatureError error) {
    return error == SignatureError::Malformed ? "signature malformed" : "signature invalid";
}

std::string manifest_signed_message(std::string_view manifest) {
    std::string message;
    message.reserve(deployment::kManifestSignatureTag.size() + 1 + manifest.size());
    message.append(deployment::kManifestSignatureTag);
    message.push_back('\n');
    message.append(manifest);
    return message;
}

std::expected<void, SignatureError> verify_manifest_signature(std::string_view manifest,
                                                              std::string_view signature_text,
                                                              std::span<const ReleasePublicKey> keys) {
    const auto decoded = base64_decode(trim(signature_text));
    Ed25519Signature signature{};
    // The length must be settled before the copy below, which writes as many bytes as were decoded
    // into a fixed-size buffer.
    if (!decoded || decoded->size() != signature.size()) return std::unexpected(SignatureError::Malformed);
    std::ranges::copy(*decoded, reinterpret_cast<char*>(signature.data()));

    const std::string message = manifest_signed_message(manifest);
    for (const auto& key : keys) {
        // The strict check refuses a key that is not a valid point, so it is
        // passed over like a key that does not match.
        if (ed25519_verify_strict(key, signature, message)) return {};
    }
    // Also the answer when the key list is empty.
    return std::unexpected(SignatureError::Invalid);
}

}  // namespace telvoro
