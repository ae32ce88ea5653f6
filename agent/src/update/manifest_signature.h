#pragma once
// The detached signature of a release manifest: base64 of one Ed25519
// signature over the domain tag, a line feed and the manifest's bytes.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/companions.h"

namespace telvoro {

enum class SignatureError {
    Malformed,  // not the base64 text of 64 bytes
    Invalid,    // no key verifies it
};

// "signature malformed", "signature invalid".
std::string_view signature_error_text(SignatureError error);

// The exact bytes that are signed: the domain tag, "\n", then the manifest.
std::string manifest_signed_message(std::string_view manifest);

// Success when one of `keys`, tried in order, verifies the signature in its
// strict form; keys that are not valid points are skipped. `signature_text`
// is the signature file's content, blanks around it allowed.
std::expected<void, SignatureError> verify_manifest_signature(std::string_view manifest,
                                                              std::string_view signature_text,
                                                              std::span<const ReleasePublicKey> keys);

}  // namespace telvoro
