#pragma once
// The public half of a device key, as the installer pairs a device with it.

#include <string>

#include "base/error.h"
#include "core/identity.h"

namespace telvoro {

// The key's SubjectPublicKeyInfo (rsaEncryption) as a PEM "PUBLIC KEY" block:
// base64 lines of 64 characters, every line ending in "\n".
Result<std::string> rsa_public_key_pem(const RsaPrivateKey& key);

}  // namespace telvoro
