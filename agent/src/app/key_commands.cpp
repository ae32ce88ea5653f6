// `public-key`: prints the public half of a device's RSA private key.

#include "app/key_commands.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "app/command_line.h"
#include "app/commands.h"
#include "base/crypto.h"
#include "base/files.h"

namespace telvoro {

Result<std::string> rsa_public_key_pem(const RsaPrivateKey& key) {
    if (!key) return fail("no key");
    // i2d_PUBKEY writes the SubjectPublicKeyInfo: for an RSA key the
    // rsaEncryption identifier with NULL parameters around RSAPublicKey.
    const int size = i2d_PUBKEY(key.get(), nullptr);
    if (size <= 0) {
        ERR_clear_error();
        return fail("the public key cannot be encoded");
    }
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_PUBKEY(key.get(), &out) != size) {
        ERR_clear_error();
        return fail("the public key cannot be encoded");
    }
    const std::string body = base64_encode(der);
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) {
        pem += body.substr(at, 64);
        pem += '\n';
    }
    pem += "-----END PUBLIC KEY-----\n";
    return pem;
}

int public_key_command(const CommonOptions&, const ArgList& args) {
    const auto path = last_option_value(args, "--key");
    if (!path) {
        fmt::print(stderr, "public-key --key <file>\n");
        return 64;
    }
    std::optional<std::string> pem;
    // The reader never waits, so a FIFO given as the key cannot hold the command up.
    if (auto text = read_text_file(*path)) {
        if (auto key = parse_rsa_private_key(*text)) {
            if (auto encoded = rsa_public_key_pem(*key)) pem = std::move(*encoded);
        }
    }
    if (!pem) {
        fmt::print(stderr, "public-key: not a readable RSA private key\n");
        return 1;
    }
    std::fwrite(pem->data(), 1, pem->size(), stdout);
    return 0;
}

}  // namespace telvoro
