// `public-key`: prints the public half of a device's RSA private key.

#include "app/key_commands.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "app/command_line.h"
#include "app/commands.h"
#include "base/crypto.h"
#include "base/text.h"

namespace telvoro {

namespace {

// The whole file as UTF-8 text; nothing when it cannot be opened or read as
// such (missing, a folder, bytes that are not text). Non-blocking, so a FIFO
// at the path cannot hold the reader up.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0 || utf8_lossy(text) != text) return std::nullopt;
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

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
