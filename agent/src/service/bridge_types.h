#pragma once
// The plain records the control session passes around: what the device offers,
// what one connection attempt needs, and the bridge session it holds.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/identity.h"

namespace telvoro {

enum class ScreenState : std::uint8_t { Available, Unavailable, Unknown };

// What the device offers right now.
struct CapabilitySnapshot {
    bool agent_cli_offered = false;
    std::uint32_t agent_cli_sessions = 0;
    std::uint16_t agent_cli_port = 0;
    bool screen_port_known = false;
    std::uint16_t screen_port = 0;
    bool lumo_out_offered = false;
    ScreenState screen_state = ScreenState::Unknown;

    bool operator==(const CapabilitySnapshot&) const = default;
};

// What one connection attempt needs; rebuilt from the files for every attempt.
struct BridgeContext {
    std::string api_url;     // trimmed, ends in "/"
    std::string bridge_url;  // trimmed, without trailing "/"
    std::string api_key;     // the service's public API key
    std::string user_id;
    std::string device_id;
    std::shared_ptr<const DeviceContext> device;  // signs the device's requests
    std::string device_name;                      // the host name
    std::optional<std::string> fingerprint;
    std::string platform;
};

// The credentials of the bridge's HTTP calls and of the control socket.
struct BridgeSession {
    std::string auth;  // the public API key
    std::string userid;
    std::string sessionid;
    std::string sessionhash;

    bool operator==(const BridgeSession&) const = default;
};

// Adds "auth", "userid", "sessionid" and "sessionhash" to a request body.
void put_session_auth_fields(nlohmann::json& body, const BridgeSession& session);

struct BridgeCredentials {
    BridgeSession session;
    BridgeContext context;
};

// Where the bridge keeps its current session for other parts that call the
// bridge over HTTP (the session push). Readers take a copy.
class BridgeCredentialsSlot {
public:
    void publish(BridgeSession session, BridgeContext context);
    void clear();
    [[nodiscard]] std::optional<BridgeCredentials> read() const;

private:
    mutable std::mutex mutex_;
    std::optional<BridgeCredentials> credentials_;
};

}  // namespace telvoro
