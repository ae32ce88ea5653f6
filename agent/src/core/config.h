#pragma once
// The install's properties file and the agent configuration read from it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace telvoro {

inline constexpr std::string_view kApiUrlKey = "ostrelinApiUrl";
inline constexpr std::string_view kPublicKeyKey = "ostrelinPublicAuthKey";
inline constexpr std::string_view kBridgeUrlKey = "bridgeUrl";
inline constexpr std::string_view kOnlineStatusUrlKey = "webSocketUrlOnlineStatus";
inline constexpr std::string_view kAllowInsecureUrlsEnv = "TELVORO_AGENT_ALLOW_INSECURE_URLS";

// Key and value pairs in order of first appearance.
using PropertyList = std::vector<std::pair<std::string, std::string>>;

struct AgentConfig {
    std::string api_url;
    std::string public_key;
    std::string bridge_url;
    std::string online_status_url;
    PropertyList extra;  // every other key, value as stored (not trimmed)
    // Every key of the file, reserved ones included, in file order with its
    // value as stored: what the automation's senders search.
    PropertyList properties;
};

enum class BackendGeneration { V1, V2, Unknown };

// "V1", "V2", "Unknown".
std::string_view backend_generation_name(BackendGeneration generation);

struct ConfigError {
    enum class Kind { Unreadable, MissingKey, GenerationsMixed, InsecureUrl };
    Kind kind;
    // The I/O error in words, the key's name, or the component list.
    std::string detail;
    [[nodiscard]] std::string text() const;
};

// The file's key and value syntax: comments, continuation lines, escapes.
PropertyList parse_properties(std::string_view text);

// Reads the file once; TELVORO_AGENT_ALLOW_INSECURE_URLS decides the scheme check.
std::expected<AgentConfig, ConfigError> load_properties(const std::filesystem::path& path);
// The same from the file's bytes as they were read (a failed read, or bytes
// that are not UTF-8 text, is unreadable, in the platform's words).
std::expected<AgentConfig, ConfigError> config_from_properties_text(Result<std::string> read);

// Defaults, the backend generation check and (unless allowed) the scheme check.
std::expected<AgentConfig, ConfigError> build_agent_config(const PropertyList& properties,
                                                           bool allow_insecure_urls);

// True when the variable's value, trimmed, is exactly "1".
bool insecure_urls_allowed(std::optional<std::string_view> env_value);

std::string url_host(std::string_view url);
// https:// becomes wss://, http:// becomes ws://; anything else is unchanged.
std::string websocket_url_for(std::string_view url);
bool is_secure_url(std::string_view url);

BackendGeneration bridge_url_generation(std::string_view url);
bool is_v2_bridge_url(std::string_view url);
BackendGeneration api_url_generation(std::string_view url);
// From the issuer in the payload of a signed token; the signature is not checked.
BackendGeneration public_key_generation(std::string_view key);

}  // namespace telvoro
