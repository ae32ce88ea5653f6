#pragma once
// Registering the device with the bridge service as a wake target: who it is,
// its name and platform, its hardware fingerprint and its LAN address.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "core/bridge_refusal.h"
#include "service/bridge_types.h"

namespace telvoro {

struct HttpAnswer;

struct RegisteredActive {
    bool operator==(const RegisteredActive&) const = default;
};
// The device is registered in another account.
struct RegisteredElsewhere {
    bool operator==(const RegisteredElsewhere&) const = default;
};
using RegistrationOutcome = std::variant<RegisteredActive, RegisteredElsewhere, BridgeRefusal>;

// The request body, compact with sorted keys.
std::string registration_body(const BridgeContext& context, const BridgeSession& session,
                              const std::optional<std::string>& lan_address);

// An IPv4 address (host byte order) worth reporting: not 0.0.0.0, loopback,
// link-local or the shared range 100.64.0.0/10.
bool is_reportable_lan_address(std::uint32_t address);

// The address the route to the internet leaves from, when it is worth reporting.
// Sends nothing.
std::optional<std::string> local_lan_address();

// What an answer (or its failure) means, with its log line.
RegistrationOutcome registration_outcome(const Result<HttpAnswer>& answer, const std::string& platform);

}  // namespace telvoro
