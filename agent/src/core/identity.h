#pragma once
// The device's identity (ids and RSA key) and the context of signed device requests.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace telvoro {

struct InstallLayout;

// An RSA private key held by OpenSSL; shared because every signer copies it.
using RsaPrivateKey = std::shared_ptr<evp_pkey_st>;

struct DeviceIdentity {
    RsaPrivateKey private_key;
    std::string device_id;  // lower case
    std::string user_id;    // lower case
    std::filesystem::path key_path;
    std::optional<std::filesystem::path> public_cert_path;
};

// What signs device requests.
struct DeviceSigner {
    RsaPrivateKey private_key;
    std::string device_id;
    std::string agent_version;
};

struct DeviceContext {
    DeviceSigner signer;
    std::string device_self_url;
    std::string api_key;
    std::string device_id;
    std::string user_id;
};

struct IdentityError {
    enum class Kind { Missing, Malformed };
    Kind kind;
    std::string file;  // "deviceuuid.txt", "useruuid.txt" or "cloudcerts/UserCert.key"
    [[nodiscard]] std::string text() const;  // "{} missing" / "{} unreadable or malformed"
};

std::expected<DeviceIdentity, IdentityError> load_identity(const std::filesystem::path& identity_dir);

// A layout's identity and properties, each read as act_in_layout_home reads
// it: a root agent reads what lies in a user's home as that user.
std::expected<DeviceIdentity, IdentityError> load_layout_identity(const InstallLayout& layout);
std::expected<AgentConfig, ConfigError> load_layout_properties(const InstallLayout& layout);

// "config: {}" or "identity: {}" on failure.
Result<DeviceContext> load_config_and_identity(const InstallLayout& layout);

// PKCS#8 first, then PKCS#1; nullptr-free key or nullopt.
std::optional<RsaPrivateKey> parse_rsa_private_key(std::string_view pem);

bool is_uuid_text(std::string_view text);

}  // namespace telvoro
