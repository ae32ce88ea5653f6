#pragma once
// What the service meant when a bridge call or control session failed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace telvoro {

enum class ReauthKind { AuthRefused, KeyRetired };

// The offline reasons a transient failure can carry, in this order.
enum class TransientCause { NetworkDown, ConnectionLost, RetryLater, ServerError };

// "network_down", "connection_lost", "retry_later", "server_error".
constexpr std::string_view transient_cause_name(TransientCause cause) {
    switch (cause) {
        case TransientCause::NetworkDown: return "network_down";
        case TransientCause::ConnectionLost: return "connection_lost";
        case TransientCause::RetryLater: return "retry_later";
        case TransientCause::ServerError: return "server_error";
    }
    return "server_error";
}

struct BridgeRefusal {
    // The bridge session is no longer valid: fetch a new one, register again.
    struct NewSession {
        bool operator==(const NewSession&) const = default;
    };
    // The service refused the device's authentication.
    struct Reauth {
        ReauthKind kind = ReauthKind::AuthRefused;
        bool operator==(const Reauth&) const = default;
    };
    // Another process or machine holds this device's control socket.
    struct Replaced {
        bool operator==(const Replaced&) const = default;
    };
    // Try again later, at the earliest after the hint (seconds) when there is one.
    struct Transient {
        TransientCause cause = TransientCause::ConnectionLost;
        std::optional<std::uint32_t> retry_hint;
        bool operator==(const Transient&) const = default;
    };

    std::variant<NewSession, Reauth, Replaced, Transient> value;

    bool operator==(const BridgeRefusal&) const = default;
};

}  // namespace telvoro
