#include "core/identity.h"

#include <array>
#include <cerrno>
#include <functional>
#include <span>

#include <fmt/format.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "core/config.h"
#include "core/layout.h"
#include "core/options.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeviceIdFile = "deviceuuid.txt";
constexpr std::string_view kUserIdFile = "useruuid.txt";
constexpr std::string_view kKeyFile = "cloudcerts/UserCert.key";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::unexpected<IdentityError> identity_error(IdentityError::Kind kind, std::string_view file) {
    return std::unexpected(IdentityError{kind, std::string(file)});
}

// How the identity's files are read: by name, or as a layout reads them.
using FileReader = std::function<Result<std::string>(const fs::path&)>;

std::expected<std::string, IdentityError> read_identity_file(const FileReader& read, const fs::path& dir,
                                                             std::string_view file) {
    auto text = read(dir / file);
    if (!text) {
        return identity_error(
            text.error().sys_errno == ENOENT ? IdentityError::Kind::Missing : IdentityError::Kind::Malformed, file);
    }
    return std::move(*text);
}

std::expected<std::string, IdentityError> read_uuid_file(const FileReader& read, const fs::path& dir,
                                                         std::string_view file) {
    auto text = read_identity_file(read, dir, file);
    if (!text) return std::unexpected(text.error());
    std::string id = to_lower_ascii(trim(*text));
    if (!is_uuid_text(id)) return identity_error(IdentityError::Kind::Malformed, file);
    return id;
}

RsaPrivateKey own(EVP_PKEY* key) {
    return RsaPrivateKey(key, EVP_PKEY_free);
}

// A PrivateKeyInfo begins SEQUENCE { INTEGER version, ...}; only versions 0 and 1 are read.
bool has_pkcs8_version(std::span<const unsigned char> der) {
    if (der.size() < 2 || der[0] != 0x30) return false;
    std::size_t pos = 2;
    if (der[1] & 0x80) pos += der[1] & 0x7F;  // long form length
    return der.size() >= pos + 3 && der[pos] == 0x02 && der[pos + 1] == 0x01 &&
           (der[pos + 2] == 0x00 || der[pos + 2] == 0x01);
}

std::optional<RsaPrivateKey> read_pkcs8_rsa(std::span<const unsigned char> der) {
    if (!has_pkcs8_version(der)) return std::nullopt;
    const unsigned char* p = der.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
    if (!info || p != der.data() + der.size()) return std::nullopt;
    const ASN1_OBJECT* algorithm = nullptr;
    if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1 || algorithm == nullptr ||
        OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
        return std::nullopt;
    }
    EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
    if (key == nullptr) return std::nullopt;
    RsaPrivateKey owned = own(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    return owned;
}

std::optional<RsaPrivateKey> read_pkcs1_rsa(std::span<const unsigned char> der) {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr),
        OSSL_DECODER_CTX_free);
    if (!decoder) return std::nullopt;
    const unsigned char* data = der.data();
    std::size_t left = der.size();
    const bool decoded = OSSL_DECODER_from_data(decoder.get(), &data, &left) == 1;
    if (key == nullptr) return std::nullopt;
    RsaPrivateKey owned = own(key);
    if (!decoded || left != 0 || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    return owned;
}

bool is_existing_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

}  // namespace

std::string IdentityError::text() const {
    return kind == Kind::Missing ? fmt::format("{} missing", file)
                                 : fmt::format("{} unreadable or malformed", file);
}

bool is_uuid_text(std::string_view text) {
    constexpr std::array<std::size_t, 5> kGroups = {8, 4, 4, 4, 12};
    std::size_t pos = 0;
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
        if (g > 0) {
            if (pos >= text.size() || text[pos] != '-') return false;
            ++pos;
        }
        for (std::size_t k = 0; k < kGroups[g]; ++k, ++pos) {
            if (pos >= text.size() || !is_hex(text[pos])) return false;
        }
    }
    return pos == text.size();
}

std::optional<RsaPrivateKey> parse_rsa_private_key(std::string_view pem) {
    if (pem.find("PRIVATE KEY-----") == std::string_view::npos) return std::nullopt;
    std::string body(pem);
    for (std::string_view marker : {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----",
                                    "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----"}) {
        for (auto at = body.find(marker); at != std::string::npos; at = body.find(marker, at)) {
            body.erase(at, marker.size());
        }
    }
    std::erase_if(body, is_space);
    const auto decoded = base64_decode(body);
    if (!decoded || decoded->empty()) return std::nullopt;
    const std::span<const unsigned char> der(reinterpret_cast<const unsigned char*>(decoded->data()),
                                             decoded->size());
    auto key = read_pkcs8_rsa(der);
    if (!key) key = read_pkcs1_rsa(der);
    // A failed reading leaves errors queued; they must not surface in an unrelated OpenSSL call later.
    ERR_clear_error();
    return key;
}

namespace {

std::expected<DeviceIdentity, IdentityError> load_identity_with(const FileReader& read, const fs::path& identity_dir) {
    DeviceIdentity identity;
    auto device_id = read_uuid_file(read, identity_dir, kDeviceIdFile);
    if (!device_id) return std::unexpected(device_id.error());
    auto user_id = read_uuid_file(read, identity_dir, kUserIdFile);
    if (!user_id) return std::unexpected(user_id.error());

    identity.key_path = identity_dir / "cloudcerts" / "UserCert.key";
    auto pem = read_identity_file(read, identity_dir, kKeyFile);
    if (!pem) return std::unexpected(pem.error());
    auto key = parse_rsa_private_key(*pem);
    if (!key) return identity_error(IdentityError::Kind::Malformed, kKeyFile);

    identity.private_key = std::move(*key);
    identity.device_id = std::move(*device_id);
    identity.user_id = std::move(*user_id);
    for (std::string_view name : {"TelvoroUserPublicCert.pub", "OstrelinUserPublicCert.pub"}) {
        const fs::path candidate = identity_dir / "cloudcerts" / name;
        if (is_existing_regular_file(candidate)) {
            identity.public_cert_path = candidate;
            break;
        }
    }
    return identity;
}

}  // namespace

std::expected<DeviceIdentity, IdentityError> load_identity(const fs::path& identity_dir) {
    return load_identity_with([](const fs::path& path) { return read_file(path); }, identity_dir);
}

std::expected<DeviceIdentity, IdentityError> load_layout_identity(const InstallLayout& layout) {
    return load_identity_with([&layout](const fs::path& path) { return read_layout_file(layout, path); },
                              layout.identity_dir);
}

std::expected<AgentConfig, ConfigError> load_layout_properties(const InstallLayout& layout) {
    return config_from_properties_text(read_layout_file(layout, layout.properties_file));
}

Result<DeviceContext> load_config_and_identity(const InstallLayout& layout) {
    auto config = load_layout_properties(layout);
    if (!config) return fail(fmt::format("config: {}", config.error().text()));
    auto identity = load_layout_identity(layout);
    if (!identity) return fail(fmt::format("identity: {}", identity.error().text()));

    DeviceContext context;
    context.signer.private_key = identity->private_key;
    context.signer.device_id = std::string(trim(identity->device_id));
    context.signer.agent_version = kAgentVersion;
    context.device_self_url = config->api_url;
    if (!context.device_self_url.ends_with('/')) context.device_self_url += '/';
    context.device_self_url += "device_self";
    context.api_key = config->public_key;
    context.device_id = identity->device_id;
    context.user_id = identity->user_id;
    return context;
}

}  // namespace telvoro
